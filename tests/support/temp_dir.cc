#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace quorl::test {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quorl-test.XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorl::test
