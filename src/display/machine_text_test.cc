#include "display/machine_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

TEST(MachineText, ControlsAreShownHarmlessly) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"busy, try later", "busy, try later"},
      {"\x1b[2J\x1b[31mred\x1b[0m", "red"},  // known sequences go
      {"a\x1b]0;title\x07"
       "b",
       "a?0;title?b"},  // an unknown one: its escape shows as ?
      {"two\nlines\r\tend", "two lines  end"},
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       "nul?bell?del?"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"c1 \xc2\x9b"
       "2J",
       "c1 ?2J"},  // U+009B, CSI to some terminals
      {"raw \x9b"
       "2J \xff \xc3",
       "raw ?2J ? ?"},  // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(printable_machine_text(c.text), c.expected) << c.text;
}

TEST(MachineText, LongTextsAreCutBetweenCharacters) {
  const struct {
    std::string text;
    size_t length;
    bool cut;
  } cases[] = {
      {std::string(MACHINE_TEXT_LIMIT, 'x'), MACHINE_TEXT_LIMIT, false},
      {std::string(60000, 'x'), MACHINE_TEXT_LIMIT, true},
      // A two-byte character would straddle the cut: it goes whole.
      {[] {
         std::string e;
         for (int i = 0; i < 1000; ++i) e += "\xc3\xa9";
         return e;
       }(),
       MACHINE_TEXT_LIMIT - 1, true},
  };
  for (const auto& c : cases) {
    const std::string shown = printable_machine_text(c.text);
    EXPECT_EQ(shown.size(), c.length);
    EXPECT_EQ(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "...") == 0, c.cut);
    EXPECT_EQ(printable_machine_text(shown), shown);  // what is left is valid UTF-8
  }
}

}  // namespace
}  // namespace quorl
