/*
 * Table tests of each handshake payload: the builders must produce exact bytes, and the checkers
 * must classify well-formed, short, long, mistyped and malformed payloads.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Handshake, GreetingAnswers) {
  struct Case {
    std::string payload;
    GreetingAnswer answer;
    std::string reason;
  } cases[] = {
      {"accept", GreetingAnswer::ACCEPT, ""},
      {"recalculate", GreetingAnswer::RECALCULATE, ""},
      {"reject\nnot from 10.0.0.1", GreetingAnswer::REJECT, "not from 10.0.0.1"},
      {"reject\n", GreetingAnswer::REJECT, ""},
      {"reject", GreetingAnswer::UNEXPECTED, ""},
      {"accepted", GreetingAnswer::UNEXPECTED, ""},
      {"recalculate\n", GreetingAnswer::UNEXPECTED, ""},
      {"", GreetingAnswer::UNEXPECTED, ""},
  };
  for (const Case& c : cases) {
    std::string_view reason;
    EXPECT_EQ(read_greeting_answer(bytes_of(c.payload), &reason), c.answer) << c.payload;
    // reason starts empty and is written only for REJECT, so every other case expects it to stay
    // empty.
    EXPECT_EQ(reason, c.reason) << c.payload;
  }
}

TEST(Handshake, EncodingAnswers) {
  const std::string written =
      encoding_answer({"UTF-8", "Linux", "6.1", "x86_64", "quorld 1.2.3"});
  // Five texts of 5+5+3+6+12 bytes plus five terminators make 36. The literal is split after
  // "Linux\0" so that the 6 of "6.1" is not read as part of an octal escape.
  EXPECT_EQ(written, std::string("UTF-8\0Linux\0" "6.1\0x86_64\0quorld 1.2.3\0", 36));
  struct Case {
    std::string payload;
    HandshakeCheck check;
  } cases[] = {
      {written, HandshakeCheck::VALID},
      {std::string("a\0b\0c\0d\0e\0", 10), HandshakeCheck::VALID},
      {std::string("a\0b\0c\0d\0", 8), HandshakeCheck::CORRUPT},          // four texts
      {std::string("a\0b\0c\0d\0e\0f\0", 12), HandshakeCheck::CORRUPT},   // six
      {std::string("a\0\0c\0d\0e\0", 9), HandshakeCheck::CORRUPT},        // an empty one
      {std::string("a\0b\0c\0d\0e", 9), HandshakeCheck::CORRUPT},         // unterminated
      {std::string("a\0b\0c\0d\0e\0x", 11), HandshakeCheck::CORRUPT},     // bytes after
      {std::string(""), HandshakeCheck::CORRUPT},
      {std::string(120, 'x') + std::string("\0b\0c\0d\0e\0", 9), HandshakeCheck::TOO_LONG},
  };
  for (const Case& c : cases) EXPECT_EQ(check_encoding_answer(bytes_of(c.payload)), c.check);
}

TEST(Handshake, SeparatorsAnswers) {
  const std::string_view both[] = {"\\", "/"};
  const std::string_view slash[] = {"/"};
  // In UTF-16LE each one-byte separator becomes 2 bytes plus a 2-byte terminator, so two
  // separators take 8 bytes.
  EXPECT_EQ(separators_answer(both, TextEncoding::UTF16LE), std::string("\\\0\0\0/\0\0\0", 8));
  EXPECT_EQ(separators_answer(slash, TextEncoding::UTF8), std::string("/\0", 2));
  struct Case {
    std::string payload;
    TextEncoding encoding;
    HandshakeCheck check;
    uint32_t count;
  } cases[] = {
      {"", TextEncoding::UTF8, HandshakeCheck::VALID, 0},
      {std::string("/\0", 2), TextEncoding::UTF8, HandshakeCheck::VALID, 1},
      {std::string("/\0\\\0", 4), TextEncoding::UTF8, HandshakeCheck::VALID, 2},
      {"/", TextEncoding::UTF8, HandshakeCheck::CORRUPT, 0},
      {std::string("\\\0\0\0/\0\0\0", 8), TextEncoding::UTF16LE, HandshakeCheck::VALID, 2},
      {std::string("/\0\0", 3), TextEncoding::UTF16LE, HandshakeCheck::CORRUPT, 0},
      {std::string("/\0", 2), TextEncoding::UTF16LE, HandshakeCheck::CORRUPT, 0},
      {std::string("/\0/\0/\0/\0/", 9), TextEncoding::UTF8, HandshakeCheck::TOO_LONG, 0},
  };
  for (const Case& c : cases) {
    // The 99 prefill shows that check_separators_answer resets the count itself.
    uint32_t count = 99;
    EXPECT_EQ(check_separators_answer(bytes_of(c.payload), c.encoding, &count), c.check);
    if (c.check == HandshakeCheck::VALID) {
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST(Handshake, CapabilitiesAnswers) {
  EXPECT_EQ(capabilities_answer(CAPABILITY_SECURE_ONLY), std::string("\0\0\x01", 3));
  struct Case {
    std::string payload;
    HandshakeCheck check;
  } cases[] = {
      {std::string("\0\0\x01", 3), HandshakeCheck::VALID},
      {std::string("\0", 1), HandshakeCheck::TOO_SHORT},
      {std::string("\x01\0", 2), HandshakeCheck::TOO_SHORT},
      {std::string("\x01\0\0", 3), HandshakeCheck::WRONG_TYPE},
      {std::string("\x01\0\0\0", 4), HandshakeCheck::WRONG_TYPE},
      {std::string("\0\0\0\0", 4), HandshakeCheck::TOO_LONG},
  };
  for (const Case& c : cases) {
    uint8_t flags = 0xFF;
    EXPECT_EQ(check_capabilities_answer(bytes_of(c.payload), &flags), c.check);
    if (c.check == HandshakeCheck::VALID) {
      EXPECT_EQ(flags, c.payload[2]);
    }
  }
}

TEST(Handshake, VersionAnswers) {
  const std::string written = version_answer({1, 2, 3, 0x01020304});
  // Three u16 fields and then the u32 0x01020304 stored low byte first as 04 03 02 01, 10 bytes in
  // all.
  EXPECT_EQ(written, std::string("\x01\0\x02\0\x03\0\x04\x03\x02\x01", 10));
  PeerVersion version;
  ASSERT_EQ(read_version_answer(bytes_of(written), &version), HandshakeCheck::VALID);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 2);
  EXPECT_EQ(version.build, 3);
  EXPECT_EQ(version.patch, 0x01020304u);
  // Zero-filled payloads one byte short and one byte long are both CORRUPT, since only exactly 10
  // bytes pass.
  for (size_t size : {9, 11}) {
    EXPECT_EQ(read_version_answer(bytes_of(std::string(size, '\0')), &version),
              HandshakeCheck::CORRUPT);
  }
}

}  // namespace
}  // namespace quorl
