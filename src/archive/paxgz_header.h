// Parsing of paxgz header blocks: ustar fields, global and extended pax records, the trailer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/paxgz_format.h"

namespace quorl {

enum class PaxgzType : uint8_t { FILE, HARD_LINK, SYMLINK, DIRECTORY, FIFO, DEVICE };

// Which values the current extended header supplied.
constexpr uint32_t PAX_HAS_ATIME = 0x01;
constexpr uint32_t PAX_HAS_GID = 0x02;
constexpr uint32_t PAX_HAS_GNAME = 0x04;
constexpr uint32_t PAX_HAS_LINKPATH = 0x08;
constexpr uint32_t PAX_HAS_MTIME = 0x10;
constexpr uint32_t PAX_HAS_PATH = 0x20;
constexpr uint32_t PAX_HAS_SIZE = 0x40;
constexpr uint32_t PAX_HAS_UID = 0x80;
constexpr uint32_t PAX_HAS_UNAME = 0x100;
// Parsing state.
constexpr uint32_t PAX_ZERO_BLOCK_SEEN = 0x200;
constexpr uint32_t PAX_ARCHIVE_END = 0x400;
constexpr uint32_t PAX_IN_GLOBAL_DATA = 0x800;
constexpr uint32_t PAX_HEADER_COMPLETED = 0x1000;
constexpr uint32_t PAX_IN_EXTENDED_DATA = 0x2000;
constexpr uint32_t PAX_VALUE_FLAGS = 0x1FF;

// Header error indexes of the reader.
constexpr int PARSE_CORRUPT_USTAR = 0;
constexpr int PARSE_CORRUPT_GLOBAL = 1;
constexpr int PARSE_CORRUPT_EXTENDED = 2;
constexpr int PARSE_CORRUPT_RECORDS = 3;
constexpr int PARSE_CORRUPT_TRAILER = 4;
constexpr int PARSE_UNKNOWN_TYPE = 5;
constexpr int PARSE_NO_MEMORY = 6;
constexpr int PARSE_ENCODING_TOO_LONG = 7;
constexpr int PARSE_SEPARATOR_TOO_LONG = 8;
constexpr int PARSE_UNKNOWN_ENCODING = 9;

/// Most record data one global or extended header may bring. The size field may announce up to
/// a billion bytes, but an archive from a build machine is outside input and a few compressed
/// megabytes would otherwise make the reader hold a gigabyte (and the path parts built from it
/// several more); nothing a build writes comes near this.
constexpr uint64_t PAX_RECORD_DATA_BUDGET = 16u << 20;

/// The name of a reader header error index ("unknown failure" outside the table).
const char* paxgz_reader_header_error_name(int index);

/// One path component: bytes of the header's path text.
struct PaxgzComponent {
  uint32_t offset;
  uint32_t length;
};

/// The parsed description of the current entry, valid until the next header is parsed.
struct PaxgzHeader {
  std::string path_text;                   // the stored bytes the components point into
  std::vector<PaxgzComponent> components;  // never empty for a parsed entry
  bool absolute = false;
  bool utf16 = false;                      // components are UTF-16LE units
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;  // bytes of data that follow the header block
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  std::string link_name;
  std::string uname;
  std::string gname;
  int64_t atime_sec = 0;
  uint32_t atime_nsec = 0;
  PaxgzType type = PaxgzType::FILE;

  std::string_view component(const PaxgzComponent& c) const {
    return std::string_view(path_text).substr(c.offset, c.length);
  }
};

/// Decides whether a global header's encoding name is acceptable.
using CheckEncoding = bool (*)(void* owner, std::string_view name);

/// Header parser state for one archive.
struct PaxgzHeaderParser {
  PaxgzHeader header;
  uint32_t flags = 0;
  std::string separator = "/";
  bool utf16 = false;
  std::string record_data;
  uint64_t record_remaining = 0;
  // Most record data one header may bring here; a reader may set less than the default.
  uint64_t record_budget = PAX_RECORD_DATA_BUDGET;
  bool fresh = true;  // the next header block starts a new entry
  CheckEncoding check_encoding = nullptr;
  void* owner = nullptr;
};

enum class ParseStep { MORE, ENTRY, END, FAILED };

/// Feeds one 512-byte block. ENTRY when an entry's header is complete (in `parser->header`),
/// END after the two zero blocks, FAILED with a header error index.
ParseStep parse_header_block(PaxgzHeaderParser* parser, std::span<const uint8_t, PAXGZ_BLOCK> block,
                             int* error_index);

/// True when the block is a ustar header with a matching checksum.
bool is_ustar_header(std::span<const uint8_t, PAXGZ_BLOCK> block);

/// Reads an octal field up to its first NUL or space. False on any other character.
[[nodiscard]] bool read_octal(std::span<const uint8_t> field, uint64_t* value);

}  // namespace quorl
