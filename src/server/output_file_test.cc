#include "server/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// Each row examines "out" as a regular file, then lets `swap` put something else in its place
// before the open, as a process of the job could.
TEST(OutputFile, OpensOnlyTheRegularFileThatWasExamined) {
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> swap;
    int error;  // 0: opened
  };
  const Row rows[] = {
      {"unchanged", [](const std::string&) {}, 0},
      {"a FIFO", [](const std::string& path) { unlink(path.c_str()); mkfifo(path.c_str(), 0600); },
       ESTALE},
      {"a link", [](const std::string& path) { unlink(path.c_str()); symlink("/etc/hostname", path.c_str()); },
       ELOOP},
      {"a directory", [](const std::string& path) { unlink(path.c_str()); mkdir(path.c_str(), 0700); },
       ESTALE},
      {"another file",
       [](const std::string& path) {
         unlink(path.c_str());
         test::write_file(path, "other");
       },
       ESTALE},
      {"nothing", [](const std::string& path) { unlink(path.c_str()); }, ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::string path = dir / "out";
    test::write_file(path, "content");
    struct stat examined;
    ASSERT_EQ(lstat(path.c_str(), &examined), 0);
    // A file kept open stops the swapped-in "another file" from reusing the inode.
    const int keep = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    row.swap(path);
    const int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = 0;
    const int fd = open_output_file(parent, "out", examined, &error);
    if (row.error == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      char buffer[16] = {};
      EXPECT_EQ(read(fd, buffer, sizeof buffer), 7);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, row.error);
    }
    close(parent);
    close(keep);
  }
}

}  // namespace
}  // namespace quorl
