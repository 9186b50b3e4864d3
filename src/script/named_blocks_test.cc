#include "script/named_blocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorl {
namespace {

// A record of either test kind: its name lives in the record, and the destructor counts its
// calls instead of freeing anything, so every record can be checked afterwards.
struct TestRecord {
  BlockRecord record;
  std::string name;
  int destroyed = 0;
  uint32_t destroyed_as = UINT32_MAX;
};

const char* test_name(const BlockRecord* record) {
  return reinterpret_cast<const TestRecord*>(record)->name.c_str();
}

void destroy_as_first(BlockRecord* record) {
  auto* test = reinterpret_cast<TestRecord*>(record);
  ++test->destroyed;
  test->destroyed_as = 0;
}

void destroy_as_second(BlockRecord* record) {
  auto* test = reinterpret_cast<TestRecord*>(record);
  ++test->destroyed;
  test->destroyed_as = 1;
}

const NamedBlockKind FIRST_KIND = {test_name, destroy_as_first};
const NamedBlockKind SECOND_KIND = {test_name, destroy_as_second};
const NamedBlockKind* const TEST_KINDS[] = {&FIRST_KIND, &SECOND_KIND};

// An index with records that outlive it; records are made in order and numbered from 0.
struct Index {
  NamedBlocks blocks;
  std::vector<TestRecord> records;
  explicit Index(size_t most = 100) {
    named_blocks_init(&blocks, TEST_KINDS);
    records.reserve(most);
  }
  ~Index() { named_blocks_destroy(&blocks); }

  TestRecord* make(const std::string& name) {
    TestRecord& made = records.emplace_back();
    made.record.kind = static_cast<uint32_t>((records.size() - 1) % 2);
    made.name = name;
    return &made;
  }
  // The number of the record `record` points at, or -1 for null.
  int number(const BlockRecord* record) const {
    if (record == nullptr) return -1;
    return static_cast<int>(reinterpret_cast<const TestRecord*>(record) - records.data());
  }
  // The numbers of the live records in walking order.
  std::vector<int> walk() const {
    std::vector<int> out;
    for (const BlockRecord* record : named_blocks_records(&blocks)) {
      if (record != nullptr) out.push_back(number(record));
    }
    return out;
  }
};

enum class Op { INSERT, FIND, REMOVE };

// One step: an insertion makes a new record named `name` and expects the number of the record
// that refuses it (-1: added); a look-up or removal expects the number found (-1: none).
struct IndexStep {
  Op op;
  const char* name;
  int expected;
};

TEST(NamedBlocks, InsertFindRemoveAndWalk) {
  const IndexStep steps[] = {
      {Op::FIND, "a", -1},                            // an empty index holds nothing
      {Op::REMOVE, "a", -1},  {Op::INSERT, "a", -1},  // record 0
      {Op::INSERT, "b", -1},                          // record 1
      {Op::INSERT, "a", 0},                           // record 2, refused: "a" is record 0
      {Op::INSERT, "A", -1},                          // record 3: names are compared byte for byte
      {Op::INSERT, "a ", -1},                         // record 4
      {Op::FIND, "a", 0},     {Op::FIND, "b", 1},    {Op::FIND, "A", 3}, {Op::FIND, "", -1},
      {Op::REMOVE, "b", 1},   {Op::FIND, "b", -1},  // a removed name is not found
      {Op::REMOVE, "b", -1},                        // nor removed twice
      {Op::FIND, "a ", 4},    // names probed past the removed slot are still found
      {Op::INSERT, "c", -1},  // record 5
      {Op::INSERT, "A", 3},   // record 6, refused
      {Op::REMOVE, "a", 0},   {Op::INSERT, "b", -1},  // record 7: a removed name may be given again
      {Op::FIND, "b", 7},
  };
  Index index;
  for (const IndexStep& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.op) {
      case Op::INSERT: {
        BlockRecord* existing = reinterpret_cast<BlockRecord*>(1);
        ASSERT_TRUE(
            named_blocks_insert_new(&index.blocks, &index.make(step.name)->record, &existing));
        EXPECT_EQ(index.number(existing), step.expected);
        break;
      }
      case Op::FIND:
        EXPECT_EQ(index.number(named_blocks_find(&index.blocks, step.name)), step.expected);
        break;
      case Op::REMOVE:
        EXPECT_EQ(index.number(named_blocks_remove(&index.blocks, step.name)), step.expected);
        break;
    }
  }
  // The walk gives the live records in the order they were added; refused ones never joined.
  EXPECT_EQ(index.walk(), (std::vector<int>{3, 4, 5, 7}));
}

// A list of names followed with a guess of the next record: in the order the records were
// added, out of it, over a removed record, past the last, and a name not there; each finds what
// a plain look-up finds and guesses the record after it next.
TEST(NamedBlocks, FindNextFollowsTheOrderOfAddition) {
  struct Step {
    const char* name;
    int expected;   // the record found, -1: none
    uint32_t next;  // the guess afterwards
  };
  const Step steps[] = {
      {"a", 0, 1},  {"b", 1, 2},  {"d", 3, 4},  // "c" is skipped
      {"e", 4, 5},  {"a", 0, 1},                // past the last, then back to the first
      {"c", -1, 1},                             // removed: not found, the guess stays
      {"b", 1, 2},  {"c", -1, 2},               // the guess names the removed record
      {"x", -1, 2}, {"d", 3, 4},
  };
  Index index;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    BlockRecord* existing = nullptr;
    ASSERT_TRUE(named_blocks_insert_new(&index.blocks, &index.make(name)->record, &existing));
  }
  ASSERT_EQ(index.number(named_blocks_remove(&index.blocks, "c")), 2);
  uint32_t next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(index.number(named_blocks_find_next(&index.blocks, step.name, &next)), step.expected);
    EXPECT_EQ(next, step.next);
  }
}

// Many names that differ in a digit or two, as generated scripts name their jobs: the table
// doubles many times, stays at most half full, and finds every name after each growth.
TEST(NamedBlocks, GrowsAcrossDoublingsWithSimilarNames) {
  constexpr int COUNT = 20000;
  Index index(COUNT + 10);
  char name[32];
  uint32_t sizes_seen = 0;
  uint32_t last_size = 0;
  for (int i = 0; i < COUNT; ++i) {
    std::snprintf(name, sizeof name, "job_%06d", i);
    BlockRecord* existing = nullptr;
    ASSERT_TRUE(named_blocks_insert_new(&index.blocks, &index.make(name)->record, &existing));
    ASSERT_EQ(existing, nullptr) << name;
    ASSERT_LE(index.blocks.used_slots * 2, index.blocks.slot_count);
    if (index.blocks.slot_count != last_size) {
      last_size = index.blocks.slot_count;
      ++sizes_seen;
      ASSERT_EQ(last_size & (last_size - 1), 0u);
      // Every name added so far is found in the new table.
      for (int j = 0; j <= i; ++j) {
        std::snprintf(name, sizeof name, "job_%06d", j);
        ASSERT_EQ(index.number(named_blocks_find(&index.blocks, name)), j) << name;
      }
    }
  }
  EXPECT_GE(sizes_seen, 10u);
  // Every third taken out; the rest are found past them, and the removed ones are not.
  for (int i = 0; i < COUNT; i += 3) {
    std::snprintf(name, sizeof name, "job_%06d", i);
    ASSERT_EQ(index.number(named_blocks_remove(&index.blocks, name)), i);
  }
  std::vector<int> live;
  for (int i = 0; i < COUNT; ++i) {
    std::snprintf(name, sizeof name, "job_%06d", i);
    const int expected = i % 3 == 0 ? -1 : i;
    ASSERT_EQ(index.number(named_blocks_find(&index.blocks, name)), expected) << name;
    if (expected >= 0) live.push_back(i);
  }
  EXPECT_EQ(index.walk(), live);
  // A duplicate of a live name is still refused with that record.
  BlockRecord* existing = nullptr;
  ASSERT_TRUE(named_blocks_insert_new(&index.blocks, &index.make("job_000001")->record, &existing));
  EXPECT_EQ(index.number(existing), 1);
}

// A record taken out by its own name right after it was looked up (as a job is when it is
// scheduled), or after other look-ups, insertions that grow the table or a removal between.
TEST(NamedBlocks, RemovalByTheRecordsOwnNameAfterALookUp) {
  struct Row {
    const char* what;
    int looked_up;  // record looked up before, -1 for none
    int added_between;  // new records inserted between the look-up and the removal
    int removed;
  };
  const Row rows[] = {
      {"the record just found", 2, 0, 2},
      {"another record than the one found", 1, 0, 3},
      {"after nothing was looked up", -1, 0, 2},
      {"after the table grew", 2, 100, 2},
      {"another record after the table grew", 0, 100, 3},
  };
  for (const Row& row : rows) {
    Index index(200);
    for (const char* name : {"a", "b", "c", "d"}) {
      BlockRecord* existing = nullptr;
      ASSERT_TRUE(named_blocks_insert_new(&index.blocks, &index.make(name)->record, &existing));
    }
    if (row.looked_up >= 0) {
      ASSERT_EQ(index.number(named_blocks_find(&index.blocks, index.records[row.looked_up].name.c_str())),
                row.looked_up);
    }
    for (int i = 0; i < row.added_between; ++i) {
      BlockRecord* existing = nullptr;
      ASSERT_TRUE(named_blocks_insert_new(&index.blocks, &index.make("n" + std::to_string(i))->record,
                                          &existing));
    }
    const std::string copy = index.records[row.removed].name;
    EXPECT_EQ(index.number(named_blocks_remove(&index.blocks, index.records[row.removed].name.c_str())),
              row.removed) << row.what;
    EXPECT_EQ(named_blocks_find(&index.blocks, copy.c_str()), nullptr) << row.what;
    EXPECT_EQ(named_blocks_remove(&index.blocks, copy.c_str()), nullptr) << row.what;
    for (int other = 0; other < 4; ++other) {
      if (other == row.removed) continue;
      EXPECT_EQ(index.number(named_blocks_find(&index.blocks, index.records[other].name.c_str())), other)
          << row.what;
    }
  }
}

// Destroying the index calls the destructor of each live record's kind once, and of none of the
// records removed or refused; destroying it again calls nothing.
TEST(NamedBlocks, DestroyCallsEachLiveRecordsDestructorOnce) {
  Index index;
  const char* names[] = {"one", "two", "three", "two", "four", "five"};
  for (const char* name : names) {
    BlockRecord* existing = nullptr;
    ASSERT_TRUE(named_blocks_insert_new(&index.blocks, &index.make(name)->record, &existing));
  }
  ASSERT_EQ(index.number(named_blocks_remove(&index.blocks, "four")), 4);
  named_blocks_destroy(&index.blocks);
  named_blocks_destroy(&index.blocks);
  const int expected_calls[] = {1, 1, 1, 0, 0, 1};  // record 3 refused, record 4 removed
  for (size_t i = 0; i < index.records.size(); ++i) {
    SCOPED_TRACE(index.records[i].name);
    EXPECT_EQ(index.records[i].destroyed, expected_calls[i]);
    if (expected_calls[i] != 0) {
      EXPECT_EQ(index.records[i].destroyed_as, i % 2);
    }
  }
  // The destroyed index is empty and usable again.
  EXPECT_EQ(named_blocks_find(&index.blocks, "one"), nullptr);
  EXPECT_TRUE(index.walk().empty());
}

}  // namespace
}  // namespace quorl
