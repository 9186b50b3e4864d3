// Strict UTF-8 checking, one byte at a time.
#pragma once

#include <cstdint>

#include "text/encoding.h"

namespace quorl {

/// Checks a byte stream against RFC 3629: no overlong forms (C0, C1, E0 80..9F, F0 80..8F),
/// no surrogates (ED A0..BF), nothing above U+10FFFF (F4 90..BF, F5..FF), every continuation
/// byte expected and every expected one present.
struct Utf8Validator {
  uint8_t expected = 0;  // continuation bytes still to come
  uint8_t low = 0x80;    // range allowed for the next continuation byte
  uint8_t high = 0xBF;

  /// Takes one byte; false when it cannot stand here.
  [[nodiscard]] bool feed(uint8_t byte) {
    if (expected != 0) {
      if (byte < low || byte > high) return false;
      --expected;
      low = 0x80;
      high = 0xBF;
      return true;
    }
    const Utf8Lead lead = utf8_lead(byte);
    if (!lead.valid) return false;
    expected = lead.continuations;
    low = lead.low;
    high = lead.high;
    return true;
  }

  /// True between characters.
  bool idle() const { return expected == 0; }
};

}  // namespace quorl
