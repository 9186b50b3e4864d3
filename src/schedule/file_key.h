// The name by which the scheduler knows a file: its path relative to the current directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/file_set.h"
#include "text/segmented_path.h"

namespace quorl {

/// A growable text that is rendered into again and again and only grows.
struct TextBuffer {
  char* data = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;

  TextBuffer() = default;
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  /// Makes the text empty (and NUL-terminated) keeping the allocation. False when memory is short.
  [[nodiscard]] bool clear();
  /// Appends `text` and keeps the whole NUL-terminated. False when memory is short.
  [[nodiscard]] bool append(std::string_view text);
  /// Makes room for `more` bytes and a NUL after the text. False when memory is short.
  [[nodiscard]] bool reserve(uint32_t more);
};

/// Renders file keys. A job's files are stored relative to the job's own root, which differs
/// between jobs of scripts in different directories; joining the root back and making the
/// result relative to the current directory gives one name per file for all jobs, and a name
/// that the file system calls can use from here.
class FileKeys {
 public:
  /// Takes the current directory (absolute, "/"-separated). False when memory is short.
  [[nodiscard]] bool init(const char* current_directory);

  /// Renders `root` joined with `path`, normalised and made relative to the current directory,
  /// into `out` ("." for the current directory itself). A relative `root` is taken relative to
  /// the current directory. False when memory is short.
  [[nodiscard]] bool render(const SegmentedPath* root, const SegmentedPath* path, TextBuffer* out);

  /// True when the key of `entry` (relative to `root`) is the entry's own text, as it is for a
  /// plain path whose root is the current directory: it need not be rendered.
  bool is_own_key(const SegmentedPath* root, const FileEntry& entry);

  /// render for a prepared job's file entry (relative to `root`). False when memory is short.
  [[nodiscard]] bool render(const SegmentedPath* root, const FileEntry& entry, TextBuffer* out);

 private:
  void push(const PathSegment* first, bool keep_trailing_empty);
  [[nodiscard]] bool render_joined(const SegmentedPath* root, const SegmentedPath* path,
                                   TextBuffer* out);
  bool is_remembered_root(const SegmentedPath* root) const;
  void remember_root(const SegmentedPath* root);

  std::vector<char> directory_text_;
  std::vector<std::string_view> directory_;  // the current directory's segments
  std::vector<std::string_view> joined_;     // scratch: root and path, normalised
  // The root met last (a job renders all its files in a row), as its segments each followed
  // by "/", and whether it lies at or below the current directory; then `root_key_` is its
  // key and a plain path's key is that key joined with the path.
  std::string root_segments_;
  uint32_t root_flags_ = 0;
  bool root_known_ = false;
  bool root_below_ = false;
  std::string root_key_;
};

}  // namespace quorl
