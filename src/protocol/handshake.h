// The answers that open a connection: the greeting's answer, then the four handshake answers
// (the peer's text encoding and system, its path separators, its capabilities, its version).
// quorld writes them; quorl, and quorld greeting an agent, read them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/encoding.h"

namespace quorl {

/// The greeting's answers: a place is granted; the peer is busy (greet again later); the peer
/// refuses, the rest of the payload saying why.
constexpr std::string_view GREETING_ACCEPT = "accept";
constexpr std::string_view GREETING_RECALCULATE = "recalculate";
constexpr std::string_view GREETING_REJECT = "reject\n";

enum class GreetingAnswer : uint8_t { ACCEPT, RECALCULATE, REJECT, UNEXPECTED };

/// What the greeting's answer `payload` says; for REJECT, `*reason` is the text after
/// GREETING_REJECT.
GreetingAnswer read_greeting_answer(std::span<const uint8_t> payload, std::string_view* reason);

/// Texts of an encoding answer: the text encoding ("UTF-8" or "UTF-16LE"), the system's name,
/// release and machine, and the program's name and release.
constexpr size_t ENCODING_TEXT_COUNT = 5;
/// The longest encoding answer a client takes.
constexpr uint32_t MAX_ENCODING_ANSWER = 127;
/// The longest separators answer a client takes: its separators area.
constexpr uint32_t MAX_SEPARATORS_ANSWER = 8;
/// The type byte of a capabilities answer, and its length.
constexpr uint8_t CAPABILITIES_TYPE = 0;
constexpr uint32_t CAPABILITIES_ANSWER_SIZE = 3;
/// Bit 0 of the capabilities flags: the peer accepts secure connections only.
constexpr uint8_t CAPABILITY_SECURE_ONLY = 0x01;
/// Length of a version answer.
constexpr uint32_t VERSION_ANSWER_SIZE = 10;

/// The peer's release, as the version answer gives it.
struct PeerVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint32_t patch = 0;
};

/// The encoding answer: each of `texts` followed by a 0 byte.
std::string encoding_answer(const std::array<std::string, ENCODING_TEXT_COUNT>& texts);
/// The separators answer: each of `separators` (UTF-8) as a text of `encoding` and its terminator.
std::string separators_answer(std::span<const std::string_view> separators, TextEncoding encoding);
/// The capabilities answer: the type, a byte not interpreted, the flags.
std::string capabilities_answer(uint8_t flags);
/// The version answer.
std::string version_answer(const PeerVersion& version);

/// How a handshake answer measures up, in the order a client checks.
enum class HandshakeCheck : uint8_t {
  VALID,
  TOO_SHORT,
  WRONG_TYPE,
  TOO_LONG,
  CORRUPT,
};

/// An encoding answer: at most MAX_ENCODING_ANSWER bytes (else TOO_LONG) holding exactly five
/// non-empty texts, each ended by a 0 byte, and nothing after them (else CORRUPT).
HandshakeCheck check_encoding_answer(std::span<const uint8_t> payload);
/// A separators answer: at most MAX_SEPARATORS_ANSWER bytes (else TOO_LONG) of texts of
/// `encoding`, each ended by its terminator, filling the payload (else CORRUPT). `*count` is
/// the number of terminators.
HandshakeCheck check_separators_answer(std::span<const uint8_t> payload, TextEncoding encoding,
                                       uint32_t* count);
/// A capabilities answer: shorter than CAPABILITIES_ANSWER_SIZE is TOO_SHORT, a type other than
/// CAPABILITIES_TYPE WRONG_TYPE, longer TOO_LONG. `*flags` is its flags byte when VALID.
HandshakeCheck check_capabilities_answer(std::span<const uint8_t> payload, uint8_t* flags);
/// A version answer: exactly VERSION_ANSWER_SIZE bytes, else CORRUPT.
HandshakeCheck read_version_answer(std::span<const uint8_t> payload, PeerVersion* version);

}  // namespace quorl
