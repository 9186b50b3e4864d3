// The files quorl-report writes: each is made beside its final name and renamed into place
// when complete, so that a failed run leaves an earlier report whole.
#pragma once

#include <cstdio>
#include <string>

namespace quorl {

/// A file being written under a temporary name beside `path`.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  /// Removes the temporary file unless it was committed.
  ~PendingFile();

  /// Creates the temporary file. False with `error` set when it cannot be made.
  [[nodiscard]] bool create(const std::string& path, std::string* error);
  FILE* stream() const { return stream_; }
  /// Flushes and closes the file and renames it to its final name, with the permissions a new
  /// file gets. False with `error` set when a write failed or the rename did.
  [[nodiscard]] bool commit(std::string* error);

 private:
  std::string path_;
  std::string temporary_;
  FILE* stream_ = nullptr;
};

}  // namespace quorl
