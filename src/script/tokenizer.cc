#include "script/tokenizer.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "script/block_frame.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr const char* UNKNOWN_FILE = "unknown file";
constexpr const char* INSUFFICIENT_MEMORY = "Insufficient memory";
constexpr const char* NON_UTF8 = "Non-UTF-8 character in file {0}, line {1}";
constexpr const char* NON_TEXT = "Non-text character in file {0}, line {1}";
constexpr const char* NO_MEMORY_AT = "Insufficient memory, file {0}, line {1}";

// What a byte does when the reader stands at the root of the character table.
enum ByteAction : uint8_t {
  PLAIN,          // appended to the line
  LINE_FEED,
  CARRIAGE_RETURN,
  LINE_END,       // 0B, 0C
  DROPPED,        // 1A
  CONTROL,        // refused
  BLANK,
  HASH,
  PREFIX_C2,
  PREFIX_E2,
  PREFIX_EF,
};

constexpr std::array<ByteAction, 256> make_actions() {
  std::array<ByteAction, 256> actions{};
  for (int b = 0; b < 0x20; ++b) actions[b] = CONTROL;
  actions[0x09] = PLAIN;  // a tab is an ordinary character, never indentation
  actions[0x0A] = LINE_FEED;
  actions[0x0D] = CARRIAGE_RETURN;
  actions[0x0B] = LINE_END;
  actions[0x0C] = LINE_END;
  actions[0x1A] = DROPPED;
  actions[' '] = BLANK;
  actions['#'] = HASH;
  actions[0xC2] = PREFIX_C2;
  actions[0xE2] = PREFIX_E2;
  actions[0xEF] = PREFIX_EF;
  return actions;
}
constexpr std::array<ByteAction, 256> ACTIONS = make_actions();

// Bytes that can be copied to the line in one run once the indentation is over: printable
// ASCII, tab and DEL. Anything else goes through the validator and the character table.
constexpr std::array<bool, 256> make_run_bytes() {
  std::array<bool, 256> run{};
  run[0x09] = true;
  for (int b = 0x20; b < 0x80; ++b) run[b] = true;
  return run;
}
constexpr std::array<bool, 256> RUN_BYTES = make_run_bytes();

// The end of the run of RUN_BYTES from `at` on, at most `count`: sixteen bytes a step where the
// processor allows, as a script's lines are mostly such runs and indentation.
uint32_t run_end(const uint8_t* bytes, uint32_t at, uint32_t count) {
#if defined(__SSE2__)
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8(0x09);
  for (; count - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    // As signed bytes, printable ASCII and DEL lie above 0x1F and bytes from 0x80 below zero.
    const __m128i run = _mm_or_si128(_mm_cmpgt_epi8(block, control), _mm_cmpeq_epi8(block, tab));
    const auto stops = static_cast<uint32_t>(~_mm_movemask_epi8(run)) & 0xFFFFu;
    if (stops != 0) return at + static_cast<uint32_t>(__builtin_ctz(stops));
  }
#endif
  while (at < count && RUN_BYTES[bytes[at]]) ++at;
  return at;
}

// The end of the run of blanks from `at` on, at most `count`.
uint32_t blanks_end(const uint8_t* bytes, uint32_t at, uint32_t count) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  for (; count - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const auto stops = static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(block, blank))) & 0xFFFFu;
    if (stops != 0) return at + static_cast<uint32_t>(__builtin_ctz(stops));
  }
#endif
  while (at < count && bytes[at] == ' ') ++at;
  return at;
}

bool grow_line(Tokenizer* t, uint64_t needed) {
  uint64_t capacity = grown_line_capacity(t->line_capacity, needed);
  if (capacity == 0) return tokenizer_fail(t, NO_MEMORY_AT);
  char* grown = static_cast<char*>(std::realloc(t->line, capacity));
  if (grown == nullptr) return tokenizer_fail(t, NO_MEMORY_AT);
  t->line = grown;
  t->line_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Appends ordinary characters; they end the indentation and any carriage-return pairing.
bool append(Tokenizer* t, const void* bytes, uint32_t count) {
  // Counted in 64 bits: near 4 GiB the room for the terminating NUL would wrap to zero.
  const uint64_t needed = static_cast<uint64_t>(t->line_length) + count;
  if (needed + 1 > t->line_capacity && !grow_line(t, needed)) return false;
  std::memcpy(t->line + t->line_length, bytes, count);
  t->line_length = static_cast<uint32_t>(needed);
  t->inside_indentation = false;
  t->after_carriage_return = false;
  return true;
}

bool end_line(Tokenizer* t) {
  if (!end_of_line(t)) return false;
  ++t->line_number;
  return true;
}

// A byte that did not continue a pending prefix: the prefix and the byte are ordinary text.
bool append_after_prefix(Tokenizer* t, const char* prefix, uint32_t prefix_length, uint8_t byte) {
  t->node = CharacterNode::ROOT;
  return append(t, prefix, prefix_length) && append(t, &byte, 1);
}

bool step_root(Tokenizer* t, uint8_t byte) {
  switch (ACTIONS[byte]) {
    case PLAIN:
      return append(t, &byte, 1);
    case LINE_FEED:
      if (t->after_carriage_return) {
        t->after_carriage_return = false;
        return true;
      }
      return end_line(t);
    case CARRIAGE_RETURN:
      if (!end_line(t)) return false;
      t->after_carriage_return = true;
      return true;
    case LINE_END:
      t->after_carriage_return = false;
      return end_line(t);
    case DROPPED:
      return true;
    case CONTROL:
      return tokenizer_fail(t, NON_TEXT);
    case BLANK:
      if (!t->inside_indentation) return append(t, &byte, 1);
      ++t->indentation;
      t->after_carriage_return = false;
      return true;
    case HASH:
      if (!t->inside_indentation) return append(t, &byte, 1);
      t->comment_line = true;
      t->after_carriage_return = false;
      return true;
    case PREFIX_C2:
      t->node = CharacterNode::AFTER_C2;
      return true;
    case PREFIX_E2:
      t->node = CharacterNode::AFTER_E2;
      return true;
    case PREFIX_EF:
      t->node = CharacterNode::AFTER_EF;
      return true;
  }
  return true;
}

// One byte that passed the validator, walked through the character table.
bool step_character(Tokenizer* t, uint8_t byte) {
  switch (t->node) {
    case CharacterNode::ROOT:
      return step_root(t, byte);
    case CharacterNode::AFTER_C2:
      if (byte != 0x85) return append_after_prefix(t, "\xC2", 1, byte);
      t->node = CharacterNode::ROOT;
      t->after_carriage_return = false;
      return end_line(t);
    case CharacterNode::AFTER_E2:
      if (byte != 0x80) return append_after_prefix(t, "\xE2", 1, byte);
      t->node = CharacterNode::AFTER_E2_80;
      return true;
    case CharacterNode::AFTER_E2_80:
      if (byte != 0xA8 && byte != 0xA9) return append_after_prefix(t, "\xE2\x80", 2, byte);
      t->node = CharacterNode::ROOT;
      t->after_carriage_return = false;
      return end_line(t);
    case CharacterNode::AFTER_EF:
      if (byte != 0xBB) return append_after_prefix(t, "\xEF", 1, byte);
      t->node = CharacterNode::AFTER_EF_BB;
      return true;
    case CharacterNode::AFTER_EF_BB:
      t->node = CharacterNode::ROOT;
      if (byte != 0xBF) return append_after_prefix(t, "\xEF\xBB", 2, byte);
      return true;  // a byte-order mark is dropped wherever it stands
  }
  return true;
}

bool process_block(Tokenizer* t, const uint8_t* bytes, uint32_t count) {
  uint32_t at = 0;
  while (at < count) {
    // Most bytes are plain ASCII inside a line: copy them in one run.
    if (!t->inside_indentation && t->node == CharacterNode::ROOT && t->validator.idle() &&
        RUN_BYTES[bytes[at]]) {
      const uint32_t end = run_end(bytes, at + 1, count);
      if (!append(t, bytes + at, end - at)) return false;
      at = end;
      continue;
    }
    // The blanks of the indentation, as many as there are, without a walk through the tables
    // each: a script spends much of its bytes on them.
    if (t->inside_indentation && bytes[at] == ' ' && t->node == CharacterNode::ROOT &&
        t->validator.idle()) {
      const uint32_t end = blanks_end(bytes, at + 1, count);
      t->indentation += end - at;
      t->after_carriage_return = false;
      at = end;
      continue;
    }
    const uint8_t byte = bytes[at++];
    if (!t->validator.feed(byte)) return tokenizer_fail(t, NON_UTF8);
    if (!step_character(t, byte)) return false;
  }
  return true;
}

// Builds the script's absolute normalised path and its directory.
bool resolve_path(Tokenizer* t, const SegmentedPath* base, const char* path) {
  SegmentedPath full;
  path_init(&full);
  bool ok = split_path(&full, path, static_cast<uint32_t>(std::strlen(path)), "/");
  if (ok && (full.flags & PATH_ABSOLUTE) == 0 && base->first != nullptr) {
    SegmentedPath prefix;
    path_init(&prefix);
    for (const PathSegment* s = base->first; ok && s != nullptr; s = s->next) {
      PathSegment* copy = nullptr;
      ok = path_take_cell(&prefix, nullptr, &copy);
      if (ok) {
        copy->data = s->data;
        copy->length = s->length;
        append_segment(&prefix, copy);
      }
    }
    prefix.flags = base->flags;
    if (ok) prepend_path(&full, &prefix);
    path_release(&prefix);
  }
  if (!ok) {
    path_release(&full);
    return tokenizer_fail(t, NO_MEMORY_AT);
  }
  const PathSegment* last = full.last;
  const bool names_directory = last == nullptr || (last->length == 1 && last->data[0] == '.') ||
                               (last->length == 2 && last->data[0] == '.' && last->data[1] == '.');
  if (names_directory || !normalise_path(&full)) {
    path_release(&full);
    return tokenizer_fail_static(t, "Invalid path to script");
  }
  // Empty segments (from "//" or a root directory) name nothing.
  for (PathSegment* s = full.first; s != nullptr;) {
    PathSegment* next = s->next;
    if (s->length == 0) {
      (s->prev != nullptr ? s->prev->next : full.first) = s->next;
      (s->next != nullptr ? s->next->prev : full.last) = s->prev;
    }
    s = next;
  }
  full.flags |= PATH_ABSOLUTE;
  const uint32_t length = format_path(&full, nullptr, 0);
  t->path_text = static_cast<char*>(std::malloc(length + 1));
  if (t->path_text != nullptr) {
    format_path(&full, t->path_text, length);
    t->path_text[length] = '\0';
  }
  path_release(&full);
  if (t->path_text == nullptr) return tokenizer_fail(t, NO_MEMORY_AT);
  const char* slash = std::strrchr(t->path_text, '/');
  t->directory_text_length = slash != nullptr ? static_cast<uint32_t>(slash - t->path_text) : 0;
  if (!split_path(&t->script_directory, t->path_text, length, "/")) {
    return tokenizer_fail(t, NO_MEMORY_AT);
  }
  // The last segment is the file; what stays is its directory.
  PathSegment* file = t->script_directory.last;
  if (file != nullptr) {
    t->script_directory.last = file->prev;
    (file->prev != nullptr ? file->prev->next : t->script_directory.first) = nullptr;
  }
  return true;
}

bool read_all(Tokenizer* t) {
  for (;;) {
    ssize_t count = read(t->fd, t->read_buffer, sizeof t->read_buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int32_t error = errno;
      return tokenizer_fail(t, "Cannot read script {0}, error {2}", {int32_arg(error)});
    }
    // Only an empty read ends the input: a pipe may deliver a script in short pieces.
    if (count == 0) break;
    if (!process_block(t, t->read_buffer, static_cast<uint32_t>(count))) return false;
  }
  if (!t->validator.idle()) return tokenizer_fail(t, NON_UTF8);
  return end_line(t);
}

}  // namespace

uint64_t grown_line_capacity(uint64_t capacity, uint64_t needed) {
  if (needed + 1 > UINT32_MAX) return 0;
  uint64_t grown = capacity < LINE_BUFFER_STEP ? LINE_BUFFER_STEP : capacity;
  while (grown < needed + 1) grown *= 2;
  return grown > UINT32_MAX ? UINT32_MAX : grown;
}

bool init_tokenizer(Tokenizer* tokenizer, Script* script, const BlockDescriptor* top_level) {
  std::memset(static_cast<void*>(tokenizer), 0, sizeof *tokenizer);
  path_init(&tokenizer->script_directory);
  tokenizer->validator = Utf8Validator{};
  tokenizer->script = script;
  tokenizer->frames[0] = {top_level, script, 0};
  tokenizer->top = &tokenizer->frames[0];
  tokenizer->fd = -1;
  tokenizer->inside_indentation = true;
  tokenizer->line_number = 1;
  tokenizer->statement_line = 1;
  tokenizer->line = static_cast<char*>(std::malloc(LINE_BUFFER_STEP));
  tokenizer->line_capacity = tokenizer->line != nullptr ? LINE_BUFFER_STEP : 0;
  return tokenizer->line != nullptr;
}

namespace {

bool read_script_unguarded(Tokenizer* tokenizer, const SegmentedPath* base_directory, const char* path) {
  if (!resolve_path(tokenizer, base_directory, path)) return false;
  do {
    tokenizer->fd = open(tokenizer->path_text, O_RDONLY | O_CLOEXEC);
  } while (tokenizer->fd < 0 && errno == EINTR);
  if (tokenizer->fd < 0) {
    int32_t error = errno;
    return tokenizer_fail(tokenizer, "Cannot open script {0}, error {2}", {int32_arg(error)});
  }
  return read_all(tokenizer);
}

}  // namespace

bool read_script(Tokenizer* tokenizer, const SegmentedPath* base_directory, const char* path) {
  // The handlers' containers report a shortage by throwing; it ends here, as the text this
  // library gives for every other shortage.
  try {
    return read_script_unguarded(tokenizer, base_directory, path);
  } catch (const std::bad_alloc&) {
    return tokenizer_fail(tokenizer, NO_MEMORY_AT);
  }
}

void release_tokenizer(Tokenizer* tokenizer) {
  release_all_blocks(tokenizer);
  if (tokenizer->spare_context != nullptr) tokenizer->free_spare_context(tokenizer->spare_context);
  tokenizer->spare_context = nullptr;
  std::free(tokenizer->line);
  tokenizer->line = nullptr;
  std::free(tokenizer->path_text);
  tokenizer->path_text = nullptr;
  std::free(tokenizer->directory_cuts);
  tokenizer->directory_cuts = nullptr;
  tokenizer->directory_cuts_known = false;
  error_text_clear(&tokenizer->error);
  path_release(&tokenizer->script_directory);
  if (tokenizer->fd >= 0) {
    // Not retried on EINTR: Linux has released the descriptor already.
    close(tokenizer->fd);
    tokenizer->fd = -1;
  }
}

uint32_t script_directory_depth(Tokenizer* tokenizer) {
  if (!tokenizer->directory_depth_known) {
    tokenizer->directory_depth = path_segment_count(&tokenizer->script_directory);
    tokenizer->directory_depth_known = true;
  }
  return tokenizer->directory_depth;
}

const char* tokenizer_path_text(const Tokenizer* tokenizer) {
  return tokenizer->path_text != nullptr ? tokenizer->path_text : UNKNOWN_FILE;
}

bool tokenizer_fail_at(Tokenizer* tokenizer, uint32_t line, const char* format,
                       std::initializer_list<FormatArg> args) {
  if (tokenizer->has_error) return false;
  tokenizer->has_error = true;
  FormatArg all[8] = {text_arg(tokenizer_path_text(tokenizer)), uint32_arg(line)};
  uint32_t count = 2;
  for (const FormatArg& arg : args) {
    if (count < 8) all[count++] = arg;
  }
  std::span<const FormatArg> span(all, count);
  const uint32_t size = format_message(nullptr, 0, format, span);
  char* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return tokenizer_fail_static(tokenizer, INSUFFICIENT_MEMORY);
  format_message(text, size, format, span);
  error_text_adopt(&tokenizer->error, text);
  return false;
}

bool tokenizer_fail_after_nested(Tokenizer* tokenizer, Tokenizer* nested, const char* words, uint32_t line) {
  if (tokenizer->has_error) return false;
  const char* nested_text = parse_error_text(nested);
  const bool taken = nested->error.owned && nested_text == nested->error.text;
  size_t length = taken && nested->error_length != 0 ? nested->error_length : std::strlen(nested_text);
  size_t capacity = taken && nested->error_capacity != 0 ? nested->error_capacity : length + 1;
  FormatArg all[] = {text_arg(tokenizer_path_text(tokenizer)), uint32_arg(line), text_arg(words)};
  const size_t suffix = format_message(nullptr, 0, "{2}, file {0}, line {1}", all);
  const size_t needed = length + suffix;
  char* text = taken ? nested->error.text : nullptr;
  if (!taken || needed > capacity) {
    const size_t grown = std::max(needed, 2 * capacity);
    text = static_cast<char*>(std::realloc(text, grown));
    if (text == nullptr) return false;
    if (!taken) std::memcpy(text, nested_text, length);
    capacity = grown;
  }
  if (taken) nested->error = ErrorText{};  // handed over, not freed
  format_message(text + length, static_cast<uint32_t>(suffix), "{2}, file {0}, line {1}", all);
  tokenizer->has_error = true;
  error_text_adopt(&tokenizer->error, text);
  tokenizer->error_length = needed - 1;
  tokenizer->error_capacity = capacity;
  return true;
}

bool tokenizer_fail_static(Tokenizer* tokenizer, const char* text) {
  if (tokenizer->error.text != nullptr) return false;
  tokenizer->has_error = true;
  return error_text_set(&tokenizer->error, text);
}

}  // namespace quorl
