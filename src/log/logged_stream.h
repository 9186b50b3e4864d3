// Turns a command's raw output bytes into "out"/"err" line elements of the build log.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/temp_file.h"

namespace quorl {

/// Characters after which a line without a line end is written as a chunk.
constexpr uint32_t LINE_CHUNK = 128;

/// The line end that is pending, or the first bytes of one not yet decided.
enum class LineEnd : uint8_t { NONE, LF, LF_CR, VT, FF, CR, CR_LF, NEL, LS, PS, C2, E2, E2_80 };

/// Where the UTF-8 decoder stands.
enum class DecoderState : uint8_t { GROUND, LEAD2, LEAD3, SECOND3, LEAD4, SECOND4, THIRD4 };

/// Why a LoggedStream operation failed.
enum class LoggedStreamError : uint8_t { NONE, WRITE_FAILED, NO_MEMORY };

/// The text state of one output stream of a job's current command.
struct LoggedStream {
  const char* element_name = "out";  // "out" or "err"
  TempFile* scratch = nullptr;       // receives the finished elements
  uint64_t line_start = 0;
  uint64_t running_offset = 0;
  char* text = nullptr;  // pending text, already escaped
  uint32_t text_length = 0;
  uint32_t text_capacity = 0;
  uint32_t character_count = 0;
  LineEnd line_end = LineEnd::NONE;
  DecoderState decoder = DecoderState::GROUND;
  uint8_t held[3] = {};
  uint8_t held_count = 0;
  LoggedStreamError error = LoggedStreamError::NONE;  // the reason of the last failure
};

/// Sets up a new stream writing `element_name` elements to `scratch`.
void logged_stream_init(LoggedStream* stream, const char* element_name, TempFile* scratch);
/// Releases the pending text's memory.
void logged_stream_destroy(LoggedStream* stream);
/// Takes one byte of output. False on a failed write or allocation (see `error`).
[[nodiscard]] bool logged_stream_feed(LoggedStream* stream, uint8_t byte);
/// Appends a ready-made inline element; it is not a character and changes no state.
[[nodiscard]] bool logged_stream_append(LoggedStream* stream, std::string_view element);
/// Writes the pending line with the pending line end and starts a new one.
[[nodiscard]] bool logged_stream_flush_line(LoggedStream* stream);
/// Ends the stream's data: writes what is pending, held bytes as invalid bytes.
[[nodiscard]] bool logged_stream_finish(LoggedStream* stream);
/// Back to the new state; pending text is dropped unwritten.
void logged_stream_reset(LoggedStream* stream);

}  // namespace quorl
