// The names of an add-output request: each output's missing parent directories from the top,
// then the output itself, as many as fit in one frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "text/encoding.h"
#include "text/segmented_path.h"

namespace quorl {

/// Where the naming of one output list stands.
struct OutputNaming {
  std::unordered_set<std::string> added;  // directory prefixes already named
  uint32_t index = 0;                     // the next output to name
};

/// A payload of an add-output request stops before it would reach this many bytes.
constexpr uint32_t ADD_OUTPUT_PAYLOAD_LIMIT = 65526;

/// `path` joined with "/", in UTF-8.
std::string output_name(const SegmentedPath& path);

/// Appends to `payload` (which holds the opcode and job ID) the next names of `outputs`, each
/// ended by one zero byte, or by two with its text in UTF-16LE. Returns how many names were
/// added: 0 while outputs remain means that the next name can never fit.
uint32_t name_outputs(std::span<SegmentedPath* const> outputs, TextEncoding encoding,
                      OutputNaming* naming, std::vector<uint8_t>* payload);

/// After a machine stopped at output `name` (status 6 while failed outputs were named): the
/// index just after the output of that text, searching back from the last one named, or 1.
uint32_t output_index_after(std::span<SegmentedPath* const> outputs, const OutputNaming& naming,
                            const std::string& name);

}  // namespace quorl
