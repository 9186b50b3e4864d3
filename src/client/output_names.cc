/*
 * Builds the name lists of add-output requests. name_outputs walks the outputs from naming->index.
 * For each output it first emits any directory prefixes that have not been named yet, then the
 * output itself. The prefixes go into naming->added, so a directory is named only once across
 * every batch of the same OutputNaming. append_name encodes and terminates each name, and refuses
 * one that would reach the frame limit. output_index_after maps a name reported by the machine
 * back to a restart position.
 */
#include "client/output_names.h"

#include "log/log_record.h"

namespace quorl {
namespace {

bool append_name(const std::string& utf8, TextEncoding encoding, std::vector<uint8_t>* payload) {
  const std::string encoded = log_text(utf8, encoding);
  const size_t terminator = encoding == TextEncoding::UTF16LE ? 2 : 1;
  // The test is ">=", so the payload always stays strictly below the limit. A refused name leaves
  // the payload untouched.
  if (payload->size() + encoded.size() + terminator >= ADD_OUTPUT_PAYLOAD_LIMIT) return false;
  payload->insert(payload->end(), encoded.begin(), encoded.end());
  payload->insert(payload->end(), terminator, 0);
  return true;
}

}  // namespace

std::string output_name(const SegmentedPath& path) {
  std::string out;
  for (const PathSegment* s = path.first; s != nullptr; s = s->next) {
    // A slash goes before every segment except the first, so the segments a, b, c join as "a/b/c".
    if (!out.empty() || s != path.first) out.push_back('/');
    out.append(s->data, s->length);
  }
  return out;
}

uint32_t name_outputs(std::span<SegmentedPath* const> outputs, TextEncoding encoding,
                      OutputNaming* naming, std::vector<uint8_t>* payload) {
  uint32_t added = 0;
  // Each pass adds exactly one name, and the same output is revisited until all its prefixes are
  // named. For "y/w/v" with "y" already named, the first pass adds "y/w" and the next adds
  // "y/w/v".
  while (naming->index < outputs.size()) {
    const SegmentedPath& path = *outputs[naming->index];
    // The first directory prefix not named yet comes before the output itself.
    std::string prefix;
    std::string missing;
    // The walk stops before the last segment, so an output's own full name is never stored as a
    // prefix.
    for (const PathSegment* s = path.first; s != nullptr && s->next != nullptr; s = s->next) {
      if (!prefix.empty() || s != path.first) prefix.push_back('/');
      prefix.append(s->data, s->length);
      if (naming->added.count(prefix) == 0) {
        missing = prefix;
        break;
      }
    }
    if (!missing.empty()) {
      // Breaking here leaves both index and added unchanged, so the next call resumes with the
      // same name.
      if (!append_name(missing, encoding, payload)) break;
      naming->added.insert(missing);
    } else {
      if (!append_name(output_name(path), encoding, payload)) break;
      ++naming->index;
    }
    ++added;
  }
  return added;
}

uint32_t output_index_after(std::span<SegmentedPath* const> outputs, const OutputNaming& naming,
                            const std::string& name) {
  // The search covers only the outputs already named, from the last one down. A match at position
  // i - 1 returns i, the position just after it.
  for (uint32_t i = naming.index; i > 0; --i) {
    if (output_name(*outputs[i - 1]) == name) return i;
  }
  return 1;
}

}  // namespace quorl
