/*
 * Turns a step command and a job's data into the payload of an execute request: the opcode, the
 * job ID, a map of the arguments taken from the environment, the working directory, then each
 * argument as a terminated text in the machine's encoding. executions_start and executions_advance
 * step the enumerated pieces through their values like an odometer, and build_execute_request
 * renders the arguments for the current positions. Each argument comes from a range of pieces that
 * LineRenderer expands once for each combination of its other parameters' values. Values come from
 * value members, or from a path member's prepared files written relative to the working directory.
 */
#include "client/execute_arguments.h"

#include <cstring>
#include <span>

#include "log/log_record.h"
#include "script/command.h"
#include "script/data_member.h"
#include "script/job_block.h"

namespace quorl {
namespace {

constexpr uint8_t OPCODE_EXECUTE = 13;
// The flag map's length goes into a single byte, so the map holds at most 255 bytes, that is 2040
// arguments.
constexpr uint32_t MAX_FLAG_BYTES = 255;

/// What an expansion takes its values from: a value member, a path member's prepared files,
/// or nothing (an unknown name, or a literal piece).
struct ValueSource {
  // At most one of the two is set. With both null, value_count is 0, so a required piece reports
  // NO_VALUE and a repeated piece renders no argument.
  const ValueMember* values = nullptr;
  const ParameterFiles* paths = nullptr;
};

// Pieces without a parameter and environment pieces give an empty source, and so does a name that
// is not in the job's data.
ValueSource source_of(const Job& job, const CommandPiece& piece) {
  ValueSource source;
  if (piece.parameter == nullptr || (piece.flags & PIECE_ENVIRONMENT) != 0) return source;
  const JobDetails& details = job_details(&job);
  const auto* member =
      static_cast<const DataMember*>(string_map_find(&details.data, piece.parameter));
  if (member == nullptr) return source;
  if (member->kind == MEMBER_VALUE) {
    source.values = reinterpret_cast<const ValueMember*>(member);
    return source;
  }
  // A path member is matched by identity against the prepared parameter files. If none matches,
  // paths stays null; if several match, the last one wins.
  for (const ParameterFiles& files : details.parameter_files) {
    if (&files.member->member == member) source.paths = &files;
  }
  return source;
}

// Entries that only mark a data member's base directory are never values.
bool is_value_path(const SegmentedPath& path) { return (path.flags & PATH_DATA_BASE) == 0; }

// Counts value-member entries, or prepared paths other than base-directory markers; 0 for an empty
// source.
uint32_t value_count(const ValueSource& source) {
  uint32_t count = 0;
  if (source.values != nullptr) {
    for (const char* v = value_member_next(source.values, nullptr); v != nullptr;
         v = value_member_next(source.values, v)) {
      ++count;
    }
  } else if (source.paths != nullptr) {
    for (const SegmentedPath& path : source.paths->paths) count += is_value_path(path) ? 1 : 0;
  }
  return count;
}

// Null when `index` is at or past the number of values; render_value then appends nothing.
const char* nth_value(const ValueMember* member, uint32_t index) {
  const char* v = value_member_next(member, nullptr);
  for (; v != nullptr && index > 0; --index) v = value_member_next(member, v);
  return v;
}

// Indexes only the value paths, so marker entries do not shift the positions counted by
// value_count.
const SegmentedPath* nth_path(const ParameterFiles* files, uint32_t index) {
  for (const SegmentedPath& path : files->paths) {
    if (!is_value_path(path)) continue;
    if (index-- == 0) return &path;
  }
  return nullptr;
}

std::vector<std::string_view> segments_of(const SegmentedPath& path) {
  std::vector<std::string_view> out;
  for (const PathSegment* s = path.first; s != nullptr; s = s->next)
    out.emplace_back(s->data, s->length);
  return out;
}

// The bytes of `segment` before its last ".", a dot in the first byte not counting.
std::string_view base_name(std::string_view segment) {
  // "a.tar.gz" gives "a.tar", and ".profile" stays ".profile" because its only dot is at byte 0.
  const size_t dot = segment.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? segment : segment.substr(0, dot);
}

// `path` (relative to the job's root) as the command sees it from the working directory.
bool render_path(const SegmentedPath& path, const std::vector<std::string_view>& from,
                 uint32_t options, const MachineTexts& machine, std::string* out) {
  // Absolute paths and paths with "." or ".." after the shared prefix return false, which
  // build_execute_request reports as INVALID_PATH.
  if ((path.flags & PATH_ABSOLUTE) != 0) return false;
  const std::vector<std::string_view> target = segments_of(path);
  // Example: from [src, lib] to [src, include, a.h] shares 1 segment, so parts become [..,
  // include, a.h] and render as "../include/a.h" with the machine's separator.
  size_t shared = 0;
  while (shared < target.size() && shared < from.size() && target[shared] == from[shared]) ++shared;
  std::vector<std::string_view> parts(from.size() - shared, std::string_view(".."));
  for (size_t i = shared; i < target.size(); ++i) {
    if (target[i] == ".." || target[i] == ".") return false;  // not normalised
    parts.push_back(target[i]);
  }
  // The file's own last segment is the one "base name" shortens; "../.." has none.
  bool last_is_file = shared < target.size();
  if ((options & PIECE_DIRECTORY_NAME) != 0 && !parts.empty()) {
    parts.pop_back();
    last_is_file = false;
  } else if ((options & PIECE_FILE_NAME) != 0 && !parts.empty()) {
    parts.erase(parts.begin(), parts.end() - 1);
  }
  if ((options & PIECE_BASE_NAME) != 0 && last_is_file && !parts.empty()) {
    parts.back() = base_name(parts.back());
  }
  // Example: with PIECE_DIRECTORY_NAME, [src, lib, x.c] seen from [src, lib] leaves no parts and
  // renders empty instead of ".", so the argument may then be dropped.
  if (parts.empty() && (options & (PIECE_DIRECTORY_NAME | PIECE_FILE_NAME)) == 0) {
    parts.emplace_back(".");  // the working directory itself
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out->append(machine.separator);
    append_machine_text(parts[i], text_encoding(machine.wide), out);
  }
  return true;
}

struct Argument {
  std::string text;  // machine encoding, no terminator
  bool environment = false;
};

/// Renders the argument of the pieces [first, end) for one choice of the repeated values.
class LineRenderer {
 public:
  // The references must outlive the renderer; it reads executions.position for the enumerated
  // pieces.
  LineRenderer(const Job& job, const CommandExecutions& executions, const MachineTexts& machine)
      : job_(job), executions_(executions), machine_(machine) {}

  /// Appends every rendering of the line to `out`. False on an invalid path.
  bool render_line(uint32_t first, uint32_t end, std::vector<Argument>* out) {
    const std::span<const CommandPiece> pieces = executions_.command->pieces;
    // An environment piece at the start of a range becomes a single argument holding the
    // parameter's name, marked for the flag map; the range's other pieces are not rendered.
    if ((pieces[first].flags & PIECE_ENVIRONMENT) != 0) {
      Argument& argument = out->emplace_back();
      append_machine_text(pieces[first].parameter, text_encoding(machine_.wide), &argument.text);
      argument.environment = true;
      return true;
    }
    repeated_.clear();
    counts_.clear();
    // Repeated pieces are those with a parameter and no PIECE_ENUMERATE; render_once consumes
    // choice_ with the same filter, so both walk them in the same order.
    for (uint32_t i = first; i < end; ++i) {
      const CommandPiece& piece = pieces[i];
      if (piece.parameter == nullptr || (piece.flags & PIECE_ENUMERATE) != 0) continue;
      repeated_.push_back(i);
      counts_.push_back(value_count(source_of(job_, piece)));
      if (counts_.back() == 0) return true;  // renders no time
    }
    choice_.assign(repeated_.size(), 0);
    for (;;) {
      Argument argument;
      if (!render_once(first, end, &argument.text)) return false;
      out->push_back(std::move(argument));
      // Odometer over choice_, last piece fastest. Counts 2 and 3 give 6 arguments: (0,0), (0,1),
      // (0,2), (1,0), ... With no repeated pieces, choice_ is empty and exactly one argument is
      // rendered.
      size_t k = choice_.size();
      while (k > 0 && ++choice_[k - 1] == counts_[k - 1]) choice_[--k] = 0;
      if (k == 0) return true;
    }
  }

 private:
  // Each piece appends its literal text before its value, so a range such as "-I" followed by a
  // path joins into one argument.
  bool render_once(uint32_t first, uint32_t end, std::string* text) {
    const std::span<const CommandPiece> pieces = executions_.command->pieces;
    size_t next_repeated = 0;
    for (uint32_t i = first; i < end; ++i) {
      const CommandPiece& piece = pieces[i];
      if (piece.text != nullptr)
        append_machine_text(piece.text, text_encoding(machine_.wide), text);
      if (piece.parameter == nullptr) continue;
      uint32_t index;
      if ((piece.flags & PIECE_ENUMERATE) == 0) {
        index = choice_[next_repeated++];
      } else {
        // A PIECE_ALONG piece reads its partner's position, so it moves in step with that
        // enumerated piece.
        const uint32_t leader = (piece.flags & PIECE_ALONG) != 0 ? piece.partner : i;
        index = executions_.position[leader];
      }
      if (!render_value(piece, index, text)) return false;
    }
    return true;
  }

  // A missing value or path appends nothing and is not an error; only a path that render_path
  // refuses fails.
  bool render_value(const CommandPiece& piece, uint32_t index, std::string* text) {
    const ValueSource source = source_of(job_, piece);
    if (source.values != nullptr) {
      const char* value = nth_value(source.values, index);
      if (value != nullptr) append_machine_text(value, text_encoding(machine_.wide), text);
      return true;
    }
    if (source.paths == nullptr) return true;
    const SegmentedPath* path = nth_path(source.paths, index);
    return path == nullptr ||
           render_path(*path, job_working_directory(job_), piece.flags, machine_, text);
  }

  const Job& job_;
  const CommandExecutions& executions_;
  const MachineTexts& machine_;
  // Kept as members, so that each call to render_line reuses their storage after clearing them.
  std::vector<uint32_t> repeated_;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> choice_;
};

// The terminator is one zero byte, or two in UTF-16LE.
void append_terminator(bool wide, std::vector<uint8_t>* out) {
  out->push_back(0);
  if (wide) out->push_back(0);
}

void append_text(const std::string& text, bool wide, std::vector<uint8_t>* out) {
  out->insert(out->end(), text.begin(), text.end());
  append_terminator(wide, out);
}

// The mode byte and flag bytes: bit k of the map for argument k taken from the environment.
bool append_argument_flags(const std::vector<Argument>& arguments, bool wide,
                           std::vector<uint8_t>* out) {
  // Without environment arguments: mode byte 0, plus one pad byte when wide, so opcode, ID, mode
  // and pad put the first text at offset 4.
  uint32_t last = UINT32_MAX;
  for (uint32_t k = 0; k < arguments.size(); ++k) {
    if (arguments[k].environment) last = k;
  }
  if (last == UINT32_MAX) {
    out->push_back(0);
    if (wide) out->push_back(0);  // texts start at an even offset
    return true;
  }
  // Example: environment arguments 0 and 9 give last 9 and count 2 (already even). Byte 0 gets bit
  // 0 and byte 1 gets bit 1, and the four header bytes keep the texts at an even offset.
  uint32_t count = 1 + last / 8;
  if (wide && count % 2 != 0) ++count;
  if (count > MAX_FLAG_BYTES) return false;
  out->push_back(1);
  out->push_back(static_cast<uint8_t>(count));
  const size_t map = out->size();
  out->resize(map + count, 0);
  for (uint32_t k = 0; k < arguments.size(); ++k) {
    if (arguments[k].environment) (*out)[map + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return true;
}

}  // namespace

// Non-UTF-8 encodings go through log_text, the same conversion the connection log uses.
void append_machine_text(std::string_view utf8, TextEncoding encoding, std::string* out) {
  if (encoding == TextEncoding::UTF8) {
    out->append(utf8);
    return;
  }
  out->append(log_text(utf8, encoding));
}

// Zeroes all positions. Without COMMAND_ENUMERATES there is a single execution. Otherwise it
// returns false, meaning nothing to run, when an enumerated piece has no values or no piece is
// outermost.
bool executions_start(const Job& job, const StepCommand& command, CommandExecutions* executions) {
  executions->command = &command;
  const size_t pieces = command.pieces.size();
  executions->position.assign(pieces, 0);
  executions->count.assign(pieces, 0);
  executions->outermost = UINT32_MAX;
  if ((command.flags & COMMAND_ENUMERATES) == 0) return true;
  bool any_empty = false;
  for (uint32_t i = 0; i < pieces; ++i) {
    const CommandPiece& piece = command.pieces[i];
    if ((piece.flags & PIECE_ENUMERATE) == 0 || (piece.flags & PIECE_ALONG) != 0) continue;
    executions->count[i] = value_count(source_of(job, piece));
    any_empty = any_empty || executions->count[i] == 0;
    // The outermost piece is the one with no outer piece; should several qualify, the last one is
    // kept.
    if (piece.outer == NO_PIECE) executions->outermost = i;
  }
  return !any_empty && executions->outermost != UINT32_MAX;
}

// Example: outer with 2 values and inner with 3 go (0,0), (0,1), (0,2), (1,0), ..., (1,2), then
// return false with every position reset to 0.
bool executions_advance(CommandExecutions* executions) {
  if (executions->outermost == UINT32_MAX) return false;
  const std::span<const CommandPiece> pieces = executions->command->pieces;
  uint32_t piece = executions->outermost;
  while (pieces[piece].inner != NO_PIECE) piece = pieces[piece].inner;
  // Odometer: the innermost piece advances; a piece that has gone through all its values
  // starts again and its outer piece advances.
  for (;;) {
    if (++executions->position[piece] < executions->count[piece]) return true;
    executions->position[piece] = 0;
    if (pieces[piece].outer == NO_PIECE) return false;
    piece = pieces[piece].outer;
  }
}

ExecuteBuild build_execute_request(const Job& job, const CommandExecutions& executions,
                                   const MachineTexts& machine, uint8_t job_id,
                                   ExecuteRequest* request) {
  const StepCommand& command = *executions.command;
  request->missing = nullptr;
  for (const CommandPiece& piece : command.pieces) {
    // Checked before any rendering, so `missing` names the first required parameter that has no
    // values.
    if ((piece.flags & PIECE_REQUIRED) != 0 && value_count(source_of(job, piece)) == 0) {
      request->missing = piece.parameter;
      return ExecuteBuild::NO_VALUE;
    }
  }
  std::vector<Argument> arguments;
  LineRenderer renderer(job, executions, machine);
  const auto size = static_cast<uint32_t>(command.pieces.size());
  for (uint32_t first = 0; first < size;) {
    // A range runs from `first` up to, but not including, the next piece that carries
    // PIECE_CONTINUATION.
    uint32_t end = first + 1;
    while (end < size && (command.pieces[end].flags & PIECE_CONTINUATION) == 0) ++end;
    const size_t before = arguments.size();
    if (!renderer.render_line(first, end, &arguments)) return ExecuteBuild::INVALID_PATH;
    // Parameters that render empty are not sent (the executable keeps its place).
    for (size_t k = std::max<size_t>(before, 1); k < arguments.size();) {
      if (arguments[k].text.empty()) {
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    first = end;
  }
  // A command whose arguments all vanished still sends one empty text.
  if (arguments.empty()) arguments.emplace_back();

  std::vector<uint8_t>& payload = request->payload;
  payload.clear();
  // Layout: opcode, job ID, flag bytes, directory text, then one text per argument.
  payload.push_back(OPCODE_EXECUTE);
  payload.push_back(job_id);
  if (!append_argument_flags(arguments, machine.wide, &payload)) return ExecuteBuild::TOO_LONG;
  std::string directory;
  const std::vector<std::string_view> parts = job_working_directory(job);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) directory.append(machine.separator);
    append_machine_text(parts[i], text_encoding(machine.wide), &directory);
  }
  append_text(directory, machine.wide, &payload);
  // The display joins the arguments with single spaces, also in the machine's encoding, without
  // terminators.
  request->display.clear();
  for (size_t k = 0; k < arguments.size(); ++k) {
    append_text(arguments[k].text, machine.wide, &payload);
    if (k > 0) append_machine_text(" ", text_encoding(machine.wide), &request->display);
    request->display.append(arguments[k].text);
  }
  // The size check comes last, after the whole payload is built, so TOO_LONG covers both an
  // overlong flag map and an overlong frame.
  return payload.size() > MAX_FRAME_PAYLOAD ? ExecuteBuild::TOO_LONG : ExecuteBuild::OK;
}

}  // namespace quorl
