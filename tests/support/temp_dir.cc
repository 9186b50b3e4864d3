/*
 * Creates a uniquely named directory under the system temporary directory, removes it recursively
 * on destruction, and lists a directory's entries in sorted order.
 */
#include "support/temp_dir.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace quorl::test {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quorl-test.XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created path.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const std::string& path) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return {"(cannot be read)"};
  std::vector<std::string> names;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorl::test
