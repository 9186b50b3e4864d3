// Temporary files of one test: TMPDIR points into a fresh directory and the registry starts
// empty; afterwards every registered file is removed and TMPDIR restored.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/temp_file.h"
#include "support/temp_dir.h"

namespace quorl::test {

class ScopedTempFiles {
 public:
  ScopedTempFiles() {
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    setenv("TMPDIR", dir_.path().c_str(), 1);
    temp_files_reset();
  }
  ~ScopedTempFiles() {
    temp_files_remove_all();
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedTempFiles(const ScopedTempFiles&) = delete;
  ScopedTempFiles& operator=(const ScopedTempFiles&) = delete;

  /// The directory the files are made in.
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace quorl::test
