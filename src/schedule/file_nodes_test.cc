/*
 * Tests FileNodes over kept texts. A table of add and find steps checks node numbers, unset maker
 * and reader slots, misses for texts with no node, and that numbering follows insertion order. A
 * second test stores up to ten thousand keys and checks that each is still found and reads back
 * unchanged.
 */
#include "schedule/file_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorl {
namespace {

// add and find work on kept texts and their tags, so every key is kept first.
FileTextId keep(std::string_view key) {
  return file_text_keep(key.data(), static_cast<uint32_t>(key.size()));
}

enum class Step { ADD, FIND };

// A text never kept makes file_text_find return 0, so the result is NO_NODE, as for "d".
uint32_t find(const FileNodes& nodes, const char* key) {
  return nodes.find_text(key);
}

TEST(FileNodes, StepsAndTheirOutcomes) {
  struct Row {
    Step step;
    const char* key;
    uint32_t number;  // FIND: the node found (NO_NODE: none); ADD: the node made
  } rows[] = {
      {Step::FIND, "a", NO_NODE},  // nothing stored yet
      {Step::ADD, "a", 0},         {Step::ADD, "b", 1},       {Step::ADD, "c", 2},
      {Step::FIND, "b", 1},        {Step::FIND, "d", NO_NODE}, {Step::FIND, "", NO_NODE},
      {Step::FIND, "c", 2},        {Step::ADD, "", 3},        {Step::FIND, "", 3},
      {Step::FIND, "a", 0},
  };
  // One table for every row, because each find depends on what earlier rows added.
  FileNodes nodes;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " step " + std::to_string(static_cast<int>(row.step)));
    if (row.step == Step::ADD) {
      uint32_t number = NO_NODE;
      ASSERT_TRUE(nodes.add(keep(row.key), NODE_UNPRODUCED, &number));
      EXPECT_EQ(number, row.number);
      EXPECT_EQ(nodes[number].maker, NO_SLOT);
      EXPECT_EQ(nodes[number].first_reader, NO_SLOT);
    } else {
      EXPECT_EQ(find(nodes, row.key), row.number);
    }
  }
  // Nodes stay in the order they were added.
  std::vector<std::string> walked;
  for (uint32_t n = 0; n < nodes.size(); ++n) walked.push_back(nodes[n].key());
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c", ""}));
}

TEST(FileNodes, ManyKeysSurviveGrowth) {
  for (const int count : {1, 64, 65, 10000}) {
    SCOPED_TRACE(std::to_string(count) + " keys");
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back("src/dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".c");
    FileNodes nodes;
    for (const std::string& key : keys) {
      uint32_t number = NO_NODE;
      ASSERT_TRUE(nodes.add(keep(key), NODE_PRODUCED, &number));
    }
    ASSERT_EQ(nodes.size(), keys.size());
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(find(nodes, keys[i].c_str()), static_cast<uint32_t>(i)) << keys[i];
      EXPECT_STREQ(nodes[i].key(), keys[i].c_str());
    }
    // Built like the stored keys but never kept, so it must miss.
    EXPECT_EQ(find(nodes, "src/dir0/file.c"), NO_NODE);
  }
}

}  // namespace
}  // namespace quorl
