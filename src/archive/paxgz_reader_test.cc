/*
 * Exercises the paxgz writer, the reader and the header parser end to end with gtest. Most cases
 * build entries, write them with write_archive or raw block helpers and gzip, then read them with
 * read_archive into a temporary root. They then check the headers, the extracted files and the
 * error code, detail and errno. Across its rows, the hostile-archive case checks that extraction
 * never creates, changes or links anything outside the root. The expansion-bound case drives
 * PaxgzReaderCore directly with paxgz_read_blocking, and the last case feeds header blocks
 * straight to parse_header_block.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "archive/paxgz_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// A regular-file entry; prefix becomes its parent directory path.
TestEntry file(const std::string& prefix, const std::string& name, const std::string& content) {
  TestEntry e;
  e.prefix = prefix;
  e.name = name;
  e.content = content;
  return e;
}

// Directories (type '5') get mode 0755, every other typed entry 0777.
TestEntry typed(const std::string& name, char type, const std::string& link = "") {
  TestEntry e;
  e.name = name;
  e.type = type;
  e.link = link;
  e.mode = type == '5' ? 0755 : 0777;
  return e;
}

// Deterministic bytes that differ by seed; the i >> 9 term shifts each later 512-byte block, so
// blocks are not repeats. With seed 1, byte 0 is 7 and byte 1 is 138.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// The set includes "." and ".."; a directory that cannot be opened gives an empty set.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* item = readdir(d)) names.insert(item->d_name);
  closedir(d);
  return names;
}

// Rebuilds the path from the parsed components with "/" between them and a leading "/" for an
// absolute header.
std::string joined(const PaxgzHeader& h) {
  std::string path = h.absolute ? "/" : "";
  for (size_t i = 0; i < h.components.size(); ++i) path += (i ? "/" : "") + std::string(h.component(h.components[i]));
  return path;
}

TEST(PaxgzReader, RoundTripKeepsEveryFieldAndContent) {
  TempDir dir;
  mkdir((dir / "root").c_str(), 0755);
  std::string long_dir(160, 'd'), long_name(120, 'n');
  // Many entries exceed a classic ustar field, so they need pax records. long_dir (160) exceeds
  // the 155-byte prefix field, long_name (120) and the 150-byte link target exceed the 100-byte
  // name fields, and the 40-byte uname exceeds the 32-byte field.
  std::vector<TestEntry> entries = {
      typed("sub", '5'),
      file("sub", "small.txt", "hello\n"),
      file("", "empty", ""),
      file("", "block", pattern(512, 1)),
      file("", "big", pattern(200000, 2)),
      file("", "caf\xc3\xa9 \xe2\x82\xac", "non-ascii"),
      typed(long_dir, '5'),
      file(long_dir, long_name, "deep"),
      typed("link", '2', std::string(150, 'x')),
      typed("hard", '1', "sub/small.txt"),
  };
  // 2097152 is 8^7, one more than the 7 octal digits of a ustar id field can hold, so both ids
  // must travel in pax records.
  entries[1].uid = 3000000;
  entries[1].gid = 2097152;
  entries[1].uname = std::string(40, 'u');
  entries[1].gname = "staff";
  entries[1].mtime_nsec = 250000000;
  entries[1].atime_sec = 1700000001;
  entries[1].atime_nsec = 1;
  WriteResult written = write_archive(entries);
  ASSERT_TRUE(written.ok) << written.code;
  // 777 is passed where the boundary test passes its chunk value, an odd size that cuts blocks
  // unevenly; the window is 4096.
  ReadResult read = read_archive(written.archive, dir / "root", 777, 4096);
  ASSERT_TRUE(read.ok) << read.code << " " << read.detail << " " << read.error;
  ASSERT_EQ(read.headers.size(), entries.size());
  const PaxgzHeader& h = read.headers[1];
  EXPECT_EQ(h.uid, 3000000u);
  EXPECT_EQ(h.gid, 2097152u);
  EXPECT_EQ(h.uname, std::string(40, 'u'));
  EXPECT_EQ(h.gname, "staff");
  EXPECT_EQ(h.mtime_sec, 1700000000);
  EXPECT_EQ(h.mtime_nsec, 250000000u);
  EXPECT_EQ(h.atime_nsec, 1u);
  EXPECT_EQ(joined(read.headers[7]), long_dir + "/" + long_name);
  EXPECT_EQ(read.headers[8].link_name, std::string(150, 'x'));
  for (const TestEntry& e : entries) {
    if (e.type != '0') continue;
    std::string path = dir / "root/" + (e.prefix.empty() ? "" : e.prefix + "/") + e.name;
    EXPECT_EQ(read_file(path), e.content) << path;
  }
  struct stat info;
  ASSERT_EQ(lstat((dir / "root/link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat((dir / "root/hard").c_str(), &info), 0);
  // A hard link shares the inode of sub/small.txt, so that inode has two names.
  EXPECT_EQ(info.st_nlink, 2u);
  // Every file, link and FIFO is reported once, the empty one at once and the others after.
  EXPECT_EQ(read.outputs.size(), 8u);
  EXPECT_EQ(read.outputs[0], dir / "root/sub/small.txt");
  EXPECT_EQ(read.outputs[1], dir / "root/empty");
}

TEST(PaxgzReader, WindowAndChunkBoundaries) {
  // Contents ending exactly at, just before and just after the window's end; input fed in
  // chunks of several sizes, windows of several sizes.
  std::vector<TestEntry> entries;
  // The sizes sit on either side of a 512-byte block and of the 1024, 4096 and 65536 window sizes.
  for (size_t size : {1u, 511u, 512u, 513u, 1024u - 512u, 4096u - 1024u, 4096u, 4097u, 65536u, 70000u}) {
    entries.push_back(file("", "f" + std::to_string(size), pattern(size, unsigned(size))));
  }
  WriteResult written = write_archive(entries);
  ASSERT_TRUE(written.ok);
  // Sixteen reads, one per chunk and window pair. A chunk of 1 makes every inflate run on a single
  // byte, and 1024 is the smallest window the core setup accepts.
  for (size_t chunk : {1u, 13u, 512u, 65536u}) {
    for (uint32_t window : {1024u, 1536u, 4096u, 65536u}) {
      TempDir dir;
      ReadResult read = read_archive(written.archive, dir.path(), chunk, window);
      ASSERT_TRUE(read.ok) << chunk << " " << window << " " << read.code << " " << read.detail;
      for (const TestEntry& e : entries) EXPECT_EQ(read_file(dir / e.name), e.content) << e.name << " " << window;
    }
  }
}

TEST(PaxgzReader, Utf16ArchiveWithBackslashSeparatorExtractsAsUtf8) {
  TempDir dir;
  // Each name is one UTF-16LE code unit, two bytes with a zero high byte.
  std::string a = std::string("a\0", 2), b = std::string("\xe9\0", 2);  // "a", "é"
  std::string backslash("\\\0", 2);
  std::vector<TestEntry> entries = {typed(a, '5'), file(a, b, "wide")};
  WriteResult written = write_archive(entries, "UTF-16LE", backslash);
  ASSERT_TRUE(written.ok);
  ReadResult read = read_archive(written.archive, dir.path());
  ASSERT_TRUE(read.ok) << read.detail;
  ASSERT_EQ(read.headers.size(), 2u);
  // The header keeps the UTF-16 name as given, while the file on disk gets the UTF-8 form of the
  // same character.
  EXPECT_TRUE(read.headers[1].utf16);
  ASSERT_EQ(read.headers[1].components.size(), 2u);
  EXPECT_EQ(read.headers[1].component(read.headers[1].components[1]), b);
  EXPECT_EQ(read_file(dir / "a/\xc3\xa9"), "wide");
}

TEST(PaxgzWriter, OutputChunksAreFullBuffers) {
  std::string noise(300000, '\0');
  uint32_t state = 12345;
  // A linear congruential sequence that gzip cannot shrink, so the output spans several chunks.
  for (char& c : noise) c = char((state = state * 1103515245 + 12345) >> 24);
  std::vector<TestEntry> entries = {file("", "noise", noise)};
  WriteResult written = write_archive(entries, "UTF-8", "/", 8192, 65525);
  ASSERT_TRUE(written.ok);
  ASSERT_GT(written.chunks.size(), 1u);
  // Every chunk but the last has exactly the size passed as the last argument.
  for (size_t i = 0; i + 1 < written.chunks.size(); ++i) EXPECT_EQ(written.chunks[i], 65525u);
  std::string raw = gunzip(written.archive);
  // The uncompressed stream is whole blocks ending in two zero blocks, 1024 zero bytes.
  EXPECT_EQ(raw.size() % 512, 0u);
  EXPECT_EQ(raw.substr(raw.size() - 1024), std::string(1024, '\0'));
}

TEST(PaxgzWriter, ContentAlwaysMatchesTheHeaderSize) {
  struct Row {
    size_t header_size, actual;
  } rows[] = {{1000, 1500}, {1000, 600}, {512, 0}};
  for (const Row& row : rows) {
    TestEntry e = file("", "changing", pattern(row.actual, 3));
    e.size_override = row.header_size;
    WriteResult written = write_archive({e, file("", "after", "ok")});
    ASSERT_TRUE(written.ok);
    TempDir dir;
    ReadResult read = read_archive(written.archive, dir.path());
    ASSERT_TRUE(read.ok) << read.detail;
    std::string expected = pattern(row.actual, 3).substr(0, row.header_size);
    expected.resize(row.header_size, '\0');
    EXPECT_EQ(read_file(dir / "changing"), expected);
    // The next entry still reads correctly, so the stream stayed aligned to its blocks after each
    // mismatch.
    EXPECT_EQ(read_file(dir / "after"), "ok");
  }
}

TEST(PaxgzReader, ExistingOutputsAreReplaced) {
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  write_file(dir / "f", "old");
  symlink("old", (dir / "l").c_str());
  WriteResult written = write_archive({typed("d", '5'), file("", "f", "new"), typed("l", '2', "new")});
  ASSERT_TRUE(written.ok);
  ReadResult read = read_archive(written.archive, dir.path());
  ASSERT_TRUE(read.ok) << read.detail << " " << read.error;
  EXPECT_EQ(read_file(dir / "f"), "new");
  char target[16] = {};
  // readlink returns the target's length, 3 for "new", and writes no terminator; target was zeroed
  // for that.
  ASSERT_EQ(readlink((dir / "l").c_str(), target, sizeof target), 3);
  EXPECT_STREQ(target, "new");
}

TEST(PaxgzReader, HostileArchivesAreRefusedAndNothingLeavesTheRoot) {
  std::string end(1024, '\0');
  // A code of -1 means the read must succeed; error is checked only for code 4 and detail only
  // when set.
  struct Row {
    const char* what;
    std::string (*raw)(const std::string& outside);
    int code;
    int error;          // for code 4
    const char* detail; // for code 0 and 1
    const char* inside; // a path that must exist below the root afterwards, if any
  } rows[] = {
      {"dot-dot entry", [](const std::string&) { return entry_blocks(file("", "../evil", "x")) + padded("x") + std::string(1024, '\0'); },
       4, EPERM, nullptr, nullptr},
      {"dot-dot inside", [](const std::string&) { return entry_blocks(file("a/../..", "evil", "x")) + padded("x") + std::string(1024, '\0'); },
       4, EPERM, nullptr, nullptr},
      {"absolute entry", [](const std::string& outside) {
         // An absolute path is placed below the root instead of at that path, so the file lands at
         // root plus the outside path.
         return entry_blocks(file(outside, "abs", "x")) + padded("x") + std::string(1024, '\0'); },
       -1, 0, nullptr, "abs"},
      {"symlink then file below it", [](const std::string& outside) {
         // The symlink may be created, but a later entry may not follow it; the read fails with
         // ELOOP.
         return entry_blocks(typed("link", '2', outside)) + entry_blocks(file("link", "planted", "x")) + padded("x") +
                std::string(1024, '\0'); },
       4, ELOOP, nullptr, nullptr},
      {"symlink as a parent of a directory", [](const std::string& outside) {
         return entry_blocks(typed("link", '2', outside)) + entry_blocks(typed("link/newdir", '5')) + std::string(1024, '\0'); },
       4, ELOOP, nullptr, nullptr},
      {"hard link climbing out", [](const std::string&) {
         return entry_blocks(typed("hl", '1', "../outside/victim")) + std::string(1024, '\0'); },
       4, EPERM, nullptr, nullptr},
      {"hard link to an absolute outside file", [](const std::string& outside) {
         // The absolute target is looked up below the root, where it does not exist, so the result
         // is ENOENT.
         return entry_blocks(typed("hl", '1', outside + "/victim")) + std::string(1024, '\0'); },
       4, ENOENT, nullptr, nullptr},
      {"hard link through a planted symlink", [](const std::string& outside) {
         return entry_blocks(typed("link", '2', outside)) + entry_blocks(typed("hl", '1', "link/victim")) + std::string(1024, '\0'); },
       4, ELOOP, nullptr, nullptr},
      {"device", [](const std::string&) { return entry_blocks(typed("dev", '3')) + std::string(1024, '\0'); },
       4, EINVAL, nullptr, nullptr},
      {"truncated content", [](const std::string&) { return entry_blocks(file("", "f", "x")) + std::string(100, 'x'); },
       11, 0, nullptr, nullptr},
      {"lone zero block", [](const std::string&) { return entry_blocks(file("", "f", "x")) + padded("x") + std::string(512, '\0'); },
       11, 0, nullptr, nullptr},
      {"corrupt trailer", [](const std::string&) { return std::string(512, '\0') + std::string(512, 'z'); },
       0, 0, "corrupt trailer read", nullptr},
      {"zero block then header", [](const std::string&) { return std::string(512, '\0') + entry_blocks(file("", "f", "")) + std::string(1024, '\0'); },
       0, 0, "corrupt trailer read", nullptr},
      {"bad checksum", [](const std::string&) {
         std::string blocks = entry_blocks(file("", "f", ""));
         // One digit of the checksum field is changed. A block that fails its checksum after a
         // zero block is reported with the trailer detail.
         blocks[USTAR_CHKSUM] = '7';
         return blocks + std::string(1024, '\0'); },
       0, 0, "corrupt trailer read", nullptr},
      {"extended size over the limit", [](const std::string&) { return pax_blocks('x', "", 1000000001) + std::string(1024, '\0'); },
       0, 0, "corrupt pax extended header read", nullptr},
      {"global size over the limit", [](const std::string&) { return pax_blocks('g', "", 1000000001) + std::string(1024, '\0'); },
       0, 0, "corrupt pax global header read", nullptr},
      {"malformed record", [](const std::string&) { return pax_blocks('x', "99 path=a\n", 10) + entry_blocks(file("", "f", "")) + std::string(1024, '\0'); },
       0, 0, "corrupt pax extended header contents read", nullptr},
      {"bad uid record", [](const std::string&) { return pax_blocks('x', "10 uid=1x\n", 10) + entry_blocks(file("", "f", "")) + std::string(1024, '\0'); },
       0, 0, "corrupt pax extended header contents read", nullptr},
      {"encoding too long", [](const std::string&) {
         std::string records;
         append_pax_record(&records, "hdrcharset", std::string(256, 'e'));
         return pax_blocks('g', records, records.size()) + std::string(1024, '\0'); },
       0, 0, "encoding name is too long", nullptr},
      {"separator too long", [](const std::string&) {
         std::string records;
         append_pax_record(&records, "x-path-separator", "////");
         return pax_blocks('g', records, records.size()) + std::string(1024, '\0'); },
       0, 0, "separator in header too long", nullptr},
      {"unknown type flag", [](const std::string&) { return entry_blocks(typed("weird", 'Z')) + std::string(1024, '\0'); },
       0, 0, "unknown ustar record type", nullptr},
      {"empty path", [](const std::string&) { return entry_blocks(file("", "", "")) + std::string(1024, '\0'); },
       0, 0, "corrupt ustar header read", nullptr},
      {"link without a name", [](const std::string&) { return entry_blocks(typed("l", '2', "")) + std::string(1024, '\0'); },
       0, 0, "corrupt ustar header read", nullptr},
      {"path record with a NUL", [](const std::string&) {
         std::string records;
         append_pax_record(&records, "path", std::string("a\0b", 3));
         return pax_blocks('x', records, records.size()) + entry_blocks(file("", "f", "")) + std::string(1024, '\0'); },
       4, EINVAL, nullptr, nullptr},
      {"file over a planted symlink to an outside file", [](const std::string& outside) {
         // The file replaces the symlink instead of writing through it, so the read succeeds and
         // victim keeps "keep".
         return entry_blocks(typed("link", '2', outside + "/victim")) + entry_blocks(file("", "link", "x")) + padded("x") +
                std::string(1024, '\0'); },
       -1, 0, nullptr, nullptr},
      {"directory over a planted symlink", [](const std::string& outside) {
         return entry_blocks(typed("link", '2', outside)) + entry_blocks(typed("link", '5')) + std::string(1024, '\0'); },
       4, EEXIST, nullptr, nullptr},
      {"FIFO below a planted symlink", [](const std::string& outside) {
         return entry_blocks(typed("link", '2', outside)) + entry_blocks(typed("link/p", '6')) + std::string(1024, '\0'); },
       4, ELOOP, nullptr, nullptr},
      {"file below a FIFO (must not block opening it)", [](const std::string&) {
         // Opening a FIFO for reading or writing could block; the path lookup must fail with
         // ENOTDIR instead.
         return entry_blocks(typed("p", '6')) + entry_blocks(file("p", "f", "x")) + padded("x") + std::string(1024, '\0'); },
       4, ENOTDIR, nullptr, nullptr},
      {"hard link below a planted symlink", [](const std::string& outside) {
         return entry_blocks(file("", "t", "x")) + padded("x") + entry_blocks(typed("link", '2', outside)) +
                entry_blocks(typed("link/victim", '1', "t")) + std::string(1024, '\0'); },
       4, ELOOP, nullptr, nullptr},
      {"hard link to a planted symlink, then a file over it", [](const std::string& outside) {
         return entry_blocks(typed("link", '2', outside + "/victim")) + entry_blocks(typed("hl", '1', "link")) +
                entry_blocks(file("", "hl", "x")) + padded("x") + std::string(1024, '\0'); },
       -1, 0, nullptr, nullptr},
      {"symlink replacing a directory", [](const std::string& outside) {
         return entry_blocks(typed("d", '5')) + entry_blocks(typed("d", '2', outside)) + entry_blocks(file("d", "f", "x")) +
                padded("x") + std::string(1024, '\0'); },
       4, EISDIR, nullptr, nullptr},
      {"file naming the root", [](const std::string&) { return entry_blocks(file("", "././/", "")) + std::string(1024, '\0'); },
       4, EINVAL, nullptr, nullptr},
      {"UTF-16 dot-dot entry", [](const std::string&) {
         std::string global, records;
         append_pax_record(&global, "hdrcharset", "UTF-16LE");
         append_pax_record(&records, "path", std::string(".\0.\0/\0e\0", 8));
         return pax_blocks('g', global, global.size()) + pax_blocks('x', records, records.size()) +
                entry_blocks(file("", "f", "")) + std::string(1024, '\0'); },
       4, EPERM, nullptr, nullptr},
      {"UTF-16 path with a zero unit", [](const std::string&) {
         std::string global, records;
         append_pax_record(&global, "hdrcharset", "UTF-16LE");
         append_pax_record(&records, "path", std::string("a\0\0\0b\0", 6));
         return pax_blocks('g', global, global.size()) + pax_blocks('x', records, records.size()) +
                entry_blocks(file("", "f", "")) + std::string(1024, '\0'); },
       4, EINVAL, nullptr, nullptr},
      {"link data size that wraps around", [](const std::string&) {
         // The data of a link entry is passed over; a size near 2^64 must not wrap to nothing.
         std::string records;
         // The link's data size is UINT64_MAX. data_with_padding keeps it at the top, so
         // everything after is passed over and the stream ends early (code 11). The later entry is
         // never read as a header.
         append_pax_record(&records, "size", "18446744073709551615");
         return pax_blocks('x', records, records.size()) + entry_blocks(typed("s", '2', "t")) +
                entry_blocks(file("", "after", "x")) + padded("x") + std::string(1024, '\0'); },
       11, 0, nullptr, nullptr},
      {"pax header over the memory budget", [](const std::string&) { return pax_blocks('x', "", 100000000) + std::string(1024, '\0'); },
       0, 0, "header data could not be allocated", nullptr},
      {"path deeper than the system allows", [](const std::string&) {
         std::string path;
         // 2100 levels make a 4201-byte path, which the system refuses with ENAMETOOLONG.
         for (int i = 0; i < 2100; ++i) path += "a/";
         std::string records;
         append_pax_record(&records, "path", path + "f");
         return pax_blocks('x', records, records.size()) + entry_blocks(file("", "f", "x")) + padded("x") +
                std::string(1024, '\0'); },
       4, ENAMETOOLONG, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string outside = dir / "outside";
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/victim", "keep");
    mkdir((dir / "root").c_str(), 0755);
    // Every raw archive is gzipped here, so the rows write plain tar blocks.
    std::string archive = gzip(row.raw(outside));
    // Input is fed in 100-byte chunks, so header and content blocks are split across reads.
    ReadResult read = read_archive(archive, dir / "root", 100);
    if (row.code < 0) {
      EXPECT_TRUE(read.ok) << row.what << ": " << read.code << " " << read.detail << " " << read.error;
    } else {
      EXPECT_FALSE(read.ok) << row.what;
      EXPECT_EQ(read.code, row.code) << row.what << ": " << read.detail;
      if (row.code == 4) {
        EXPECT_EQ(read.error, row.error) << row.what;
      }
      if (row.detail != nullptr) {
        EXPECT_EQ(read.detail, row.detail) << row.what;
      }
    }
    if (row.inside != nullptr) {
      // Only the absolute-entry row sets inside; its file must sit below the root at the outside
      // directory's path.
      EXPECT_EQ(read_file(dir / "root" + outside + "/" + row.inside), "x") << row.what;
    }
    // Whatever the outcome, the temporary directory holds only outside and root. The victim file
    // is unchanged with a single link, so no entry wrote to or linked it.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{".", "..", "outside", "root"})) << row.what;
    EXPECT_EQ(listing(outside), (std::set<std::string>{".", "..", "victim"})) << row.what;
    EXPECT_EQ(read_file(outside + "/victim"), "keep") << row.what;
    struct stat info;
    ASSERT_EQ(stat((outside + "/victim").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u) << row.what;
  }
}

TEST(PaxgzReader, DecompressionFailures) {
  struct Row {
    std::string archive;
    int code;
  } rows[] = {
      {"this is not gzip at all, just text that goes on for a while", 1},
      {gzip(std::string(512, '\0')).substr(0, 12), 11},
      {"", 11},
      // The end blocks are there, the stream's check value and length are not.
      {gzip(std::string(1024, '\0')).substr(0, gzip(std::string(1024, '\0')).size() - 8), 11},
      {[] {
         std::string archive = gzip(entry_blocks(file("", "f", "x")) + padded("x") + std::string(1024, '\0'));
         // The last 8 gzip bytes are the CRC-32 and the length; flipping a bit of the CRC makes
         // inflate refuse the stream (code 1).
         archive[archive.size() - 8] ^= 1;
         return archive;
       }(), 1},
  };
  for (const Row& row : rows) {
    ReadResult read = read_archive(row.archive, "");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.code, row.code) << read.detail;
  }
}

// Sends every file's content to /dev/null; entries without content get no descriptor, and creation
// never fails.
bool to_null(PaxgzReaderCore*, const PaxgzHeader& header, int* fd, int*) {
  *fd = header.type == PaxgzType::FILE && header.size > 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                                          : -1;
  return true;
}

TEST(PaxgzReader, AnArchiveThatOutgrowsItsBoundFails) {
  // Zeros shrink about a thousandfold, random bytes not at all.
  const std::string zeros(4 << 20, '\0');
  std::string mixed(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : mixed) c = char(random());
  struct Row {
    const char* what;
    std::string content;
    uint64_t ratio, allowance;
    bool ok;
  } rows[] = {
      {"unbounded", zeros, 0, 0, true},
      {"zeros within the allowance", zeros, 64, 8 << 20, true},
      {"zeros beyond it", zeros, 64, 1 << 20, false},
      // The first call may make a window's worth from a header's few bytes.
      {"random bytes within the ratio", mixed, 2, 65536, true},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string archive = gzip(entry_blocks(file("", "f", row.content)) +
                                     padded(row.content) + std::string(1024, '\0'));
    { std::ofstream(dir / "a.tgz", std::ios::binary) << archive; }
    auto reader = std::make_unique<PaxgzReaderCore>();
    std::vector<uint8_t> window(65536), input(65536);
    // Window and input are both 64 KiB; null check_encoding accepts any name, and no owner is
    // passed.
    PaxgzReaderCoreSetup setup{to_null,      nullptr, window.data(), 65536,
                               input.data(), 65536,   nullptr};
    ASSERT_TRUE(paxgz_reader_core_start(reader.get(), setup));
    paxgz_reader_limit_expansion(reader.get(), row.ratio, row.allowance);
    const int in = open((dir / "a.tgz").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(paxgz_read_blocking(reader.get(), in), row.ok) << row.what;
    close(in);
    if (!row.ok) {
      EXPECT_EQ(reader->failure.code, READER_DECOMPRESSION_FAILED) << row.what;
      EXPECT_EQ(paxgz_reader_core_error_number(reader.get()), EFBIG) << row.what;
      EXPECT_STREQ(paxgz_reader_core_error_text(reader.get(), 1), EXPANSION_LIMIT_DETAIL)
          << row.what;
      // Refused near the bound, not after the whole stream.
      EXPECT_LT(reader->expanded_total, (1u << 20) + 2 * 65536 + 64 * reader->compressed_total)
          << row.what;
    }
    // Called after either outcome to end zlib and close any open file.
    paxgz_reader_core_finish(reader.get());
  }
}

// Keywords the parser does not act on are dropped without failing, and the path still comes from
// the ustar name.
TEST(PaxgzReader, UnknownKeywordsAreIgnored) {
  std::string records;
  append_pax_record(&records, "comment", "hello");
  append_pax_record(&records, "ctime", "1.5");
  std::string raw = pax_blocks('x', records, records.size()) + entry_blocks(file("", "f", "")) + std::string(1024, '\0');
  ReadResult read = read_archive(gzip(raw), "");
  ASSERT_TRUE(read.ok) << read.detail;
  ASSERT_EQ(read.headers.size(), 1u);
  EXPECT_EQ(joined(read.headers[0]), "f");
}

}  // namespace
}  // namespace quorl::test

namespace quorl::test {
namespace {

// Refuses only the exact name ISO-8859-1 and accepts every other name.
bool refuse_latin1(void*, std::string_view name) { return name != "ISO-8859-1"; }

// Case and a '-' or '_' after UTF do not matter. UTF16LE without a separator and UTF-16LEX with a
// suffix are accepted but not treated as UTF-16. Only a name refused by check_encoding fails, with
// PARSE_UNKNOWN_ENCODING.
TEST(PaxgzHeaderParser, GlobalHeaderEncodings) {
  struct Row {
    std::string name;
    bool utf16;
    int error;  // -1: accepted
  } rows[] = {
      {"UTF-16LE", true, -1}, {"utf_16", true, -1},  {"Utf-16BE", true, -1}, {"UTF16LE", false, -1},
      {"UTF-8", false, -1},   {"UTF-16LEX", false, -1}, {"ISO-8859-1", false, PARSE_UNKNOWN_ENCODING},
  };
  for (const Row& row : rows) {
    PaxgzHeaderParser parser;
    parser.check_encoding = refuse_latin1;
    std::string records;
    append_pax_record(&records, "hdrcharset", row.name);
    std::string blocks = pax_blocks('g', records, records.size());
    int index = -1;
    ParseStep step = ParseStep::MORE;
    // Blocks are fed until the parser stops asking for more. A global header followed by nothing
    // leaves it at MORE once accepted.
    for (size_t at = 0; at < blocks.size() && step == ParseStep::MORE; at += 512) {
      step = parse_header_block(&parser, std::span<const uint8_t, 512>(reinterpret_cast<const uint8_t*>(blocks.data() + at), 512), &index);
    }
    if (row.error >= 0) {
      EXPECT_EQ(step, ParseStep::FAILED) << row.name;
      EXPECT_EQ(index, row.error) << row.name;
    } else {
      EXPECT_EQ(step, ParseStep::MORE) << row.name;
      EXPECT_EQ(parser.utf16, row.utf16) << row.name;
    }
  }
}

}  // namespace
}  // namespace quorl::test
