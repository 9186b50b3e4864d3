// Message formatting: numbered placeholders filled by value formatters, never allocating.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace quorl {

/// Renders one value into `dest`, writing at most `capacity` bytes and no terminator, and returns
/// the full length of the rendering. `dest` may be null when `capacity` is 0 (measuring only).
using ValueFormatter = uint32_t (*)(const void* value, char* dest, uint32_t capacity);

/// One (formatter, value) pair of a format call. `value` is the text pointer itself for texts
/// and a pointer to the number or record for everything else.
struct FormatArg {
  ValueFormatter formatter;
  const void* value;
};

/// A text that need not be NUL-terminated.
struct CountedText {
  const char* data;
  uint32_t length;
};

/// Fills `format`'s placeholders ("{0}", "{1}", ...) from `args` into `dest` and returns the
/// number of bytes the complete text needs, terminator included. Writes at most `capacity`
/// bytes; a text that does not fit is cut to `capacity` - 1 bytes and terminated. Cannot fail:
/// every placeholder index must name one of `args`.
uint32_t format_message(char* dest, uint32_t capacity, const char* format,
                        std::span<const FormatArg> args);
inline uint32_t format_message(char* dest, uint32_t capacity, const char* format,
                               std::initializer_list<FormatArg> args = {}) {
  return format_message(dest, capacity, format, std::span<const FormatArg>(args.begin(), args.size()));
}

uint32_t format_text(const void* value, char* dest, uint32_t capacity);
uint32_t format_counted_text(const void* value, char* dest, uint32_t capacity);
uint32_t format_utf16_text(const void* value, char* dest, uint32_t capacity);
uint32_t format_int32(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint32(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint32_octal(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint32_hex(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint16(const void* value, char* dest, uint32_t capacity);
uint32_t format_byte_hex(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint64(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint64_octal(const void* value, char* dest, uint32_t capacity);
uint32_t format_uint64_hex(const void* value, char* dest, uint32_t capacity);

// Pair makers for call sites. The referenced value must outlive the format call, which a
// temporary in the same full expression does.
inline FormatArg text_arg(const char* text) { return {format_text, text}; }
inline FormatArg counted_arg(const CountedText& text) { return {format_counted_text, &text}; }
inline FormatArg utf16_arg(const uint16_t* units) { return {format_utf16_text, units}; }
inline FormatArg int32_arg(const int32_t& value) { return {format_int32, &value}; }
inline FormatArg uint32_arg(const uint32_t& value) { return {format_uint32, &value}; }
inline FormatArg uint16_arg(const uint16_t& value) { return {format_uint16, &value}; }
inline FormatArg uint64_arg(const uint64_t& value) { return {format_uint64, &value}; }

}  // namespace quorl
