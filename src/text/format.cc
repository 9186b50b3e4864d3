/*
 * Fills numbered placeholders in a format string by calling each argument's formatter, writing
 * into a caller's buffer of fixed capacity without allocating. Every formatter returns the full
 * length of its rendering even when cut, so format_message keeps counting past the capacity and
 * returns the size the whole text needs. A caller can therefore call once with a null buffer and
 * capacity 0 to measure, then again with a buffer of that size.
 */
#include "text/format.h"

#include <cstring>

#include "text/encoding.h"

namespace quorl {
namespace {

// Copies `length` bytes of `source` into the room that is left, cut at capacity.
uint32_t put_bytes(const char* source, uint32_t length, char* dest, uint32_t capacity) {
  // An empty piece may come with no source at all (an empty counted text).
  if (dest != nullptr && capacity > 0 && length > 0) {
    // Only as much as fits is copied, but the full length is returned, so the caller's count stays
    // exact.
    std::memcpy(dest, source, length < capacity ? length : capacity);
  }
  return length;
}

// Digits are produced from the least significant end, then copied in reading order.
uint32_t put_number(uint64_t value, unsigned shift, bool negative, char* dest, uint32_t capacity,
                    uint32_t min_digits = 1) {
  static const char DIGITS[] = "0123456789abcdef";
  // 24 bytes hold the longest rendering: 22 octal digits of a 64-bit value plus a sign.
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  uint32_t count = 0;
  do {
    if (shift == 0) {
      *--p = DIGITS[value % 10];
      value /= 10;
    } else {
      *--p = DIGITS[value & ((1u << shift) - 1)];
      value >>= shift;
    }
    ++count;
  } while (value != 0 || count < min_digits);
  if (negative) *--p = '-';
  return put_bytes(p, static_cast<uint32_t>(end - p), dest, capacity);
}

}  // namespace

uint32_t format_message(char* dest, uint32_t capacity, const char* format,
                        std::span<const FormatArg> args) {
  uint32_t n = 0;
  bool in_placeholder = false;
  uint32_t index = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    char c = *p;
    if (!in_placeholder) {
      if (c == '{') {
        in_placeholder = true;
        index = 0;
        continue;
      }
      // Bytes past the capacity are counted but not written.
      if (n < capacity) dest[n] = c;
      ++n;
    } else if (c == '{') {
      // "{{" is an escaped brace.
      if (n < capacity) dest[n] = '{';
      ++n;
      in_placeholder = false;
    } else if (c == '}') {
      // index was built from the digits since '{', so "{}" uses argument 0 and "{10}" uses
      // argument 10.
      const FormatArg& arg = args[index];
      // Once the buffer is full, the formatter is only asked to measure, with no destination.
      n += n < capacity ? arg.formatter(arg.value, dest + n, capacity - n)
                        : arg.formatter(arg.value, nullptr, 0);
      in_placeholder = false;
    } else {
      index = index * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  // The terminator goes after the text when it fits; otherwise it overwrites the buffer's last
  // byte. Capacity 5 for "abcdef" keeps "abcd" and still returns 7. Capacity 0 writes nothing.
  if (n < capacity) {
    dest[n] = '\0';
  } else if (capacity != 0) {
    dest[capacity - 1] = '\0';
  }
  // The added one counts the terminator.
  return n + 1;
}

uint32_t format_text(const void* value, char* dest, uint32_t capacity) {
  const char* text = static_cast<const char*>(value);
  return put_bytes(text, static_cast<uint32_t>(std::strlen(text)), dest, capacity);
}

uint32_t format_counted_text(const void* value, char* dest, uint32_t capacity) {
  const CountedText* text = static_cast<const CountedText*>(value);
  // This check comes before memchr because an empty counted text may have a null data pointer.
  if (text->length == 0) return 0;  // its data may be null
  // An embedded NUL ends the text early: {"abc\0def", 7} renders as "abc".
  const void* nul = std::memchr(text->data, '\0', text->length);
  uint32_t length = nul != nullptr
                        ? static_cast<uint32_t>(static_cast<const char*>(nul) - text->data)
                        : text->length;
  return put_bytes(text->data, length, dest, capacity);
}

uint32_t format_utf16_text(const void* value, char* dest, uint32_t capacity) {
  const uint16_t* units = static_cast<const uint16_t*>(value);
  uint32_t n = 0;
  while (*units != 0) {
    // When units[0] is the last unit, units[1] is the terminator. PAIR_BLINDLY then yields U+FFFD
    // using 1 unit, so the loop stops at the terminator.
    DecodedUnits decoded = utf16_decode(units[0], units[1], BadUtf16::PAIR_BLINDLY);
    units += decoded.units;
    char encoded[4];
    uint32_t length = utf8_encode(decoded.code_point, encoded);
    // Past the capacity the encoded bytes are only counted.
    if (n < capacity) put_bytes(encoded, length, dest + n, capacity - n);
    n += length;
  }
  return n;
}

uint32_t format_int32(const void* value, char* dest, uint32_t capacity) {
  int32_t v = *static_cast<const int32_t*>(value);
  // Negating in 64 bits keeps INT32_MIN from overflowing, since its magnitude 2147483648 does not
  // fit in int32_t.
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
  return put_number(magnitude, 0, v < 0, dest, capacity);
}

uint32_t format_uint32(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint32_t*>(value), 0, false, dest, capacity);
}

uint32_t format_uint32_octal(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint32_t*>(value), 3, false, dest, capacity);
}

uint32_t format_uint32_hex(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint32_t*>(value), 4, false, dest, capacity);
}

uint32_t format_uint16(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint16_t*>(value), 0, false, dest, capacity);
}

uint32_t format_byte_hex(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint8_t*>(value), 4, false, dest, capacity, 2);
}

uint32_t format_uint64(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint64_t*>(value), 0, false, dest, capacity);
}

uint32_t format_uint64_octal(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint64_t*>(value), 3, false, dest, capacity);
}

uint32_t format_uint64_hex(const void* value, char* dest, uint32_t capacity) {
  return put_number(*static_cast<const uint64_t*>(value), 4, false, dest, capacity);
}

}  // namespace quorl
