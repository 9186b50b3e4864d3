// Keyword tries: the keywords a line may begin with, stored as byte transitions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorl {

struct Tokenizer;

/// Handles a line (or the rest of one). False stops the parse; the handler has left its text.
using KeywordHandler = bool (*)(Tokenizer* tokenizer);

/// One transition of a trie. A table is a flat array; each list of transitions ends with an
/// entry whose byte is 0, and the root list starts at index 0.
struct KeywordTransition {
  uint8_t byte;
  KeywordHandler handler;  // set where a keyword ends
  uint16_t children;       // index of the child list in the same array; 0 for none
};

/// One keyword as written in a table definition, with the handler it calls.
struct KeywordEntry {
  const char* keyword;
  KeywordHandler handler;
};

namespace keyword_trie {

constexpr size_t MAX_NODES = 512;

struct Node {
  uint8_t byte;
  KeywordHandler handler;
  uint16_t first_child;
  uint16_t next_sibling;
};

struct Trie {
  std::array<Node, MAX_NODES> nodes{};
  size_t count = 1;  // node 0 is the root
};

// Children keep the order in which the keywords introduce them, which is the stored order.
// The helpers are constexpr rather than consteval: clang does not let one immediate function
// call another with its own parameter, and KEYWORD_TABLE forces them to run at compile time.
template <size_t N>
constexpr Trie build_trie(const std::array<KeywordEntry, N>& keywords) {
  Trie trie;
  for (const KeywordEntry& entry : keywords) {
    uint16_t node = 0;
    for (const char* c = entry.keyword; *c != '\0'; ++c) {
      const auto byte = static_cast<uint8_t>(*c);
      uint16_t child = trie.nodes[node].first_child;
      uint16_t last = 0;
      while (child != 0 && trie.nodes[child].byte != byte) {
        last = child;
        child = trie.nodes[child].next_sibling;
      }
      if (child == 0) {
        child = static_cast<uint16_t>(trie.count++);
        trie.nodes[child] = {byte, nullptr, 0, 0};
        (last == 0 ? trie.nodes[node].first_child : trie.nodes[last].next_sibling) = child;
      }
      node = child;
    }
    if (trie.nodes[node].handler == nullptr) trie.nodes[node].handler = entry.handler;
  }
  return trie;
}

template <size_t N>
constexpr size_t table_size(const std::array<KeywordEntry, N>& entries) {
  Trie trie = build_trie(entries);
  size_t lists = 1;  // the root list, even when empty
  for (size_t i = 1; i < trie.count; ++i) {
    if (trie.nodes[i].first_child != 0) ++lists;
  }
  return trie.count - 1 + lists;
}

// Lays the trie out breadth first: each node's children as one list ended by a 0 entry.
template <size_t SIZE, size_t N>
constexpr std::array<KeywordTransition, SIZE> build_table(
    const std::array<KeywordEntry, N>& entries) {
  Trie trie = build_trie(entries);
  std::array<KeywordTransition, SIZE> out{};
  std::array<uint16_t, MAX_NODES> entry_of{};
  std::array<uint16_t, MAX_NODES> queue{};
  size_t head = 0;
  size_t tail = 0;
  size_t used = 0;
  queue[tail++] = 0;
  while (head < tail) {
    const uint16_t node = queue[head++];
    if (node != 0) out[entry_of[node]].children = static_cast<uint16_t>(used);
    for (uint16_t c = trie.nodes[node].first_child; c != 0; c = trie.nodes[c].next_sibling) {
      entry_of[c] = static_cast<uint16_t>(used);
      out[used++] = {trie.nodes[c].byte, trie.nodes[c].handler, 0};
      if (trie.nodes[c].first_child != 0) queue[tail++] = c;
    }
    out[used++] = {0, nullptr, 0};
  }
  return out;
}

}  // namespace keyword_trie

/// The trie of the keywords in `ENTRIES` (a constexpr array of KeywordEntry), built at compile
/// time. Use `.data()` where a table is expected.
template <const auto& ENTRIES>
inline constexpr auto KEYWORD_TABLE =
    keyword_trie::build_table<keyword_trie::table_size(ENTRIES)>(ENTRIES);

/// Matches the line from the tokenizer's keyword position against `table` and calls the
/// handler of the keyword found there, or `fallback` when none matches. A run of blanks in the
/// line matches one blank of a keyword; a keyword with a handler ends the match even where
/// longer keywords continue it. The handler sees the keyword position on the keyword's last
/// byte; the fallback sees it where matching stopped. Returns what the handler returns.
[[nodiscard]] bool match_keywords(Tokenizer* tokenizer, const KeywordTransition* table,
                                  KeywordHandler fallback);

}  // namespace quorl
