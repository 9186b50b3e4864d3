// The bytes of a paxgz archive: ustar header blocks, octal fields, checksums and pax records.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "runtime/account_names.h"

namespace quorl {

/// Whether the bytes just handed to a reader or writer core were the last of their source.
enum class DataEnd : uint8_t { MORE, ENDED };

constexpr uint32_t PAXGZ_BLOCK = 512;
constexpr uint32_t PAXGZ_MODE_MASK = 0xDFF;
constexpr uint64_t PAXGZ_PAX_SIZE_LIMIT = 1000000000;
constexpr uint32_t PAXGZ_MAX_RECORDS = 9;
constexpr uint32_t PAXGZ_ENCODING_NAME_LIMIT = 256;

// Header field offsets and lengths.
constexpr uint32_t USTAR_NAME = 0, USTAR_NAME_LEN = 100;
constexpr uint32_t USTAR_MODE = 100, USTAR_UID = 108, USTAR_GID = 116;
constexpr uint32_t USTAR_SIZE = 124, USTAR_MTIME = 136, USTAR_CHKSUM = 148;
constexpr uint32_t USTAR_TYPEFLAG = 156;
constexpr uint32_t USTAR_LINKNAME = 157, USTAR_LINKNAME_LEN = 100;
constexpr uint32_t USTAR_MAGIC = 257, USTAR_VERSION = 263;
constexpr uint32_t USTAR_UNAME = 265, USTAR_GNAME = 297, USTAR_OWNER_LEN = 32;
constexpr uint32_t USTAR_PREFIX = 345, USTAR_PREFIX_LEN = 155;

/// One entry handed to the writer; read while its headers are built, not kept.
struct PaxgzEntry {
  const char* name;
  uint32_t name_length;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  int64_t mtime_sec;
  uint32_t mtime_nsec;
  const char* link;
  uint32_t link_length;
  const char* uname;
  uint32_t uname_length;
  const char* gname;
  uint32_t gname_length;
  const char* prefix;
  uint32_t prefix_length;
  int64_t atime_sec;
  uint32_t atime_nsec;
  uint8_t is_file;
  uint8_t is_hard_link;
  uint8_t is_symlink;
  uint8_t is_directory;
  uint8_t is_fifo;
};

/// Fills the mode, owner numbers, times, kind and size of `entry` from `info` (an lstat
/// result); names, link and prefix are the caller's. False with `*error` EINVAL for a kind an
/// archive cannot hold (a device or a socket).
[[nodiscard]] bool paxgz_entry_set_status(PaxgzEntry* entry, const struct stat& info, int* error);

/// Points the owner names of `entry` at the names of `info`'s user and group in `names`, which
/// must outlive the entry. False only on a shortage of memory.
[[nodiscard]] bool paxgz_entry_set_owner_names(PaxgzEntry* entry, const struct stat& info,
                                               AccountNames* names);

// Header error indexes of the writer.
constexpr int HEADER_GLOBAL_ALLOCATION = 0;
constexpr int HEADER_ENCODING_TOO_LONG = 1;
constexpr int HEADER_TOO_MANY_RECORDS = 2;
constexpr int HEADER_VALUE_ALLOCATION = 3;
constexpr int HEADER_BAD_CHKSUM = 4;
constexpr int HEADER_BAD_SIZE = 5;
constexpr int HEADER_BAD_STATE = 6;

/// The name of a writer header error index ("unknown failure" outside the table).
const char* paxgz_writer_header_error_name(int index);

/// Writes `value` as `digits` zero-padded octal digits followed by a NUL. False when it needs
/// more digits.
[[nodiscard]] bool write_octal(std::span<uint8_t> field, uint32_t digits, uint64_t value);
/// The sum of the block's bytes with the checksum field counted as spaces, modulo 0x20000.
uint32_t header_checksum(std::span<const uint8_t, PAXGZ_BLOCK> block);
/// Stores the checksum as six octal digits, NUL and space.
void store_checksum(std::span<uint8_t, PAXGZ_BLOCK> block);

/// The self-counting length of a record whose rest (space, keyword, '=', value, newline) has
/// `rest` bytes.
uint64_t pax_record_length(uint64_t rest);
/// Appends one record "length keyword=value\n" to `out`.
void append_pax_record(std::string* out, const char* keyword, std::string_view value);
/// A time as a pax value: decimal seconds, then a point and the fraction without trailing zeros.
std::string pax_time_value(int64_t seconds, uint32_t nanoseconds);

/// Builds the global header block and its data block (1024 bytes) into `out`. False with a
/// header error index when the encoding name is too long or the records exceed one block.
[[nodiscard]] bool build_global_header(std::string* out, const char* encoding,
                                       std::span<const uint8_t> separator, int* error_index);

/// Appends the blocks of one entry to `out`: the extended header and its padded records when
/// needed, then the entry's own header block. `counter` numbers the extended headers.
[[nodiscard]] bool build_entry_headers(std::string* out, const PaxgzEntry& entry,
                                       std::span<const uint8_t> separator, uint32_t* counter,
                                       int* error_index);

}  // namespace quorl
