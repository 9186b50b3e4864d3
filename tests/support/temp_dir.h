// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <vector>

namespace quorl::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// `relative` below the directory.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

/// The names in directory `path`, sorted, without "." and ".."; {"(cannot be read)"} when it
/// cannot be listed.
std::vector<std::string> names_in(const std::string& path);

}  // namespace quorl::test
