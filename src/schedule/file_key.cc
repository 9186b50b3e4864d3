/*
 * Turns a job's root plus a file path into one key relative to the current directory, and holds
 * TextBuffer, the growable NUL-terminated output that keys are written into. init splits the
 * current directory into segments once. render then checks whether the path is plain and whether
 * its root is the one met last, and caches that root's key so each further file of a job needs
 * only a copy. Paths with dots or empty segments, and roots outside the current directory, go to
 * render_joined, which normalises through push and climbs with "..". The entry overloads do the
 * same on a FileEntry's text and split that text into segments only when it is not plain.
 */
#include "schedule/file_key.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorl {

TextBuffer::~TextBuffer() { std::free(data); }

// A buffer with no allocation gets one through an empty append (one byte needed, 64 allocated), so
// data is never null after a true return.
bool TextBuffer::clear() {
  length = 0;
  if (capacity == 0) return append({});
  data[0] = '\0';
  return true;
}

bool TextBuffer::reserve(uint32_t more) {
  // The NUL is counted, and the sum is done in 64 bits so it cannot wrap; for example, length 10
  // and more 5 need 16 bytes.
  const uint64_t needed = static_cast<uint64_t>(length) + more + 1;
  if (needed > UINT32_MAX) return false;
  if (needed > capacity) {
    // At least doubles, with a floor of 64 and a ceiling of UINT32_MAX; for example, capacity 64
    // needing 70 becomes 128.
    uint64_t grown = std::max<uint64_t>(needed, static_cast<uint64_t>(capacity) * 2);
    grown = std::min<uint64_t>(std::max<uint64_t>(grown, 64), UINT32_MAX);
    auto* bigger = static_cast<char*>(std::realloc(data, grown));
    // realloc leaves the old block in place on failure, so data and capacity stay valid.
    if (bigger == nullptr) return false;
    data = bigger;
    capacity = static_cast<uint32_t>(grown);
  }
  return true;
}

bool TextBuffer::append(std::string_view text) {
  // A size that cannot fit the 32-bit length is refused before the narrowing cast.
  if (text.size() >= UINT32_MAX || !reserve(static_cast<uint32_t>(text.size()))) return false;
  // An empty view may carry a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(data + length, text.data(), text.size());
  length += static_cast<uint32_t>(text.size());
  data[length] = '\0';
  return true;
}

bool FileKeys::init(const char* current_directory) {
  const size_t length = std::strlen(current_directory);
  // directory_ holds views into this copy, so the caller's string need not outlive the object.
  directory_text_.assign(current_directory, current_directory + length);
  directory_.clear();
  // The cached root key was relative to the old directory.
  root_known_ = false;
  const std::string_view text(directory_text_.data(), directory_text_.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty pieces are skipped, so "/" gives no segments and "/home//u/" gives home and u.
    if (end > start) directory_.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Appends the segments from `first` on, resolving "." and "..". A ".." at the top of an
// absolute path stays at the top, as the file system does. An empty segment (the root "/",
// or a doubled separator) only counts at the very end of the path, as a trailing separator.
void FileKeys::push(const PathSegment* first, bool keep_trailing_empty) {
  for (const PathSegment* s = first; s != nullptr; s = s->next) {
    const std::string_view segment(s->data, s->length);
    // An empty segment survives only as the last one with keep_trailing_empty, so "d//" keeps one
    // and renders as "d/".
    if (segment == "." || (segment.empty() && (s->next != nullptr || !keep_trailing_empty))) continue;
    // A ".." removes the segment before it and is dropped at the top, so root "/.." with "x" is
    // "/x".
    if (segment == ".." && !joined_.empty() && joined_.back() != "..") {
      joined_.pop_back();
    } else if (segment != ".." || !joined_.empty()) {
      joined_.push_back(segment);
    }
  }
}

namespace {

// No ".", "..", or empty segment: joined to a root such a path needs no normalising.
bool is_plain(const SegmentedPath* path) {
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) {
    const std::string_view segment(s->data, s->length);
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

}  // namespace

bool FileKeys::is_remembered_root(const SegmentedPath* root) const {
  // The flags must match too, since equal segments name different places in absolute and relative
  // roots.
  if (!root_known_ || root->flags != root_flags_) return false;
  size_t at = 0;
  for (const PathSegment* s = root->first; s != nullptr; s = s->next) {
    // The size test comes first so that memcmp and the "/" lookup stay inside the string; the "/"
    // test keeps root "a" from matching a remembered "ab/".
    if (root_segments_.size() - at < s->length + 1 ||
        std::memcmp(root_segments_.data() + at, s->data, s->length) != 0 ||
        root_segments_[at + s->length] != '/') {
      return false;
    }
    at += s->length + 1;
  }
  // Rules out a remembered root that is longer: "home/u/p/obj/" against root home/u/p ends with at
  // 9 of 13.
  return at == root_segments_.size();
}

void FileKeys::remember_root(const SegmentedPath* root) {
  root_segments_.clear();
  for (const PathSegment* s = root->first; s != nullptr; s = s->next) {
    root_segments_.append(s->data, s->length);
    root_segments_ += '/';
  }
  root_flags_ = root->flags;
  root_known_ = true;
  joined_.clear();
  if ((root->flags & PATH_ABSOLUTE) == 0) joined_ = directory_;
  push(root->first, false);
  // For example, directory home/u/p and root /home/u/p/obj give key "obj"; the root home/u/p
  // itself gives "".
  root_below_ = joined_.size() >= directory_.size() &&
                std::equal(directory_.begin(), directory_.end(), joined_.begin());
  root_key_.clear();
  if (!root_below_) return;
  for (size_t i = directory_.size(); i < joined_.size(); ++i) {
    if (!root_key_.empty()) root_key_ += '/';
    root_key_.append(joined_[i]);
  }
}

bool FileKeys::render(const SegmentedPath* root, const SegmentedPath* path, TextBuffer* out) {
  // A dot or empty segment could change or leave the root, so only plain paths may be appended to
  // its key.
  if (!is_plain(path)) return render_joined(root, path, out);
  if (!is_remembered_root(root)) remember_root(root);
  if (!root_below_) return render_joined(root, path, out);
  // The root's key, then each segment after a "/" (none before the first when the key is
  // empty): measured first, so the buffer grows at most once and the bytes are copied straight.
  uint64_t length = root_key_.size();
  // Each segment counts its bytes plus a separator, and an empty key writes no first separator:
  // key "" with "src/a.c" gives 4+4-1 = 7, and key "obj" with "a.o" gives 3+4 = 7.
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) length += s->length + 1;
  if (root_key_.empty() && length != 0) --length;
  // Zero bytes means the root is the current directory and the path is empty.
  if (length == 0) return out->clear() && out->append(".");
  if (length >= UINT32_MAX || !out->clear() || !out->reserve(static_cast<uint32_t>(length))) {
    return false;
  }
  // Writes exactly the measured bytes and the NUL, which reserve made room for.
  char* at = out->data;
  std::memcpy(at, root_key_.data(), root_key_.size());
  at += root_key_.size();
  bool first = root_key_.empty();
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) {
    if (!first) *at++ = '/';
    std::memcpy(at, s->data, s->length);
    at += s->length;
    first = false;
  }
  *at = '\0';
  // Set by hand, since these bytes bypassed append.
  out->length = static_cast<uint32_t>(length);
  return true;
}

namespace {

// No ".", "..", or empty segment in a prepared entry's text: as is_plain.
bool is_plain_text(const FileEntry& entry) {
  // A flagged trailing empty segment is not plain even when the text does not show one.
  if ((entry.flags & FILE_EMPTY_LAST) != 0) return false;
  const std::string_view text(entry.text(), entry.length());
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    // A doubled or trailing separator gives an empty piece, so "a//b" and "a/" are not plain.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool FileKeys::is_own_key(const SegmentedPath* root, const FileEntry& entry) {
  // An empty text is excluded because its key would be ".", not its own text.
  if (entry.length() == 0 || !is_plain_text(entry)) return false;
  if (!is_remembered_root(root)) remember_root(root);
  // Only a root equal to the current directory has an empty key.
  return root_below_ && root_key_.empty();
}

bool FileKeys::render(const SegmentedPath* root, const FileEntry& entry, TextBuffer* out) {
  if (is_plain_text(entry)) {
    if (!is_remembered_root(root)) remember_root(root);
    if (root_below_) {
      // The root's key and the text, with a "/" between when both have segments.
      const bool between = !root_key_.empty() && entry.length() != 0;
      const uint64_t length = root_key_.size() + (between ? 1 : 0) + entry.length();
      if (length == 0) return out->clear() && out->append(".");
      // Reserving the whole length first leaves the three appends with no further growth.
      if (length >= UINT32_MAX || !out->clear() || !out->reserve(static_cast<uint32_t>(length))) {
        return false;
      }
      return out->append(root_key_) && (!between || out->append("/")) &&
             out->append({entry.text(), entry.length()});
    }
  }
  // The rare entry with dots, a trailing separator or a root outside the current directory
  // goes through its segments.
  FileList one{};
  // The split works on a copy, so the caller's entry is untouched; the list is released on both
  // outcomes.
  FileEntry copy = entry;
  one.entries = &copy;
  one.count = 1;
  const bool rendered = file_list_split(&one, true) && render(root, one.sorted()[0], out);
  file_list_release_paths(&one);
  return rendered;
}

// Writes one ".." for each directory segment past the common prefix, then the rest of joined_;
// with directory home/u/p, root /home/v and path x, the common prefix is 1, so the key is
// "../../v/x".
bool FileKeys::render_joined(const SegmentedPath* root, const SegmentedPath* path, TextBuffer* out) {
  joined_.clear();
  if ((root->flags & PATH_ABSOLUTE) == 0) joined_ = directory_;
  push(root->first, false);
  push(path->first, true);
  const auto mismatch = std::mismatch(joined_.begin(), joined_.end(), directory_.begin(),
                                      directory_.end());
  const size_t common = static_cast<size_t>(mismatch.first - joined_.begin());
  if (!out->clear()) return false;
  bool first = true;
  for (size_t up = common; up < directory_.size(); ++up) {
    if (!out->append(first ? ".." : "/..")) return false;
    first = false;
  }
  for (size_t i = common; i < joined_.size(); ++i) {
    if ((!first && !out->append("/")) || !out->append(joined_[i])) return false;
    first = false;
  }
  // Nothing written means the joined path is the current directory itself.
  return !first || out->append(".");
}

}  // namespace quorl
