#include "runtime/string_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quorl {
namespace {

// A key starting with `tag` whose byte sum is `hash`; the rest are printable bytes.
std::string key_with_hash(uint32_t hash, char tag) {
  std::string key(1, tag);
  uint32_t rest = hash - static_cast<uint32_t>(tag);
  while (rest > 0) {
    uint32_t c = rest < 126 ? rest : 126;
    if (rest - c > 0 && rest - c < 32) c = rest - 32;
    key += static_cast<char>(c);
    rest -= c;
  }
  EXPECT_EQ(string_map_hash(key.c_str()), hash) << key;
  return key;
}

// The table position of `key`, packed or not.
int32_t slot_of(const StringMap& map, const std::string& key) {
  for (const StringMapSlot& slot : string_map_slots(&map)) {
    if (slot.value != nullptr && key == slot.key) {
      return static_cast<int32_t>(string_map_position(&map, &slot));
    }
  }
  return -1;
}

// The live keys in walking order, each with its table position.
std::vector<std::pair<std::string, uint32_t>> walk(const StringMap& map) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const StringMapSlot& slot : string_map_slots(&map)) {
    if (slot.value != nullptr) out.emplace_back(slot.key, string_map_position(&map, &slot));
  }
  return out;
}

struct Map {
  StringMap map;
  std::vector<std::string> keys;  // keeps the key texts alive
  Map() {
    EXPECT_TRUE(string_map_init(&map));
    keys.reserve(1000);
  }
  ~Map() { string_map_destroy(&map); }
  void insert(const std::string& key) {
    keys.push_back(key);
    ASSERT_TRUE(string_map_insert(&map, keys.back().c_str(), &keys.back(), nullptr));
  }
};

TEST(StringMap, HashIsTheSignedByteSum) {
  EXPECT_EQ(string_map_hash(""), 0u);
  EXPECT_EQ(string_map_hash("ab"), 195u);
  EXPECT_EQ(string_map_hash("ab"), string_map_hash("ba"));
  EXPECT_EQ(string_map_hash("\xFF"), 0xFFFFFFFFu);
  EXPECT_EQ(string_map_hash("\xC3\xA9"), static_cast<uint32_t>(-61 - 87));
}

TEST(StringMap, EqualHashesProbeForward) {
  Map m;
  m.insert("ab");
  m.insert("ba");
  EXPECT_EQ(slot_of(m.map, "ab"), 195 % 128);
  EXPECT_EQ(slot_of(m.map, "ba"), 195 % 128 + 1);
  EXPECT_EQ(*static_cast<std::string*>(string_map_find(&m.map, "ab")), "ab");
  EXPECT_EQ(*static_cast<std::string*>(string_map_find(&m.map, "ba")), "ba");
  EXPECT_EQ(string_map_find(&m.map, "aa"), nullptr);
}

TEST(StringMap, RemovedSlotIsWalkedPastAndReused) {
  Map m;
  m.insert("ab");
  m.insert("ba");
  const char* stored = string_map_remove(&m.map, "ab");
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "ab");
  EXPECT_EQ(string_map_find(&m.map, "ab"), nullptr);
  EXPECT_NE(string_map_find(&m.map, "ba"), nullptr);  // found past the removed slot
  EXPECT_EQ(string_map_remove(&m.map, "ab"), nullptr);
  m.insert("ab");
  EXPECT_EQ(slot_of(m.map, "ab"), 195 % 128);
}

TEST(StringMap, WrapsAtTheEnd) {
  Map m;
  std::string a = "?@", b = "@?";  // both sum to 127
  m.insert(a);
  m.insert(b);
  EXPECT_EQ(slot_of(m.map, a), 127);
  EXPECT_EQ(slot_of(m.map, b), 0);
  EXPECT_NE(string_map_find(&m.map, b.c_str()), nullptr);
}

TEST(StringMap, DoublesBeforePassingAFourthForeignSlot) {
  Map m;
  // Five keys with the same home slot 65 but hashes that differ above bit 7.
  std::vector<std::string> keys;
  for (uint32_t k = 0; k < 5; ++k) keys.push_back(key_with_hash(65 + 128 * k, 'A'));
  for (uint32_t k = 0; k < 4; ++k) m.insert(keys[k]);
  EXPECT_EQ(m.map.table_size, 128u);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(slot_of(m.map, keys[k]), static_cast<int32_t>(65 + k));
  // The fifth would pass four foreign slots: the table doubles, and the keys move to their
  // homes under 256 slots (65 or 193), in the order the old table held them.
  m.insert(keys[4]);
  EXPECT_EQ(m.map.table_size, 256u);
  EXPECT_EQ(m.map.slot_count, 256u);
  const int32_t expected[] = {65, 193, 66, 194, 67};
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_EQ(slot_of(m.map, keys[k]), expected[k]) << k;
    EXPECT_NE(string_map_find(&m.map, keys[k].c_str()), nullptr) << k;
  }
}

TEST(StringMap, FindStopsAtTheFourthForeignSlot) {
  Map m;
  for (uint32_t k = 1; k <= 3; ++k) m.insert(key_with_hash(65 + 128 * k, 'A'));
  m.insert(key_with_hash(65 + 128 * 4, 'A'));
  // A key of hash 65 that is absent walks past four foreign slots and stops.
  EXPECT_EQ(string_map_find(&m.map, key_with_hash(65, 'A').c_str()), nullptr);
}

TEST(StringMap, ManyKeysSameHashStillFit) {
  // Keys whose hashes are all equal are never foreign to each other; the table must still
  // grow rather than loop once every slot is taken.
  Map m;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    std::string key = "k" + std::to_string(i);
    while (string_map_hash(key.c_str()) < 600) key += 'z';
    // Pad every key to the same hash with a final byte.
    uint32_t h = string_map_hash(key.c_str());
    while (h + 32 > 800) {
      key.pop_back();
      h = string_map_hash(key.c_str());
    }
    while (800 - h > 126) {
      key += '~';
      h += '~';
    }
    key += static_cast<char>(800 - h);
    keys.push_back(key);
  }
  for (const auto& key : keys) m.insert(key);
  for (const auto& key : keys) EXPECT_NE(string_map_find(&m.map, key.c_str()), nullptr) << key;
  EXPECT_GE(m.map.slot_count, 512u);
}

// A small map keeps its keyed slots packed; the table it stands for, made when a key no longer
// fits, holds every key where the packed slots said, and walks in the same order.
TEST(StringMap, PackedSlotsStandForTheTable) {
  Map m;
  // Homes 65, 65, 66 (probing on to 67), 127 and 0 (wrapping), and 10 removed and taken again.
  const std::vector<std::string> keys = {key_with_hash(65, 'A'), key_with_hash(65, '!'),
                                         key_with_hash(66, 'B'), key_with_hash(127, 'A'),
                                         key_with_hash(127, '!'), key_with_hash(10 + 128, 'A'),
                                         key_with_hash(30 + 256, 'A'), key_with_hash(40 + 128, 'A')};
  for (const std::string& key : keys) m.insert(key);
  ASSERT_NE(string_map_remove(&m.map, keys[5].c_str()), nullptr);
  m.insert(keys[5]);
  EXPECT_LT(m.map.slot_count, m.map.table_size);
  const std::vector<std::pair<std::string, uint32_t>> packed = walk(m.map);
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {keys[4], 0}, {keys[5], 10}, {keys[6], 30}, {keys[7], 40},
      {keys[0], 65}, {keys[1], 66}, {keys[2], 67}, {keys[3], 127}};
  EXPECT_EQ(packed, expected);
  for (const std::string& key : keys) {
    EXPECT_NE(string_map_find(&m.map, key.c_str()), nullptr) << key;
  }
  EXPECT_EQ(string_map_find(&m.map, key_with_hash(65 + 256, 'A').c_str()), nullptr);
  // A ninth key needs a slot never used: the table is made, every key where it stood.
  m.insert(key_with_hash(50 + 128, 'A'));
  EXPECT_EQ(m.map.slot_count, 128u);
  std::vector<std::pair<std::string, uint32_t>> full = walk(m.map);
  ASSERT_EQ(full.size(), 9u);
  EXPECT_EQ(full[4], std::make_pair(key_with_hash(50 + 128, 'A'), 50u));
  full.erase(full.begin() + 4);
  EXPECT_EQ(full, expected);
}

int destroyed = 0;
void count_destroy(StringMapSlot* slot) {
  ++destroyed;
  std::free(const_cast<char*>(slot->key));
}

TEST(StringMap, DestroyCallsDestructorsOfLiveEntries) {
  StringMap map;
  ASSERT_TRUE(string_map_init(&map));
  static int value;
  for (const char* key : {"one", "two", "three"}) {
    ASSERT_TRUE(string_map_insert(&map, strdup(key), &value, count_destroy));
  }
  std::free(const_cast<char*>(string_map_remove(&map, "two")));
  destroyed = 0;
  string_map_destroy(&map);
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

TEST(StringMap, SpreadHashIsFnv1a) {
  EXPECT_EQ(string_map_spread_hash(""), 2166136261u);
  EXPECT_EQ(string_map_spread_hash("a"), 0xE40C292Cu);
  EXPECT_EQ(string_map_spread_hash("foobar"), 0xBF9CF968u);
}

TEST(StringMap, SpreadHashedMapFindsManySimilarKeys) {
  StringMap map;
  ASSERT_TRUE(string_map_init_hashed(&map, string_map_spread_hash));
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("p" + std::to_string(i));
  for (std::string& key : keys) {
    ASSERT_EQ(string_map_find(&map, key.c_str()), nullptr);
    ASSERT_TRUE(string_map_insert(&map, key.c_str(), &key, nullptr));
  }
  for (std::string& key : keys) EXPECT_EQ(string_map_find(&map, key.c_str()), &key) << key;
  EXPECT_EQ(string_map_find(&map, "p20000"), nullptr);
  // Doubling at half load keeps the table between a quarter and a half full.
  EXPECT_EQ(map.slot_count, 65536u);
  // Removed keys hold their slots until the next doubling, which drops them.
  for (int i = 0; i < 10000; ++i) ASSERT_NE(string_map_remove(&map, keys[i].c_str()), nullptr);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(string_map_insert(&map, keys[i].c_str(), &keys[i], nullptr));
  for (std::string& key : keys) EXPECT_EQ(string_map_find(&map, key.c_str()), &key) << key;
  EXPECT_LE(map.slot_count, 131072u);
  string_map_destroy(&map);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// string_map_insert_new must leave a map exactly as a look-up followed by string_map_insert
// would, for both kinds of hash: the slot order of byte-sum maps is walked by callers.
TEST(StringMap, InsertNewMatchesFindThenInsert) {
  const StringMapHash hashes[] = {nullptr, string_map_spread_hash};
  for (StringMapHash hash : hashes) {
    SCOPED_TRACE(hash == nullptr ? "byte sum" : "spread");
    StringMap reference;
    StringMap single;
    ASSERT_TRUE(string_map_init_hashed(&reference, hash));
    ASSERT_TRUE(string_map_init_hashed(&single, hash));
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("k" + std::to_string(i % 2000));
    for (std::string& key : keys) {
      StringMapSlot* existing = nullptr;
      ASSERT_TRUE(string_map_insert_new(&single, key.c_str(), &key, nullptr, &existing));
      void* found = string_map_find(&reference, key.c_str());
      EXPECT_EQ(existing != nullptr, found != nullptr) << key;
      if (existing != nullptr) {
        EXPECT_STREQ(existing->key, key.c_str());
        EXPECT_EQ(existing->value, found);
      } else {
        ASSERT_TRUE(string_map_insert(&reference, key.c_str(), &key, nullptr));
      }
      // Every third new key is removed again, so that removed slots are met and reused.
      if (existing == nullptr && (&key - keys.data()) % 3 == 0) {
        EXPECT_NE(string_map_remove(&reference, key.c_str()), nullptr);
        EXPECT_NE(string_map_remove(&single, key.c_str()), nullptr);
      }
    }
    ASSERT_EQ(single.slot_count, reference.slot_count);
    for (uint32_t i = 0; i < single.slot_count; ++i) {
      EXPECT_EQ(single.slots[i].key, reference.slots[i].key) << i;
      EXPECT_EQ(single.slots[i].value, reference.slots[i].value) << i;
    }
    string_map_destroy(&reference);
    string_map_destroy(&single);
  }
}

}  // namespace
}  // namespace quorl
