/*
 * Checks the compile-time keyword tries and match_keywords against a shared test table. Each
 * handler records its name and the keyword position it saw, so each row compares which handler ran
 * and where.
 */
#include "script/keyword_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "script/tokenizer.h"

namespace quorl {
namespace {

// Written by whichever handler runs; match clears it before each call.
std::string outcome;

// Each name gives a distinct handler function, so one table can hold several without a
// hand-written function for each.
template <const char* NAME>
bool record(Tokenizer* t) {
  outcome = std::string(NAME) + "@" + std::to_string(t->keyword_position);
  return true;
}

constexpr char JOB[] = "job";
constexpr char FILE_LIST[] = "file list";
constexpr char LIST[] = "list";
constexpr char LIST_BLANK[] = "list blank";
constexpr char AB[] = "ab";
constexpr char ABC[] = "abc";
constexpr char FALLBACK[] = "fallback";

constexpr std::array ENTRIES{
    KeywordEntry{"job ", record<JOB>},
    KeywordEntry{"file list ", record<FILE_LIST>},
    KeywordEntry{"list", record<LIST>},
    KeywordEntry{"list ", record<LIST_BLANK>},
    KeywordEntry{"ab", record<AB>},
    KeywordEntry{"abc", record<ABC>},
};
constexpr std::array<KeywordEntry, 0> NO_ENTRIES{};

std::string match(const KeywordTransition* table, const std::string& line) {
  Tokenizer* t = new Tokenizer{};
  std::string buffer = line;
  t->line = buffer.data();
  t->line_length = static_cast<uint32_t>(buffer.size());
  // A distinct line number, so the check below shows that match_keywords copies it into
  // statement_line.
  t->line_number = 7;
  outcome.clear();
  EXPECT_TRUE(match_keywords(t, table, record<FALLBACK>));
  EXPECT_EQ(t->statement_line, 7u);
  delete t;
  return outcome;
}

TEST(KeywordTable, Matching) {
  struct Row {
    std::string line;
    std::string expected;
  };
  // In "file   list  x" the blank runs at 4 to 6 and at 11 to 12 each match one keyword blank, so
  // the handler sees 12.
  const Row rows[] = {
      {"job main", "job@3"},
      {"job   main", "job@5"},           // a blank run matches the keyword's blank
      {"job  ", "job@4"},
      {"file   list  x", "file list@12"},
      {"jobmain", "fallback@3"},         // no match: the fallback sees where matching stopped
      {"jo", "fallback@1"},              // the line ends inside a keyword
      {"job", "fallback@2"},
      {"list", "list@3"},                // a handler ends the match though "list " goes on
      {"list x", "list@3"},
      {"abc", "ab@1"},
      {"ab", "ab@1"},
      {"a", "fallback@0"},
      {"xyz", "fallback@0"},
      {"", "fallback@0"},
      {"Job x", "fallback@0"},           // bytes match exactly, case included
  };
  for (const Row& row : rows) {
    EXPECT_EQ(match(KEYWORD_TABLE<ENTRIES>.data(), row.line), row.expected) << row.line;
  }
}

TEST(KeywordTable, EmptyTableCallsTheFallback) {
  EXPECT_EQ(match(KEYWORD_TABLE<NO_ENTRIES>.data(), "job x"), "fallback@0");
}

// Matching starts at index 9, past "include" and its two blanks, so the blank that ends "job "
// sits at 12.
TEST(KeywordTable, StartsMatchingAtTheKeywordPosition) {
  Tokenizer* t = new Tokenizer{};
  std::string buffer = "include  job x";
  t->line = buffer.data();
  t->line_length = static_cast<uint32_t>(buffer.size());
  t->keyword_position = 9;
  EXPECT_TRUE(match_keywords(t, KEYWORD_TABLE<ENTRIES>.data(), record<FALLBACK>));
  EXPECT_EQ(outcome, "job@12");
  delete t;
}

TEST(KeywordTable, ListsKeepTheStoredOrder) {
  const auto& table = KEYWORD_TABLE<ENTRIES>;
  // The root list holds j, f, l and a in the order the keywords first introduce them, ended by 0.
  const char root[] = {'j', 'f', 'l', 'a', 0};
  for (size_t i = 0; i < sizeof root; ++i) EXPECT_EQ(table[i].byte, root[i]) << i;
  // "l" -> "i" -> "s" -> "t": a handler and a child list on the same transition.
  const KeywordTransition* node = &table[2];
  // From the "l" at index 2, follow the children through i, s and t; the "t" carries the "list"
  // handler and still leads on to the " " of "list ".
  for (char c : std::string("ist")) {
    node = &table[node->children];
    EXPECT_EQ(node->byte, c);
  }
  EXPECT_NE(node->handler, nullptr);
  EXPECT_EQ(table[node->children].byte, ' ');
}

}  // namespace
}  // namespace quorl
