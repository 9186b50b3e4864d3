#include "display/escape_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl {
namespace {

// Renders what the filter reports: "<>" for a control sequence, the bytes otherwise.
struct Rendering {
  std::string text;
};

void on_sequence(void* context) { static_cast<Rendering*>(context)->text += "<>"; }
void on_line_end(void* context) { static_cast<Rendering*>(context)->text += "\n"; }
void on_character(void* context, unsigned char byte) {
  static_cast<Rendering*>(context)->text += static_cast<char>(byte);
}

std::string filter(const std::vector<std::string>& chunks) {
  Rendering rendering;
  EscapeFilter state;
  escape_filter_init(&state, {on_sequence, on_line_end, on_character}, &rendering);
  for (const std::string& chunk : chunks) {
    escape_filter_feed(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                       chunk.size());
  }
  return rendering.text;
}

TEST(EscapeFilterTest, RemovesKnownSequencesAndKeepsText) {
  const struct {
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {{"\x1b[0mtext"}, "<>text"},
      {{"\x1b[mA"}, "<>A"},
      {{"\x1bXy"}, "\x1by"},  // unknown: the escape shows, the byte after it goes
      {{"a\x1b", "[12;40Hb"}, "a<>b"},  // escape as the last byte of a chunk
      {{"\x1b[12", ";4", "0H"}, "<>"},
      {{"\x1b[?2h."}, "\x1b."},  // the one private mode that is not known
      {{"\x1b[?2l", "\x1b[?9h"}, "<><>"},
      {{"\x1b[?1;2c"}, "<>"},
      {{"\x1b" "7x\x1b" "8"}, "<>x<>"},
      {{"\x1b" "5n\x1b" "6n"}, "<><>"},
      {{"\x1b" "12;40R"}, "<>"},
      {{"\x1bOP\x1bOy"}, "<><>"},
      {{"\x1b(B\x1b)0\x1b#8"}, "<><><>"},
      {{"\x1b/Z\x1b=\x1b>"}, "<><><>"},
      {{"\x1b[31;1m!"}, "\x1b!"},  // two numbers before m is not a known form
      {{"\x1b[K\x1b[2J\x1b[;H\x1b[H"}, "<><><><>"},
      {{"one\r\ntwo\n"}, "one\r\ntwo\n"},
      {{"\x1b\n"}, "\x1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter(c.chunks), c.expected) << testing::PrintToString(c.chunks);
  }
}

}  // namespace
}  // namespace quorl
