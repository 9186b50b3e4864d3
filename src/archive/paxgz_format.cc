/*
 * Turns file status into archive entry fields and writes ustar header blocks, adding pax extended
 * records for any value a fixed field cannot hold. An entry's header is an optional 'x' block with
 * padded records, then the ustar block. The global header is a 'g' block followed by one data
 * block carrying the charset name and path separator. Numeric fields are zero-padded octal. Each
 * block's checksum is stored last, and each pax record's length counts its own digits.
 */
#include "archive/paxgz_format.h"

#include <cerrno>
#include <cstring>

namespace quorl {

// The entry keeps data pointers into the strings returned by names, not copies. Those strings must
// stay alive until the entry has been written.
bool paxgz_entry_set_owner_names(PaxgzEntry* entry, const struct stat& info, AccountNames* names) {
  const std::string* uname = nullptr;
  const std::string* gname = nullptr;
  if (!names->user_name(info.st_uid, &uname) || !names->group_name(info.st_gid, &gname)) {
    return false;
  }
  entry->uname = uname->data();
  entry->uname_length = uint32_t(uname->size());
  entry->gname = gname->data();
  entry->gname_length = uint32_t(gname->size());
  return true;
}

// Any type other than regular file, symbolic link, directory or FIFO, such as a device or socket,
// is refused with EINVAL. Only a regular file keeps its size.
bool paxgz_entry_set_status(PaxgzEntry* entry, const struct stat& info, int* error) {
  entry->mode = info.st_mode;
  entry->uid = info.st_uid;
  entry->gid = info.st_gid;
  entry->mtime_sec = info.st_mtim.tv_sec;
  entry->mtime_nsec = uint32_t(info.st_mtim.tv_nsec);
  entry->atime_sec = info.st_atim.tv_sec;
  entry->atime_nsec = uint32_t(info.st_atim.tv_nsec);
  entry->is_file = S_ISREG(info.st_mode);
  entry->is_symlink = S_ISLNK(info.st_mode);
  entry->is_directory = S_ISDIR(info.st_mode);
  entry->is_fifo = S_ISFIFO(info.st_mode);
  if (!entry->is_file && !entry->is_symlink && !entry->is_directory && !entry->is_fifo) {
    *error = EINVAL;
    return false;
  }
  entry->size = entry->is_file ? uint64_t(info.st_size) : 0;
  return true;
}

namespace {

// The index constants select from this table directly, so the order of the texts must match them.
constexpr const char* WRITER_HEADER_ERRORS[] = {
    "global header allocation failed",
    "encoding name length too long",
    "too much extended header data required",
    "extended header value allocation failed",
    "ustar header passed an invalid chksum",
    "ustar header passed an invalid size",
    "current extended header value invalid",
};

// With low 0x20, control bytes and NUL fail. With low 0x01 only NUL fails. Bytes above 0x7F always
// fail.
bool printable(std::string_view text, uint8_t low) {
  for (unsigned char c : text) {
    if (c < low || c > 0x7F) return false;
  }
  return true;
}

// A text goes into a record when it is too long for its field or has bytes the field cannot carry.
bool needs_record(std::string_view text, uint32_t field_length, uint8_t low) {
  // For example, a name one byte longer than its field, or one holding a newline where low is
  // 0x20, goes into a record.
  return text.size() > field_length || !printable(text, low);
}

void put_text(std::span<uint8_t> block, uint32_t offset, std::string_view text) {
  // An empty view may have null data, so it is never passed to memcpy.
  if (!text.empty()) std::memcpy(block.data() + offset, text.data(), text.size());
}

// Fills the fields shared by global and extended header blocks.
bool build_pax_block(std::span<uint8_t, PAXGZ_BLOCK> block, std::string_view name, char type,
                     uint64_t data_size, int* error_index) {
  // Zero filling leaves unused fields and their terminators as NUL, so the checksum sees a fixed
  // block.
  std::memset(block.data(), 0, PAXGZ_BLOCK);
  put_text(block, USTAR_NAME, name);
  put_text(block, USTAR_MODE, "0000444");
  put_text(block, USTAR_UID, "7777777");
  put_text(block, USTAR_GID, "7777777");
  put_text(block, USTAR_MTIME, "00000000000");
  // Eleven octal digits hold at most 077777777777. A larger record size fails.
  if (!write_octal(block.subspan(USTAR_SIZE, 12), 11, data_size)) {
    *error_index = HEADER_BAD_SIZE;
    return false;
  }
  block[USTAR_TYPEFLAG] = static_cast<uint8_t>(type);
  // The magic "ustar", its NUL and version "00" make eight bytes. The explicit length keeps the
  // embedded NUL.
  put_text(block, USTAR_MAGIC, std::string_view("ustar\0" "00", 8));
  // The checksum comes last because it sums every other byte of the block.
  store_checksum(block);
  return true;
}

// The checks run in this order, so an entry marked as several types takes the first match. An
// entry with no flag is written as a regular file.
char entry_type_flag(const PaxgzEntry& entry) {
  if (entry.is_hard_link) return '1';
  if (entry.is_symlink) return '2';
  if (entry.is_directory) return '5';
  if (entry.is_fifo) return '6';
  return '0';
}

struct EntryTexts {
  std::string_view name, prefix, link, uname, gname;
};

// The pax records an entry needs, in their fixed order.
std::string entry_records(const PaxgzEntry& entry, const EntryTexts& t,
                          std::span<const uint8_t> separator, bool* path_record) {
  std::string records;
  *path_record = needs_record(t.name, USTAR_NAME_LEN, 0x20) ||
                 needs_record(t.prefix, USTAR_PREFIX_LEN, 0x01);
  // The record holds the full path, prefix and separator bytes before the name. Prefix "a",
  // separator "/" and name "b" give "a/b". An empty prefix gives just the name.
  if (*path_record) {
    std::string path(t.prefix);
    if (!t.prefix.empty()) path.append(reinterpret_cast<const char*>(separator.data()), separator.size());
    path.append(t.name);
    append_pax_record(&records, "path", path);
  }
  // 07777777 is the largest value the seven octal digits of the uid and gid fields hold.
  if (entry.uid > 07777777) append_pax_record(&records, "uid", std::to_string(entry.uid));
  if (entry.gid > 07777777) append_pax_record(&records, "gid", std::to_string(entry.gid));
  if (entry.is_file && entry.size > 077777777777ULL) {
    append_pax_record(&records, "size", std::to_string(entry.size));
  }
  // A fraction, a negative time or one past eleven octal digits cannot sit in the ustar field, so
  // it travels as a record.
  if (entry.mtime_nsec != 0 || entry.mtime_sec < 0 || entry.mtime_sec > 077777777777LL) {
    append_pax_record(&records, "mtime", pax_time_value(entry.mtime_sec, entry.mtime_nsec));
  }
  if (needs_record(t.link, USTAR_LINKNAME_LEN, 0x20)) append_pax_record(&records, "linkpath", t.link);
  if (needs_record(t.uname, USTAR_OWNER_LEN, 0x20)) append_pax_record(&records, "uname", t.uname);
  if (needs_record(t.gname, USTAR_OWNER_LEN, 0x20)) append_pax_record(&records, "gname", t.gname);
  // The ustar block has no access-time field, so any nonzero access time needs a record.
  if (entry.atime_sec != 0 || entry.atime_nsec != 0) {
    append_pax_record(&records, "atime", pax_time_value(entry.atime_sec, entry.atime_nsec));
  }
  return records;
}

void fill_entry_block(std::span<uint8_t, PAXGZ_BLOCK> block, const PaxgzEntry& entry,
                      const EntryTexts& t, bool path_record) {
  std::memset(block.data(), 0, PAXGZ_BLOCK);
  // With a path record the name and prefix fields stay zero.
  if (!path_record) {
    put_text(block, USTAR_NAME, t.name);
    put_text(block, USTAR_PREFIX, t.prefix);
  }
  // Every value that does not fit was moved into a record; those fields stay zero.
  (void)write_octal(block.subspan(USTAR_MODE, 8), 7, entry.mode & PAXGZ_MODE_MASK);
  (void)write_octal(block.subspan(USTAR_UID, 8), 7, entry.uid);
  (void)write_octal(block.subspan(USTAR_GID, 8), 7, entry.gid);
  (void)write_octal(block.subspan(USTAR_SIZE, 12), 11, entry.is_file ? entry.size : 0);
  // A time past eleven digits makes write_octal fail before writing, so the field stays zero and
  // the record carries it.
  if (entry.mtime_nsec == 0 && entry.mtime_sec >= 0) {
    (void)write_octal(block.subspan(USTAR_MTIME, 12), 11, static_cast<uint64_t>(entry.mtime_sec));
  }
  block[USTAR_TYPEFLAG] = static_cast<uint8_t>(entry_type_flag(entry));
  // A target that travels in a record still leaves its first bytes here: bsdtar takes an empty
  // link field for a hard link and turns a long symbolic link into an empty file.
  put_text(block, USTAR_LINKNAME, t.link.substr(0, USTAR_LINKNAME_LEN));
  put_text(block, USTAR_MAGIC, std::string_view("ustar\0" "00", 8));
  // An owner name that needs a record leaves its field zero.
  if (!needs_record(t.uname, USTAR_OWNER_LEN, 0x20)) put_text(block, USTAR_UNAME, t.uname);
  if (!needs_record(t.gname, USTAR_OWNER_LEN, 0x20)) put_text(block, USTAR_GNAME, t.gname);
  store_checksum(block);
}

std::string_view view(const char* data, uint32_t length) {
  // Null data gives an empty view whatever the stored length.
  return data == nullptr ? std::string_view() : std::string_view(data, length);
}

void pad_to_block(std::string* out) {
  // The outer modulo makes a size that is already a multiple of the block add nothing.
  out->append((PAXGZ_BLOCK - out->size() % PAXGZ_BLOCK) % PAXGZ_BLOCK, '\0');
}

}  // namespace

const char* paxgz_writer_header_error_name(int index) {
  // A negative index or one beyond HEADER_BAD_STATE gets the fallback text rather than reading
  // past the table.
  if (index < 0 || index > HEADER_BAD_STATE) return "unknown failure";
  return WRITER_HEADER_ERRORS[index];
}

bool write_octal(std::span<uint8_t> field, uint32_t digits, uint64_t value) {
  // Shifting a 64-bit value by 66 or more bits is undefined, and 22 or more digits hold any value,
  // so the range check applies only below 22. For example, value 64 fails with two digits, since
  // 64 >> 6 is 1.
  if (digits < 22 && (value >> (3 * digits)) != 0) return false;
  // Digits fill from the last position backwards, three bits each. The field must have room for
  // digits plus the NUL.
  for (uint32_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
  return true;
}

uint32_t header_checksum(std::span<const uint8_t, PAXGZ_BLOCK> block) {
  // The checksum field itself counts as eight spaces, whatever it holds now.
  uint32_t sum = 8 * ' ';
  for (uint32_t i = 0; i < PAXGZ_BLOCK; ++i) {
    if (i < USTAR_CHKSUM || i >= USTAR_CHKSUM + 8) sum += block[i];
  }
  return sum & 0x1FFFF;
}

void store_checksum(std::span<uint8_t, PAXGZ_BLOCK> block) {
  // 0x1FFFF is 377777 in octal: the reduced sum always fits six digits.
  (void)write_octal(block.subspan(USTAR_CHKSUM, 7), 6, header_checksum(block));
  // The field ends as six digits, a NUL and a space.
  block[USTAR_CHKSUM + 7] = ' ';
}

// A record's length includes its own decimal digits. With rest 5, one digit gives 6. With rest 98,
// two digits give 100, which needs three, so the result is 101.
uint64_t pax_record_length(uint64_t rest) {
  uint64_t digits = 1;
  uint64_t power = 10;
  while (rest >= power) {
    ++digits;
    power *= 10;
  }
  uint64_t length = rest + digits;
  if (length >= power) ++length;
  return length;
}

void append_pax_record(std::string* out, const char* keyword, std::string_view value) {
  // The bytes after the length are the space, the keyword, '=', the value and the newline.
  uint64_t rest = 1 + std::strlen(keyword) + 1 + value.size() + 1;
  out->append(std::to_string(pax_record_length(rest)));
  out->push_back(' ');
  out->append(keyword);
  out->push_back('=');
  out->append(value);
  out->push_back('\n');
}

// The fraction keeps up to nine digits with trailing zeros dropped. Seconds 5 with 500000000
// nanoseconds give "5.5".
std::string pax_time_value(int64_t seconds, uint32_t nanoseconds) {
  std::string value = std::to_string(seconds);
  if (nanoseconds == 0) return value;
  char fraction[16];
  // The modulo keeps the fraction at nine digits or fewer.
  std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds % 1000000000u);
  std::string_view digits(fraction);
  while (digits.back() == '0') digits.remove_suffix(1);
  value.append(digits);
  return value;
}

bool build_global_header(std::string* out, const char* encoding, std::span<const uint8_t> separator,
                         int* error_index) {
  std::string records;
  // A null encoding still writes a hdrcharset record, with an empty value.
  std::string_view name = encoding == nullptr ? std::string_view() : std::string_view(encoding);
  if (name.size() > PAXGZ_ENCODING_NAME_LIMIT) {
    *error_index = HEADER_ENCODING_TOO_LONG;
    return false;
  }
  append_pax_record(&records, "hdrcharset", name);
  append_pax_record(&records, "x-path-separator",
                    std::string_view(reinterpret_cast<const char*>(separator.data()), separator.size()));
  // The records must fit the single data block that follows the header block.
  if (records.size() > PAXGZ_BLOCK) {
    *error_index = HEADER_BAD_SIZE;
    return false;
  }
  size_t start = out->size();
  // Both blocks start zeroed, so the records' block is padded with NUL. On failure out is cut back
  // to its old size.
  out->resize(start + 2 * PAXGZ_BLOCK, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out->data() + start);
  if (!build_pax_block(std::span<uint8_t, PAXGZ_BLOCK>(bytes, PAXGZ_BLOCK), "global.hdr", 'g',
                       records.size(), error_index)) {
    out->resize(start);
    return false;
  }
  std::memcpy(bytes + PAXGZ_BLOCK, records.data(), records.size());
  return true;
}

bool build_entry_headers(std::string* out, const PaxgzEntry& entry, std::span<const uint8_t> separator,
                         uint32_t* counter, int* error_index) {
  EntryTexts texts{view(entry.name, entry.name_length), view(entry.prefix, entry.prefix_length),
                   view(entry.link, entry.link_length), view(entry.uname, entry.uname_length),
                   view(entry.gname, entry.gname_length)};
  bool path_record = false;
  // path_record tells fill_entry_block to leave the name and prefix fields empty.
  std::string records = entry_records(entry, texts, separator, &path_record);
  uint8_t block[PAXGZ_BLOCK];
  if (!records.empty()) {
    std::string name = "extended." + std::to_string(*counter) + ".hdr";
    if (!build_pax_block(block, name, 'x', records.size(), error_index)) return false;
    // The counter advances only when an extended header is written, so the names run
    // extended.0.hdr, extended.1.hdr and so on without gaps.
    ++*counter;
    out->append(reinterpret_cast<const char*>(block), PAXGZ_BLOCK);
    out->append(records);
    pad_to_block(out);
  }
  // The same buffer is reused for the entry block; it was already appended if it held the extended
  // header.
  fill_entry_block(block, entry, texts, path_record);
  out->append(reinterpret_cast<const char*>(block), PAXGZ_BLOCK);
  return true;
}

}  // namespace quorl
