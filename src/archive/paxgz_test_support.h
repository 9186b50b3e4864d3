// Helpers shared by the archive tests: archives in memory, hand-made blocks, extraction runs.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_reader_core.h"
#include "archive/paxgz_writer_core.h"

namespace quorl::test {

/// One entry to write, with its content.
struct TestEntry {
  std::string prefix, name, link, uname, gname;
  char type = '0';
  std::string content;
  uint64_t size_override = UINT64_MAX;  // header size other than the content's
  uint32_t mode = 0644, uid = 1000, gid = 1000;
  int64_t mtime_sec = 1700000000;
  uint32_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  uint32_t atime_nsec = 0;
};

struct WriteResult {
  bool ok = false;
  std::string archive;
  std::vector<size_t> chunks;
  int code = -1;
};

/// Writes `entries` with the writer core into memory.
WriteResult write_archive(const std::vector<TestEntry>& entries, const char* encoding = "UTF-8",
                          std::string separator = "/", uint32_t input_size = 65536,
                          uint32_t output_size = 65536);

/// gzip of `raw` as one member.
std::string gzip(const std::string& raw);
/// The uncompressed bytes of a gzip member.
std::string gunzip(const std::string& compressed);

/// A header block from the format's own builder, with the type flag replaced and checksum redone.
std::string entry_blocks(const TestEntry& entry);
/// The blocks of an extended ('x') or global ('g') header with `records`, size field as given.
std::string pax_blocks(char type, const std::string& records, uint64_t size_field);
/// Zero-padded to whole blocks.
std::string padded(const std::string& content);

struct ReadResult {
  bool ok = false;
  int code = -1;
  int error = 0;
  std::string detail;
  std::string failed_path;  // the extractor's, on failure
  std::vector<PaxgzHeader> headers;
  std::vector<std::string> outputs;
};

/// Reads `archive` into `root` (empty: list only), fed `chunk` bytes at a time.
ReadResult read_archive(const std::string& archive, const std::string& root, size_t chunk = 65536,
                        uint32_t window_size = 65536);

}  // namespace quorl::test
