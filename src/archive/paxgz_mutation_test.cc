// Seeded random damage to valid archives: whatever the reader makes of it, it must not crash,
// leak a descriptor, or create or change anything outside the destination root.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <set>

#include "archive/paxgz_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* item = readdir(d)) names.insert(item->d_name);
    closedir(d);
  }
  return names;
}

size_t open_descriptors() { return listing("/proc/self/fd").size(); }

TestEntry entry(const std::string& prefix, const std::string& name, char type, const std::string& content = "",
                const std::string& link = "") {
  TestEntry e;
  e.prefix = prefix;
  e.name = name;
  e.type = type;
  e.content = content;
  e.link = link;
  e.mode = type == '5' ? 0755 : 0644;
  return e;
}

std::vector<std::string> seed_streams() {
  std::vector<TestEntry> mixed = {
      entry("", "d", '5'),
      entry("d", "f", '0', std::string(700, 'a')),
      entry("", "l", '2', "", "d"),
      entry("", "h", '1', "", "d/f"),
      entry("", "p", '6'),
      entry(std::string(130, 'p'), std::string(110, 'n'), '0', "long"),
      entry("", "empty", '0'),
  };
  mixed[1].uid = 3000000;
  mixed[1].mtime_nsec = 5;
  std::vector<std::string> raws = {gunzip(write_archive(mixed).archive)};
  std::string wide_dir("w\0", 2), backslash("\\\0", 2);
  raws.push_back(gunzip(write_archive({entry(wide_dir, "", '5'), entry(wide_dir, std::string("x\0", 2), '0', "wide")},
                                      "UTF-16LE", backslash).archive));
  return raws;
}

// Damaged header blocks would nearly always fail their checksum; restoring it lets most of them
// reach the parser and the extraction.
void restore_checksums(std::string* raw) {
  for (size_t at = 0; at + PAXGZ_BLOCK <= raw->size(); at += PAXGZ_BLOCK) {
    auto* block = reinterpret_cast<uint8_t*>(raw->data() + at);
    if (std::memcmp(block + USTAR_MAGIC, "ustar", 6) == 0) store_checksum(std::span<uint8_t, PAXGZ_BLOCK>(block, PAXGZ_BLOCK));
  }
}

// Most edits land inside header blocks and keep the block layout; a few cut, insert or remove.
std::string mutate(std::string data, std::mt19937* random) {
  static const std::string_view INTERESTING("/.\\\0 =\n7\xff\x80", 10);
  auto pick = [&](size_t n) { return size_t((*random)() % n); };
  std::vector<size_t> headers;
  for (size_t at = 0; at + PAXGZ_BLOCK <= data.size(); at += PAXGZ_BLOCK) {
    if (std::memcmp(data.data() + at + USTAR_MAGIC, "ustar", 6) == 0) headers.push_back(at);
  }
  int edits = 1 + int(pick(4));
  for (int i = 0; i < edits && !data.empty(); ++i) {
    size_t at = pick(data.size());
    if (!headers.empty() && pick(10) < 7) at = std::min(data.size() - 1, headers[pick(headers.size())] + pick(PAXGZ_BLOCK + 64));
    char special = INTERESTING[pick(INTERESTING.size())];
    switch (pick(12)) {
      case 0: data.resize(at); break;
      case 1: data.insert(at, std::string(1 + pick(600), special)); break;
      case 2: data.erase(at, 1 + pick(600)); break;
      case 3: case 4: case 5: data[at] = char((*random)()); break;
      case 6: case 7: case 8: data[at] = special; break;
      default: data[at] = char('0' + pick(10)); break;
    }
  }
  return data;
}

TEST(PaxgzReader, RandomlyDamagedArchivesStayInsideTheRoot) {
  std::vector<std::string> seeds = seed_streams();
  ASSERT_EQ(seeds.size(), 2u);
  std::mt19937 random(20240611);
  size_t created = 0, refused = 0;
  const size_t CHUNKS[] = {1, 100, 65536};
  const uint32_t WINDOWS[] = {1024, 4096, 65536};
  for (int round = 0; round < 1500; ++round) {
    const std::string& seed = seeds[round % seeds.size()];
    std::string archive;
    if (round % 5 == 4) {
      archive = mutate(gzip(seed), &random);  // damage to the compressed bytes
    } else {
      std::string raw = mutate(seed, &random);
      if (round % 7 != 0) restore_checksums(&raw);
      archive = gzip(raw);
    }
    TempDir dir;
    std::string outside = dir / "outside";
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/victim", "keep");
    mkdir((dir / "root").c_str(), 0755);
    size_t descriptors = open_descriptors();
    ReadResult read = read_archive(archive, dir / "root", CHUNKS[round % 3], WINDOWS[(round / 3) % 3]);
    created += read.headers.size();
    refused += !read.ok;
    ASSERT_EQ(open_descriptors(), descriptors) << "round " << round;
    ASSERT_EQ(listing(dir.path()), (std::set<std::string>{".", "..", "outside", "root"})) << "round " << round;
    ASSERT_EQ(listing(outside), (std::set<std::string>{".", "..", "victim"})) << "round " << round;
    struct stat info;
    ASSERT_EQ(lstat((outside + "/victim").c_str(), &info), 0);
    ASSERT_TRUE(S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_mode & 07777) == 0644) << "round " << round;
    ASSERT_EQ(read_file(outside + "/victim"), "keep") << "round " << round;
  }
  // The damage must leave most archives readable far enough to create entries, or the test
  // would only exercise the first checks.
  EXPECT_GT(created, 1500u);
  EXPECT_GT(refused, 150u);
}

}  // namespace
}  // namespace quorl::test
