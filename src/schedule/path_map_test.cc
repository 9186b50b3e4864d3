/*
 * Drives PathMap through scripted steps and bulk loads, checking lookups, removals and the
 * insertion-order walk. Each inserted list comes from new_list and is freed by the map's clear()
 * when the map goes out of scope. Lists handed back by remove are freed here with free().
 */
#include "schedule/path_map.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace quorl {
namespace {

enum class Step { INSERT, FIND, REMOVE };

PathRefList* new_list() { return path_ref_list_new(PathRef{nullptr, 0}); }

// Rows run in order against one map, so each outcome depends on the rows before it. "b" is removed
// and then stored again to show that a second insert adds a new entry rather than reviving the
// removed one.
TEST(PathMap, StepsAndTheirOutcomes) {
  struct Row {
    Step step;
    const char* key;
    bool present;  // FIND: found; REMOVE: a list came back
  } rows[] = {
      {Step::FIND, "a", false},       // nothing stored yet
      {Step::INSERT, "a", true},      {Step::INSERT, "b", true},   {Step::INSERT, "c", true},
      {Step::FIND, "b", true},        {Step::FIND, "d", false},    {Step::FIND, "", false},
      {Step::REMOVE, "b", true},      {Step::FIND, "b", false},    {Step::REMOVE, "b", false},
      {Step::FIND, "c", true},        // found past the removed entry
      {Step::INSERT, "b", true},      {Step::FIND, "b", true},     // stored again, as a new entry
      {Step::REMOVE, "zz", false},    {Step::INSERT, "", true},    {Step::FIND, "", true},
  };
  PathMap map;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " step " + std::to_string(static_cast<int>(row.step)));
    switch (row.step) {
      case Step::INSERT: {
        PathRefList* list = new_list();
        ASSERT_TRUE(map.insert(row.key, list));
        ASSERT_NE(map.find(row.key), nullptr);
        EXPECT_EQ(map.find(row.key)->list, list);
        break;
      }
      case Step::FIND:
        EXPECT_EQ(map.find(row.key) != nullptr, row.present);
        break;
      case Step::REMOVE: {
        PathRefList* list = map.remove(row.key);
        EXPECT_EQ(list != nullptr, row.present);
        std::free(list);
        break;
      }
    }
  }
  // Insertion order, removed entries left in place without a list.
  std::vector<std::string> walked;
  for (const PathMap::Entry& entry : map.entries()) walked.push_back(std::string(entry.key) + (entry.list ? "" : "-"));
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b-", "c", "b", ""}));
}

TEST(PathMap, ManyKeysSurviveGrowthAndRemovals) {
  struct Row {
    int count;
    int removed_every;  // 0: none
  } rows[] = {{1, 0}, {64, 0}, {65, 2}, {10000, 3}, {10000, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.count) + " keys");
    std::vector<std::string> keys;
    for (int i = 0; i < row.count; ++i) keys.push_back("src/dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".c");
    PathMap map;
    for (const std::string& key : keys) ASSERT_TRUE(map.insert(key.c_str(), new_list()));
    for (int i = 0; row.removed_every != 0 && i < row.count; i += row.removed_every) {
      PathRefList* list = map.remove(keys[i]);
      EXPECT_NE(list, nullptr);
      std::free(list);
    }
    for (int i = 0; i < row.count; ++i) {
      const bool removed = row.removed_every != 0 && i % row.removed_every == 0;
      PathMap::Entry* entry = map.find(keys[i]);
      ASSERT_EQ(entry == nullptr, removed) << keys[i];
      if (entry != nullptr) {
        // The map keeps the key pointer as given, so the stored pointer itself must match, not
        // just the text.
        EXPECT_EQ(entry->key, keys[i].c_str());
      }
    }
    // Removal leaves entries in place, so the walk still has one entry per inserted key, in
    // insertion order.
    ASSERT_EQ(map.entries().size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(map.entries()[i].key, keys[i].c_str());
  }
}

}  // namespace
}  // namespace quorl
