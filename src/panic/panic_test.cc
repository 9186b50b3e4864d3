// The own path, the reading of the panic map, and the temporary-file list the map comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "panic/own_path.h"
#include "panic/panic_map.h"
#include "runtime/temp_file.h"
#include "support/process.h"
#include "support/scoped_temp_files.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using namespace std::string_literals;

// Writes a one-line shell script and sets its mode, so rows can tell executable files (0755) from
// plain ones (0644); the ASSERT ends only this helper, not the calling test.
void make_program(const std::string& path, mode_t mode) {
  test::write_file(path, "#!/bin/sh\n");
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Runs `body` with the current directory set to `dir`.
template <typename Body>
void in_directory(const std::string& dir, Body body) {
  // getcwd with a null buffer allocates the path, which is why it is freed once the old directory
  // is restored.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(chdir(previous), 0);
  free(previous);
}

// Runs from work/ so that relative results such as "./quorl" and "local" name files there. For
// example, the row with plain and then second in PATH skips plain/quorl because it is mode 0644,
// and answers second/quorl.
TEST(OwnPath, FoundAsGivenOrThroughPath) {
  test::TempDir dir;
  make_program(dir / "first/quorl", 0755);
  make_program(dir / "second/quorl", 0755);
  make_program(dir / "plain/quorl", 0644);
  make_program(dir / "work/quorl", 0755);
  make_program(dir / "work/local", 0755);
  // A directory named like the program, so a PATH search must pass over it: the row with tree and
  // then second in PATH answers second/quorl.
  mkdir((dir / "tree/quorl").c_str(), 0755);
  const std::string first = dir / "first", second = dir / "second", plain = dir / "plain";
  struct Row {
    const char* argument;
    std::string path_variable;  // "unset": PATH is not set
    std::string expected;       // empty: not found
  } rows[] = {
      {"/usr/bin/anything", "unset", "/usr/bin/anything"},
      {"./quorl", "unset", "./quorl"},
      {"build/src/quorl", first, "build/src/quorl"},
      // A bare name: the first executable file in PATH, not the one in the current directory.
      {"quorl", first + ":" + second, first + "/quorl"},
      {"quorl", plain + ":" + second, second + "/quorl"},
      {"quorl", dir / "tree" + ":" + second, second + "/quorl"},
      // An empty entry is the current directory.
      {"quorl", ":" + second, "./quorl"},
      // Only when PATH does not give it, the file in the current directory.
      {"local", first, "local"},
      {"local", "unset", "local"},
      {"missing", first, ""},
      {"missing", "unset", ""},
      {"", first, ""},
  };
  // Every row is resolved inside work/, which holds an executable quorl, so an empty PATH entry
  // gives "./quorl".
  in_directory(dir / "work", [&] {
    for (const Row& row : rows) {
      char out[4096];
      // The "unset" marker becomes a null pointer, so find_own_path sees no PATH at all rather
      // than an empty one.
      const char* path_variable =
          row.path_variable == "unset" ? nullptr : row.path_variable.c_str();
      bool found = find_own_path(row.argument, path_variable, out, sizeof out);
      // The argument and PATH value are streamed into the failure message so that a failing row
      // can be identified.
      EXPECT_EQ(found, !row.expected.empty()) << row.argument << " " << row.path_variable;
      if (found) {
        EXPECT_EQ(out, row.expected) << row.argument << " " << row.path_variable;
      }
    }
  });
}

// An 8-byte buffer: "/usr/bin/quorl" needs 15 bytes with its terminator and is not found, while
// "/bin/q" needs exactly 7 and fits.
TEST(OwnPath, APathThatDoesNotFitIsNotFound) {
  char out[8];
  EXPECT_FALSE(find_own_path("/usr/bin/quorl", nullptr, out, sizeof out));
  EXPECT_TRUE(find_own_path("/bin/q", nullptr, out, sizeof out));
  EXPECT_STREQ(out, "/bin/q");
}

struct MapResult {
  std::string lines;
  std::vector<std::string> files;
};

// Feeds `map` in pieces of `piece` bytes.
MapResult read_map(const std::string& map, size_t piece,
                   const char* message_file = "panic.message.txt") {
  PanicMapReader reader;
  reader.message_file = message_file;
  MapResult result;
  // The last piece is clamped by substr: a 10-byte map fed in pieces of 3 arrives as 3, 3, 3 and 1
  // bytes.
  for (size_t at = 0; at < map.size(); at += piece) {
    std::string_view part = std::string_view(map).substr(at, piece);
    panic_map_feed(&reader, std::span<const char>(part.data(), part.size()), &result.lines,
                   &result.files);
  }
  return result;
}

TEST(PanicMap, LinesAndFiles) {
  // The s suffix keeps the embedded 0 bytes. After a reason, MARK ends the reason field and adds
  // "message" and an empty path. Standing alone after a complete triple, it forms the damage
  // triple (empty, "message", empty).
  const std::string MARK = "\0message\0\0"s;
  struct Row {
    std::string name;
    std::string map;
    std::string lines;
    std::vector<std::string> files;
  } rows[] = {
      {"reason only",
       "SIGINT" + MARK,
       "SIGINT\tmessage\tpanic.message.txt\n",
       {"panic.message.txt"}},
      {"two files",
       "protocol error" + MARK + "conn a\0connlog\0/tmp/QNLOG.a\0job b\0joblog\0/tmp/QNLOG.b\0"s,
       "protocol error\tmessage\tpanic.message.txt\nconn a\tconnlog\t/tmp/QNLOG.a\njob "
       "b\tjoblog\t/tmp/QNLOG.b\n",
       {"panic.message.txt", "/tmp/QNLOG.a", "/tmp/QNLOG.b"}},
      {"damaged registry",
       "SIGSEGV" + MARK + "c\0connlog\0/t/x\0"s + MARK,
       "SIGSEGV\tmessage\tpanic.message.txt\nc\tconnlog\t/t/x\nMemory corruption truncated "
       "mapping\tmessage\t\n",
       {"panic.message.txt", "/t/x", ""}},
      {"record cut short",
       "SIGBUS" + MARK + "c\0connlog\0/t/"s,
       "SIGBUS\tmessage\tpanic.message.txt\n",
       {"panic.message.txt"}},
      {"empty map", "", "", {}},
      {"no terminator at all", "SIGILL", "", {}},
  };
  for (const Row& row : rows) {
    // Pieces of 1 and 3 bytes cut fields and triples at every boundary, and 4096 feeds the whole
    // map at once; all three must give the same lines and files.
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
      MapResult result = read_map(row.map, piece);
      EXPECT_EQ(result.lines, row.lines) << row.name << " " << piece;
      EXPECT_EQ(result.files, row.files) << row.name << " " << piece;
    }
  }
}

TEST(PanicMap, WithoutAMessageFileTheFirstLineHasNoFile) {
  // With no message file name, the first triple's empty third field is listed as an empty string.
  MapResult result = read_map("SIGINT\0message\0\0c\0connlog\0/t/x\0"s, 4096, nullptr);
  EXPECT_EQ(result.files, (std::vector<std::string>{"", "/t/x"}));
}

// The map as the failing process writes it, read back as the report reads it.
TEST(PanicMap, ReadsWhatTheRegistryWrites) {
  test::ScopedTempFiles temp_files;
  std::vector<std::string> paths;
  // Nine files whose kinds alternate: even i gives connlog and odd i gives joblog, matching the
  // expected lines built below.
  for (int i = 0; i < 9; ++i) {
    TempFile* file =
        temp_file_create(("job " + std::to_string(i)).c_str(), i % 2 ? "joblog" : "connlog");
    ASSERT_NE(file, nullptr);
    paths.push_back(file->path);
  }
  test::TempDir dir;
  std::string map = dir / "panic.map.bin", message = dir / "panic.message.txt";
  temp_files_write_list(map.c_str(), "SIGINT", OpenStreams::FLUSH);
  std::vector<std::string> files;
  make_panic_message(map.c_str(), message.c_str(), &files);
  // access failing on the map path shows that make_panic_message removed it.
  EXPECT_NE(access(map.c_str(), F_OK), 0) << "the map is deleted";
  std::string expected = "SIGINT\tmessage\t" + message + "\n";
  for (int i = 0; i < 9; ++i) {
    expected += "job " + std::to_string(i) + "\t" + (i % 2 ? "joblog" : "connlog") + "\t" +
                paths[size_t(i)] + "\n";
  }
  EXPECT_EQ(test::read_file(message), expected);
  struct stat status;
  ASSERT_EQ(stat(message.c_str(), &status), 0);
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The message file heads the list, ahead of the registered files in their order.
  paths.insert(paths.begin(), message);
  EXPECT_EQ(files, paths);
}

TEST(PanicMap, NotWrittenOrReadThroughALink) {
  test::TempDir dir;
  test::write_file(dir / "target", "untouched");
  std::string map = dir / "panic.map.bin";
  // The map path is a symbolic link to target. Target keeps its text after both the write and the
  // read, and the read yields no files.
  ASSERT_EQ(symlink((dir / "target").c_str(), map.c_str()), 0);
  temp_files_write_list(map.c_str(), "SIGINT", OpenStreams::LEAVE);
  EXPECT_EQ(test::read_file(dir / "target"), "untouched");
  std::vector<std::string> files;
  make_panic_message(map.c_str(), (dir / "panic.message.txt").c_str(), &files);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(test::read_file(dir / "target"), "untouched");
}

}  // namespace
}  // namespace quorl
