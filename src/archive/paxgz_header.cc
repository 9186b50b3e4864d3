/*
 * Turns a stream of 512-byte archive blocks into one entry description at a time.
 * parse_header_block is the single entry point. It sends a block to record-data collection while a
 * global or extended header's data is pending, to start_pax_data for 'g' and 'x' headers, or to
 * parse_entry for an entry header, and it detects the two-zero-block trailer. State lives in
 * PaxgzHeaderParser: its flags say which values an extended header already supplied, so the ustar
 * fields do not overwrite them, and `fresh` makes the first header of each entry reset the
 * previous description. Global records set the encoding and separator for every later path split.
 */
#include "archive/paxgz_header.h"

#include <cstring>

namespace quorl {

namespace {

// Indexed by the PARSE_* constants, so this order must match their values 0 to 9.
constexpr const char* READER_HEADER_ERRORS[] = {
    "corrupt ustar header read",
    "corrupt pax global header read",
    "corrupt pax extended header read",
    "corrupt pax extended header contents read",
    "corrupt trailer read",
    "unknown ustar record type",
    "header data could not be allocated",
    "encoding name is too long",
    "separator in header too long",
    "unknown encoding",
};

bool all_zero(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// A text field ends at its first NUL (a zero unit at an even offset in UTF-16 archives).
std::string_view text_field(std::span<const uint8_t, PAXGZ_BLOCK> block, uint32_t offset,
                            uint32_t length, bool utf16) {
  const char* start = reinterpret_cast<const char*>(block.data() + offset);
  uint32_t end = 0;
  // The scan moves by whole units and stops only at a zero pair; with no terminator the whole
  // field is used, including a trailing odd byte: for the 155-byte prefix the loop stops at 154
  // and end becomes 155.
  if (utf16) {
    while (end + 1 < length && (start[end] != 0 || start[end + 1] != 0)) end += 2;
    if (end + 1 >= length) end = length;
  } else {
    while (end < length && start[end] != 0) ++end;
  }
  return std::string_view(start, end);
}

// With one-byte units any byte of the separator string matches, so a two-character separator
// accepts either one; with two-byte units the separator is read as pairs, and an odd last byte of
// it never matches.
bool is_separator(const PaxgzHeaderParser& parser, std::string_view text, size_t at, size_t unit) {
  const std::string& sep = parser.separator;
  if (unit == 1) return sep.find(text[at]) != std::string::npos;
  for (size_t i = 0; i + 1 < sep.size(); i += 2) {
    if (sep[i] == text[at] && sep[i + 1] == text[at + 1]) return true;
  }
  return false;
}

// Appends `text` to the header's path text and its components; `first` decides absoluteness.
void split_into_header(PaxgzHeaderParser* parser, std::string_view text, bool first) {
  PaxgzHeader& h = parser->header;
  size_t unit = parser->utf16 ? 2 : 1;
  // Component offsets index the whole path text, so they are shifted by what earlier calls
  // appended; prefix and name are stored back to back with nothing between them, and only the
  // components carry the split.
  size_t base = h.path_text.size();
  h.path_text.append(text);
  size_t start = 0;
  // A trailing odd byte of UTF-16 text is never tested as a separator but stays in the last
  // component.
  size_t usable = text.size() - text.size() % unit;
  for (size_t i = 0; i < usable; i += unit) {
    if (!is_separator(*parser, text, i, unit)) continue;
    // Only a separator at the very start of the first piece marks the path absolute, and empty
    // pieces between repeated separators add no component: "/a//b" is absolute with components a
    // and b.
    if (i == 0 && first) h.absolute = true;
    if (i > start) h.components.push_back({uint32_t(base + start), uint32_t(i - start)});
    start = i + unit;
  }
  // Text made only of separators adds no component, which parse_entry rejects when the whole path
  // ends up with none.
  if (text.size() > start) h.components.push_back({uint32_t(base + start), uint32_t(text.size() - start)});
}

// Decimal digits up to the end, a space or a NUL.
bool parse_decimal(std::string_view value, uint64_t limit, uint64_t* out) {
  // An empty value, or one starting with a space, yields 0 and succeeds.
  uint64_t result = 0;
  for (char c : value) {
    if (c == ' ' || c == '\0') break;
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying that result * 10 + digit stays within `limit`: with UINT32_MAX,
    // result 429496729 accepts digit 5 because (4294967295 - 5) / 10 = 429496729, but rejects 6.
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *out = result;
  return true;
}

// Decimal seconds with an optional fraction of which nine digits count.
bool parse_time(std::string_view value, int64_t* seconds, uint32_t* nanoseconds) {
  // Only the seconds carry the sign: "-1.5" gives -1 seconds and 500000000 nanoseconds.
  bool negative = !value.empty() && value[0] == '-';
  if (negative) value.remove_prefix(1);
  size_t point = value.find('.');
  uint64_t whole = 0;
  // The whole part may be empty, so ".5" reads as 0 seconds; the INT64_MAX limit keeps the
  // negation in range.
  if (!parse_decimal(value.substr(0, point), INT64_MAX, &whole)) return false;
  uint32_t fraction = 0;
  if (point != std::string_view::npos) {
    std::string_view digits = value.substr(point + 1);
    for (size_t i = 0; i < digits.size(); ++i) {
      if (digits[i] < '0' || digits[i] > '9') return false;
      // Digits past the ninth are checked but dropped, and a shorter fraction is scaled up: "12"
      // becomes 120000000.
      if (i < 9) fraction = fraction * 10 + uint32_t(digits[i] - '0');
    }
    for (size_t i = digits.size(); i < 9; ++i) fraction *= 10;
  }
  *seconds = negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
  *nanoseconds = fraction;
  return true;
}

bool utf16_encoding_name(std::string_view name) {
  // Only the first six characters are examined, with the letters case-insensitive, so an
  // eight-character name qualifies whatever its last two characters are.
  if (name.size() != 6 && name.size() != 8) return false;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
  return upper(name[0]) == 'U' && upper(name[1]) == 'T' && upper(name[2]) == 'F' &&
         (name[3] == '-' || name[3] == '_') && name[4] == '1' && name[5] == '6';
}

bool apply_global_record(PaxgzHeaderParser* parser, std::string_view key, std::string_view value,
                         int* error_index) {
  // Unknown global keywords are ignored. Without a check_encoding callback, any encoding name of
  // up to 255 bytes is accepted, and one naming UTF-16 switches later text fields and path splits
  // to two-byte units.
  if (key == "hdrcharset") {
    if (value.size() > 255) return (*error_index = PARSE_ENCODING_TOO_LONG), false;
    if (parser->check_encoding != nullptr && !parser->check_encoding(parser->owner, value)) {
      return (*error_index = PARSE_UNKNOWN_ENCODING), false;
    }
    parser->utf16 = utf16_encoding_name(value);
  } else if (key == "x-path-separator") {
    // The separator replaces the default "/" for every later path split and may have at most three
    // bytes.
    if (value.size() > 3) return (*error_index = PARSE_SEPARATOR_TOO_LONG), false;
    parser->separator.assign(value);
  }
  return true;
}

bool apply_extended_record(PaxgzHeaderParser* parser, std::string_view key, std::string_view value) {
  PaxgzHeader& h = parser->header;
  uint64_t number = 0;
  // Each known keyword overwrites its value in the shared header and sets a PAX_HAS_ flag, so
  // parse_entry keeps it over the ustar field. Unknown keywords are ignored, and a later record
  // for the same keyword wins.
  if (key == "path") {
    // A path record replaces any earlier path, including its absoluteness, rather than appending
    // to it.
    h.path_text.clear();
    h.components.clear();
    h.absolute = false;
    split_into_header(parser, value, true);
    parser->flags |= PAX_HAS_PATH;
  } else if (key == "linkpath") {
    h.link_name.assign(value);
    parser->flags |= PAX_HAS_LINKPATH;
  } else if (key == "uname") {
    h.uname.assign(value);
    parser->flags |= PAX_HAS_UNAME;
  } else if (key == "gname") {
    h.gname.assign(value);
    parser->flags |= PAX_HAS_GNAME;
  } else if (key == "uid" || key == "gid") {
    // A uid or gid above UINT32_MAX fails the record, and the caller's index stays at corrupt
    // records.
    if (!parse_decimal(value, UINT32_MAX, &number)) return false;
    (key == "uid" ? h.uid : h.gid) = static_cast<uint32_t>(number);
    parser->flags |= key == "uid" ? PAX_HAS_UID : PAX_HAS_GID;
  } else if (key == "size") {
    if (!parse_decimal(value, UINT64_MAX, &h.size)) return false;
    parser->flags |= PAX_HAS_SIZE;
  } else if (key == "mtime") {
    if (!parse_time(value, &h.mtime_sec, &h.mtime_nsec)) return false;
    parser->flags |= PAX_HAS_MTIME;
  } else if (key == "atime") {
    if (!parse_time(value, &h.atime_sec, &h.atime_nsec)) return false;
    parser->flags |= PAX_HAS_ATIME;
  }
  return true;
}

// Parses "length keyword=value\n" records left to right.
bool parse_records(PaxgzHeaderParser* parser, bool global, int* error_index) {
  std::string_view data = parser->record_data;
  while (!data.empty()) {
    size_t digits = 0;
    uint64_t length = 0;
    while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') {
      length = length * 10 + uint64_t(data[digits] - '0');
      // Stopping as soon as the length exceeds what remains keeps a long run of digits from
      // overflowing; the check below then rejects it.
      if (length > data.size()) break;
      ++digits;
    }
    *error_index = PARSE_CORRUPT_RECORDS;
    // The length counts its own digits and the space, so it must exceed the digit count; together
    // with the size check, this keeps data[digits] in range.
    if (digits == 0 || length == 0 || length > data.size() || digits >= length) return false;
    if (data[digits] != ' ' && data[digits] != '\0') return false;
    // Example: "20 hdrcharset=UTF-8\n" has two digits and length 20, so the record is the 17 bytes
    // after the space, with key "hdrcharset" and value "UTF-8".
    std::string_view record = data.substr(digits + 1, length - digits - 1);
    size_t equals = record.find('=');
    if (equals == std::string_view::npos || record.empty()) return false;
    std::string_view key = record.substr(0, equals);
    // The record's last byte, its newline, is not part of the value.
    std::string_view value = record.substr(equals + 1);
    if (!value.empty()) value.remove_suffix(1);
    if (global) {
      if (!apply_global_record(parser, key, value, error_index)) return false;
    } else if (!apply_extended_record(parser, key, value)) {
      return false;
    }
    // Records are consumed by their declared length, not by searching for a newline.
    data.remove_prefix(length);
  }
  return true;
}

// The first header of an entry drops what the previous entry left behind.
void start_fresh_header(PaxgzHeaderParser* parser) {
  // An extended header clears `fresh` when it starts, so the entry header that follows keeps the
  // extended values; a global header never resets the description.
  if (!parser->fresh) return;
  parser->header = PaxgzHeader();
  parser->fresh = false;
}

ParseStep take_record_data(PaxgzHeaderParser* parser, std::span<const uint8_t, PAXGZ_BLOCK> block,
                           int* error_index) {
  // Only the first record_remaining bytes of the last block are data, and the rest is padding.
  size_t take = parser->record_remaining < PAXGZ_BLOCK ? size_t(parser->record_remaining) : PAXGZ_BLOCK;
  parser->record_data.append(reinterpret_cast<const char*>(block.data()), take);
  parser->record_remaining -= take;
  if (parser->record_remaining != 0) return ParseStep::MORE;
  // The in-data flags are cleared before parsing, so the next block is read as a header even when
  // the records fail.
  bool global = (parser->flags & PAX_IN_GLOBAL_DATA) != 0;
  parser->flags &= ~(PAX_IN_GLOBAL_DATA | PAX_IN_EXTENDED_DATA);
  parser->flags |= PAX_HEADER_COMPLETED;
  bool ok = parse_records(parser, global, error_index);
  // A large record's memory goes with it rather than staying for the rest of the archive.
  std::string().swap(parser->record_data);
  return ok ? ParseStep::MORE : ParseStep::FAILED;
}

ParseStep start_pax_data(PaxgzHeaderParser* parser, std::span<const uint8_t, PAXGZ_BLOCK> block,
                         bool global, int* error_index) {
  uint64_t size = 0;
  // A size that is not octal or is above a billion counts as a corrupt header; a size within that
  // but over the parser's budget is reported as a memory shortage.
  if (!read_octal(block.subspan(USTAR_SIZE, 12), &size) || size > PAXGZ_PAX_SIZE_LIMIT) {
    *error_index = global ? PARSE_CORRUPT_GLOBAL : PARSE_CORRUPT_EXTENDED;
    return ParseStep::FAILED;
  }
  if (size > parser->record_budget) {
    *error_index = PARSE_NO_MEMORY;
    return ParseStep::FAILED;
  }
  // Only an extended header belongs to an entry, so only it drops the previous entry's values.
  if (!global) start_fresh_header(parser);
  parser->flags |= global ? PAX_IN_GLOBAL_DATA : PAX_IN_EXTENDED_DATA;
  parser->record_remaining = size;
  parser->record_data.clear();
  // The budget check above bounds this reservation.
  parser->record_data.reserve(size_t(size));
  // With zero data there is no block to wait for, so the header is complete at once.
  if (size != 0) return ParseStep::MORE;
  parser->flags &= ~(PAX_IN_GLOBAL_DATA | PAX_IN_EXTENDED_DATA);
  parser->flags |= PAX_HEADER_COMPLETED;
  return ParseStep::MORE;
}

bool type_from_flag(uint8_t flag, PaxgzType* type) {
  switch (flag) {
    // A NUL typeflag and '7' both read as regular files, and '3' and '4' both map to DEVICE.
    case 0: case '0': case '7': *type = PaxgzType::FILE; return true;
    case '1': *type = PaxgzType::HARD_LINK; return true;
    case '2': *type = PaxgzType::SYMLINK; return true;
    case '3': case '4': *type = PaxgzType::DEVICE; return true;
    case '5': *type = PaxgzType::DIRECTORY; return true;
    case '6': *type = PaxgzType::FIFO; return true;
    default: return false;
  }
}

// Numeric fields the extended header did not supply.
bool read_numeric_fields(PaxgzHeaderParser* parser, std::span<const uint8_t, PAXGZ_BLOCK> block) {
  PaxgzHeader& h = parser->header;
  uint64_t value = 0;
  // The mode always comes from the ustar field. The other numbers come from it only when no
  // extended record supplied them, and an octal mtime carries no fraction.
  if (!read_octal(block.subspan(USTAR_MODE, 8), &value)) return false;
  h.mode = static_cast<uint32_t>(value);
  if (!(parser->flags & PAX_HAS_UID)) {
    if (!read_octal(block.subspan(USTAR_UID, 8), &value)) return false;
    h.uid = static_cast<uint32_t>(value);
  }
  if (!(parser->flags & PAX_HAS_GID)) {
    if (!read_octal(block.subspan(USTAR_GID, 8), &value)) return false;
    h.gid = static_cast<uint32_t>(value);
  }
  if (!(parser->flags & PAX_HAS_SIZE) && !read_octal(block.subspan(USTAR_SIZE, 12), &h.size)) return false;
  if (!(parser->flags & PAX_HAS_MTIME)) {
    if (!read_octal(block.subspan(USTAR_MTIME, 12), &value)) return false;
    h.mtime_sec = static_cast<int64_t>(value);
    h.mtime_nsec = 0;
  }
  return true;
}

ParseStep parse_entry(PaxgzHeaderParser* parser, std::span<const uint8_t, PAXGZ_BLOCK> block,
                      int* error_index) {
  // Does nothing when an extended header already started this entry.
  start_fresh_header(parser);
  PaxgzHeader& h = parser->header;
  h.utf16 = parser->utf16;
  if (!type_from_flag(block[USTAR_TYPEFLAG], &h.type)) return (*error_index = PARSE_UNKNOWN_TYPE), ParseStep::FAILED;
  *error_index = PARSE_CORRUPT_USTAR;
  if (!read_numeric_fields(parser, block)) return ParseStep::FAILED;
  bool wide = parser->utf16;
  // The prefix is split first and may make the path absolute; the name can do so only when the
  // prefix is empty.
  if (!(parser->flags & PAX_HAS_PATH)) {
    std::string_view prefix = text_field(block, USTAR_PREFIX, USTAR_PREFIX_LEN, wide);
    split_into_header(parser, prefix, true);
    split_into_header(parser, text_field(block, USTAR_NAME, USTAR_NAME_LEN, wide), prefix.empty());
  }
  if (!(parser->flags & PAX_HAS_LINKPATH)) h.link_name.assign(text_field(block, USTAR_LINKNAME, USTAR_LINKNAME_LEN, wide));
  if (!(parser->flags & PAX_HAS_UNAME)) h.uname.assign(text_field(block, USTAR_UNAME, USTAR_OWNER_LEN, wide));
  if (!(parser->flags & PAX_HAS_GNAME)) h.gname.assign(text_field(block, USTAR_GNAME, USTAR_OWNER_LEN, wide));
  // The block has no atime field, so without a record the access time is zero.
  if (!(parser->flags & PAX_HAS_ATIME)) h.atime_sec = 0, h.atime_nsec = 0;
  // The value flags are cleared before the validity checks, so they are gone whichever way this
  // returns.
  parser->flags &= ~(PAX_VALUE_FLAGS | PAX_HEADER_COMPLETED);
  // A path with no components, such as empty fields or only separators, is rejected.
  if (h.components.empty()) return ParseStep::FAILED;
  bool link = h.type == PaxgzType::HARD_LINK || h.type == PaxgzType::SYMLINK;
  if (link && h.link_name.empty()) return ParseStep::FAILED;
  // Only a completed entry marks the next header as a new entry; until then the description stays
  // in parser->header.
  parser->fresh = true;
  return ParseStep::ENTRY;
}

}  // namespace

const char* paxgz_reader_header_error_name(int index) {
  // Bounds-checks against the last reader index, so any other int gets the fallback name.
  if (index < 0 || index > PARSE_UNKNOWN_ENCODING) return "unknown failure";
  return READER_HEADER_ERRORS[index];
}

bool read_octal(std::span<const uint8_t> field, uint64_t* value) {
  uint64_t result = 0;
  for (uint8_t c : field) {
    // A NUL or space ends the field, so an all-NUL field reads as 0.
    if (c == 0 || c == ' ') break;
    if (c < '0' || c > '7') return false;
    // A value with any of its top three bits set would overflow when multiplied by 8, so rejecting
    // it here means every value that fits 64 bits is accepted and none wraps.
    if (result >> 61) return false;
    result = result * 8 + (c - '0');
  }
  *value = result;
  return true;
}

bool is_ustar_header(std::span<const uint8_t, PAXGZ_BLOCK> block) {
  // Compares the six bytes of "ustar" and its NUL; the version bytes are not checked.
  if (std::memcmp(block.data() + USTAR_MAGIC, "ustar", 6) != 0) return false;
  uint64_t stored = 0;
  if (!read_octal(block.subspan(USTAR_CHKSUM, 8), &stored)) return false;
  // The stored checksum is read as octal up to its NUL or space, which matches the six digits, NUL
  // and space the writer stores.
  return stored == header_checksum(block);
}

ParseStep parse_header_block(PaxgzHeaderParser* parser, std::span<const uint8_t, PAXGZ_BLOCK> block,
                             int* error_index) {
  // While a pax header's data is pending, every block is taken as data, whatever it contains.
  if (parser->flags & (PAX_IN_GLOBAL_DATA | PAX_IN_EXTENDED_DATA)) {
    return take_record_data(parser, block, error_index);
  }
  // Once a zero block is seen, no further header is accepted, and the next block must be the
  // second zero block.
  bool header = !(parser->flags & PAX_ZERO_BLOCK_SEEN) && is_ustar_header(block);
  if (!header) {
    // Any non-zero block that is not a valid header, before or after the first zero block, is
    // reported as trailer corruption.
    if (!all_zero(block)) return (*error_index = PARSE_CORRUPT_TRAILER), ParseStep::FAILED;
    if (!(parser->flags & PAX_ZERO_BLOCK_SEEN)) {
      parser->flags |= PAX_ZERO_BLOCK_SEEN;
      return ParseStep::MORE;
    }
    parser->flags |= PAX_ARCHIVE_END;
    return ParseStep::END;
  }
  // A new header block clears the completed mark left by a preceding pax header.
  parser->flags &= ~PAX_HEADER_COMPLETED;
  uint8_t type = block[USTAR_TYPEFLAG];
  if (type == 'g' || type == 'x') return start_pax_data(parser, block, type == 'g', error_index);
  return parse_entry(parser, block, error_index);
}

}  // namespace quorl
