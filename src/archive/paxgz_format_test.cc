/*
 * Checks the writer's header bytes against hand-worked values: the global header, self-counting
 * pax record lengths, when a value leaves its ustar field for an extended record, the checksum
 * layout that the reader's is_ustar_header accepts, mode masking, and the error-name tables of
 * both writer and reader. Each test builds blocks into a string and compares byte ranges at the
 * USTAR_* offsets. A change to field layout, padding or record order therefore shows up as a byte
 * mismatch.
 */
#include "archive/paxgz_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/paxgz_header.h"

namespace quorl {
namespace {

// Uses substr so embedded NULs stay in the result and field padding is compared along with the
// text.
std::string field(const std::string& block, uint32_t offset, uint32_t length) {
  return block.substr(offset, length);
}

// The entry points into `prefix` and `name` without copying, so both strings must outlive every
// use of it; mode 0100644 is a regular file with permission bits 0644.
PaxgzEntry file_entry(const std::string& prefix, const std::string& name) {
  PaxgzEntry e{};
  e.name = name.data();
  e.name_length = uint32_t(name.size());
  e.prefix = prefix.data();
  e.prefix_length = uint32_t(prefix.size());
  e.mode = 0100644;
  e.is_file = 1;
  return e;
}

// The two records take 20 and 22 bytes, 42 in all, which the size field holds as octal 052; the
// 43rd compared byte is the first NUL of the data block's padding.
TEST(PaxgzFormat, GlobalHeaderOfUtf8ArchiveIs42Bytes) {
  std::string out;
  int index = -1;
  const uint8_t slash = '/';
  ASSERT_TRUE(build_global_header(&out, "UTF-8", {&slash, 1}, &index));
  ASSERT_EQ(out.size(), 1024u);
  EXPECT_EQ(field(out, USTAR_NAME, 11), std::string("global.hdr\0", 11));
  EXPECT_EQ(field(out, USTAR_MODE, 8), std::string("0000444\0", 8));
  EXPECT_EQ(field(out, USTAR_UID, 8), std::string("7777777\0", 8));
  EXPECT_EQ(field(out, USTAR_SIZE, 12), std::string("00000000052\0", 12));
  EXPECT_EQ(field(out, USTAR_MTIME, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(out[USTAR_TYPEFLAG], 'g');
  EXPECT_EQ(field(out, USTAR_MAGIC, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(field(out, 512, 43), std::string("20 hdrcharset=UTF-8\n22 x-path-separator=/\n\0", 43));
}

// Each length counts its own digits: a 92-byte path leaves 99 other bytes, and 99 + 2 = 101 needs
// three digits, giving 102; 90 bytes leave 97 + 2 = 99, while 91 leave 98 + 2 = 100, so 101.
TEST(PaxgzFormat, RecordLengthsCountThemselves) {
  struct Row {
    const char* keyword;
    std::string value;
    std::string expected_start;
    size_t expected_length;
  } rows[] = {
      {"mtime", "1700000000.5", "22 mtime=", 22},
      {"path", std::string(92, 'p'), "102 path=", 102},    // b = 99 crosses to three digits
      {"path", std::string(90, 'p'), "99 path=", 99},
      {"path", std::string(91, 'p'), "101 path=", 101},
      {"hdrcharset", "UTF-8", "20 hdrcharset=", 20},
  };
  for (const Row& row : rows) {
    std::string out;
    append_pax_record(&out, row.keyword, row.value);
    EXPECT_EQ(out.size(), row.expected_length) << row.keyword << " " << row.value.size();
    EXPECT_EQ(out.substr(0, row.expected_start.size()), row.expected_start);
    EXPECT_EQ(out.back(), '\n');
  }
}

// With a nonzero fraction the time goes into an extended header named from the counter, then its
// record block, then the entry header whose mtime field stays all NUL; with whole seconds the time
// fits the octal field and no extended header is written.
TEST(PaxgzFormat, MtimeFieldOrRecord) {
  std::string name = "f";
  PaxgzEntry e = file_entry("", name);
  e.mtime_sec = 1700000000;
  e.mtime_nsec = 500000000;
  std::string out;
  uint32_t counter = 0;
  int index = -1;
  ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
  ASSERT_EQ(out.size(), 3u * 512);
  EXPECT_EQ(field(out, 0, 17), std::string("extended.0.hdr\0\0\0", 17));
  EXPECT_EQ(field(out, 512, 22), "22 mtime=1700000000.5\n");
  EXPECT_EQ(field(out, 1024 + USTAR_MTIME, 12), std::string(12, '\0'));

  e.mtime_nsec = 0;
  out.clear();
  ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(field(out, USTAR_MTIME, 12), std::string("14524770400\0", 12));
  // The second call wrote no extended header, so the counter keeps the single increment from the
  // first call.
  EXPECT_EQ(counter, 1u);
}

// Recomputes the sum with the eight checksum bytes counted as spaces; the mask 0x1FFFF equals the
// writer's modulo 0x20000.
TEST(PaxgzFormat, ChecksumIsSixOctalDigitsNulSpace) {
  std::string name = "a";
  PaxgzEntry e = file_entry("", name);
  std::string out;
  uint32_t counter = 0;
  int index = -1;
  ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(out[i]);
  char expected[8];
  std::snprintf(expected, sizeof expected, "%06o", sum & 0x1FFFF);
  EXPECT_EQ(field(out, USTAR_CHKSUM, 8), std::string(expected, 6) + std::string("\0 ", 2));
  EXPECT_TRUE(is_ustar_header(std::span<const uint8_t, 512>(reinterpret_cast<const uint8_t*>(out.data()), 512)));
  // Changing one name byte without recomputing the checksum makes the reader's header test reject
  // the block.
  out[0] = 'b';
  EXPECT_FALSE(is_ustar_header(std::span<const uint8_t, 512>(reinterpret_cast<const uint8_t*>(out.data()), 512)));
}

// Rows sit at the limits: a 155-byte prefix and a 100-byte name fit their fields, and one byte
// more in either moves the whole path into a record. Per the table, bytes from 0x80 up and the
// name byte 0x1f also force a record, while 0x01 in the prefix does not.
TEST(PaxgzFormat, WhenThePathMovesIntoARecord) {
  struct Row {
    std::string prefix, name;
    bool record;
  } rows[] = {
      {std::string(155, 'd'), std::string(100, 'n'), false},
      {std::string(156, 'd'), std::string(100, 'n'), true},
      {std::string(155, 'd'), std::string(101, 'n'), true},
      {"dir", "caf\xc3\xa9", true},
      {"d\x01r", "name", false},  // control bytes still fit the prefix field
      {"d\x80r", "name", true},
      {"", std::string("a\x1f", 2), true},
  };
  for (const Row& row : rows) {
    PaxgzEntry e = file_entry(row.prefix, row.name);
    std::string out;
    uint32_t counter = 0;
    int index = -1;
    ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
    std::string block = out.substr(out.size() - 512);
    // A path record leaves both the name and prefix fields all NUL, and its value joins prefix and
    // name with the separator.
    if (row.record) {
      std::string value = row.prefix.empty() ? row.name : row.prefix + "/" + row.name;
      EXPECT_NE(out.find(" path=" + value + "\n"), std::string::npos) << row.prefix << "|" << row.name;
      EXPECT_EQ(field(block, USTAR_NAME, 100), std::string(100, '\0'));
      EXPECT_EQ(field(block, USTAR_PREFIX, 155), std::string(155, '\0'));
    } else {
      EXPECT_EQ(out.size(), 512u) << row.prefix << "|" << row.name;
      EXPECT_EQ(block.substr(USTAR_NAME, row.name.size()), row.name);
      EXPECT_EQ(block.substr(USTAR_PREFIX, row.prefix.size()), row.prefix);
    }
  }
}

// A 32-byte owner name fills its field with no terminator and needs no record; 33 bytes clear the
// field and give a record of 1 + 5 + 1 + 33 + 1 = 41 bytes plus two digits, 43.
TEST(PaxgzFormat, OwnerNamesOf32BytesHaveNoTerminator) {
  std::string name = "f", owner32(32, 'u'), owner33(33, 'u');
  PaxgzEntry e = file_entry("", name);
  e.uname = owner32.data();
  e.uname_length = 32;
  e.gname = owner33.data();
  e.gname_length = 33;
  std::string out;
  uint32_t counter = 0;
  int index = -1;
  ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
  std::string block = out.substr(out.size() - 512);
  EXPECT_EQ(field(block, USTAR_UNAME, 32), owner32);
  EXPECT_EQ(field(block, USTAR_GNAME, 32), std::string(32, '\0'));
  EXPECT_EQ(out.find(" uname="), std::string::npos);
  EXPECT_NE(out.find("43 gname=" + owner33 + "\n"), std::string::npos);
}

// Every value here overflows its field: 2097152 is one past seven octal digits, the nanoseconds
// need time records, and the names exceed 100 and 32 bytes. The loop checks that the eight records
// appear in this order by searching onward from each match.
TEST(PaxgzFormat, EightRecordsInOrderForALongSymlink) {
  std::string prefix(120, 'd'), name(120, 'n'), target(150, 't'), user(40, 'u'), group(40, 'g');
  PaxgzEntry e{};
  e.name = name.data(); e.name_length = 120;
  e.prefix = prefix.data(); e.prefix_length = 120;
  e.link = target.data(); e.link_length = 150;
  e.uname = user.data(); e.uname_length = 40;
  e.gname = group.data(); e.gname_length = 40;
  e.uid = 2097152; e.gid = 3000000;
  e.mtime_sec = 5; e.mtime_nsec = 10;
  e.atime_sec = 6; e.atime_nsec = 120000000;
  e.mode = 0120777;
  e.is_symlink = 1;
  std::string out;
  uint32_t counter = 0;
  int index = -1;
  ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
  const char* order[] = {" path=", " uid=2097152\n", " gid=3000000\n", " mtime=5.00000001\n", " linkpath=",
                         " uname=", " gname=", " atime=6.12\n"};
  size_t at = 0;
  for (const char* keyword : order) {
    size_t found = out.find(keyword, at);
    ASSERT_NE(found, std::string::npos) << keyword;
    at = found;
  }
  EXPECT_EQ(out.find(" size="), std::string::npos);
  // The entry block still carries the target's first 100 bytes and only the permission bits of the
  // mode, with typeflag '2'.
  std::string block = out.substr(out.size() - 512);
  EXPECT_EQ(block[USTAR_TYPEFLAG], '2');
  EXPECT_EQ(field(block, USTAR_MODE, 8), std::string("0000777\0", 8));
  EXPECT_EQ(field(block, USTAR_LINKNAME, 100), std::string(100, 't'));
}

// The mask 0xDFF (octal 6777) keeps setuid and setgid but drops the sticky bit and the file type:
// 0107755 becomes 06755.
TEST(PaxgzFormat, ModeKeepsSetIdBitsButNotSticky) {
  std::string name = "f";
  PaxgzEntry e = file_entry("", name);
  e.mode = 0107755;
  std::string out;
  uint32_t counter = 0;
  int index = -1;
  ASSERT_TRUE(build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index));
  EXPECT_EQ(field(out, USTAR_MODE, 8), std::string("0006755\0", 8));
}

// Index 7 is one past the writer's last error and 10 one past the reader's, so both fall to the
// fallback name.
TEST(PaxgzFormat, ErrorNames) {
  EXPECT_STREQ(paxgz_writer_header_error_name(2), "too much extended header data required");
  EXPECT_STREQ(paxgz_writer_header_error_name(7), "unknown failure");
  EXPECT_STREQ(paxgz_reader_header_error_name(4), "corrupt trailer read");
  EXPECT_STREQ(paxgz_reader_header_error_name(10), "unknown failure");
}

}  // namespace
}  // namespace quorl
