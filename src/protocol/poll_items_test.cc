// Poll answers read item by item with every bound checked.
#include "protocol/poll_items.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorl {
namespace {

// Builds an eight-byte elapsed time whose first byte is the given one and the rest zero, so
// elapsed(9) reads back as 9, as the expected items show.
std::vector<uint8_t> elapsed(uint8_t low) { return {low, 0, 0, 0, 0, 0, 0, 0}; }

// Concatenates the byte pieces in order into one payload.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PollItems, ItemsAndBounds) {
  struct Row {
    std::vector<uint8_t> payload;
    bool valid;
    std::vector<PollItem> items;
  };
  // Each row is a payload, whether it parses and, if it does, its items. For example, {1, 1, 0, 0}
  // after item 4 is the exit value 257 (1 + 1 × 256), and {12, 255} fails on the invalid byte 255
  // after a good idle item.
  const std::vector<Row> rows = {
      {{}, true, {}},
      {{12}, true, {PollItem{12, 0, 0, 0, ""}}},
      {join({{0, 5}, elapsed(9), {2, 0, 'h', 'i'}}), true, {PollItem{0, 5, 9, 0, "hi"}}},
      {join({{3, 5}, elapsed(1), {0, 0}}), true, {PollItem{3, 5, 1, 0, ""}}},
      {join({{4, 5}, elapsed(2), {1, 1, 0, 0}, {12}}),
       true,
       {PollItem{4, 5, 2, 257, ""}, PollItem{12, 0, 0, 0, ""}}},
      // Items 9 to 11: the text length comes before the elapsed time; no terminator.
      {join({{9, 5, 2}, elapsed(3), {7, 0, 0, 0, 'n', 'o'}}), true, {PollItem{9, 5, 3, 7, "no"}}},
      {join({{13, 5}, elapsed(4)}), true, {PollItem{13, 5, 4, 0, ""}}},
      {{16, 200, 17, 1}, true, {PollItem{16, 0, 0, 200, ""}, PollItem{17, 0, 0, 1, ""}}},
      // Cut short at every kind of field, and invalid item bytes.
      {join({{0, 5}, elapsed(9), {3, 0, 'h', 'i'}}), false, {}},
      {join({{0, 5}, elapsed(9), {2}}), false, {}},
      {join({{4, 5}, elapsed(2), {1, 1, 0}}), false, {}},
      {join({{9, 5, 3}, elapsed(3), {7, 0, 0, 0, 'n', 'o'}}), false, {}},
      {{13, 5, 0}, false, {}},
      {{16}, false, {}},
      {{15}, false, {}},
      {{18}, false, {}},
      {{12, 255}, false, {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<PollItem> items;
    EXPECT_EQ(parse_poll_items(rows[i].payload, &items), rows[i].valid) << "row " << i;
    // Items are compared only for valid rows, because a failed parse may leave the items read
    // before the failing one.
    if (rows[i].valid) {
      EXPECT_EQ(items, rows[i].items) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace quorl
