/*
 * Tests the ssh helpers through their public functions. Server-list tables check which entry
 * ssh_destination picks, and environment tables check that TERM becomes vt100. A fixture puts a
 * fake executable ssh under a temporary directory and points PATH and TMPDIR at it, to check the
 * built command line, the private directory and each refusal. The last test tables job_id_key's
 * two-character base-36 keys.
 */
#include "client/ssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection.h"
#include "client/job_requests.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  // Sets or, for a null value, unsets the variable, and remembers whether and how it was set
  // before.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the earlier value, or removes the variable if it was not set.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Prepares with an empty environment and the given list, then copies the destination out before
// release frees the list it points into.
std::string destination_of(const char* list, const char* host) {
  char* environment[] = {nullptr};
  ScopedErrorText error;
  EXPECT_TRUE(ssh_environment_prepare(environment, list, error.get()));
  uint32_t length = 0;
  const char* destination = ssh_destination(host, &length);
  std::string out(destination, length);
  ssh_environment_release();
  return out;
}

TEST(SshServerList, PicksTheEntryOfTheHostOrTheHostItself) {
  // Unset, so the rows with a null list fall through to no list at all.
  ScopedEnv unset("QN_SSH_SERVER_LIST", nullptr);
  struct Row {
    const char* list;
    const char* host;
    const char* destination;
  };
  // Rows cover both separators, a host absent from the list, a longer host that must not match
  // ("build22"), a later exact entry after a near miss, a bare entry without '@', and an empty and
  // a missing list.
  const std::vector<Row> rows = {
      {"alice@build1:bob@build2", "build2", "bob@build2"},
      {"alice@build1;bob@build2", "build2", "bob@build2"},
      {"alice@build1:bob@build2", "build3", "build3"},
      {"alice@build1:bob@build2", "build1", "alice@build1"},
      {"bob@build22", "build2", "build2"},
      {"bob@build2x;carol@build2", "build2", "carol@build2"},
      {"build2:bob@build2", "build2", "bob@build2"},
      {"", "build2", "build2"},
      {nullptr, "build2", "build2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(destination_of(row.list, row.host), row.destination)
        << (row.list != nullptr ? row.list : "(none)") << " " << row.host;
  }
}

// Checks that a list passed by the caller replaces the variable, and that the variable is used
// only when none is passed.
TEST(SshServerList, TheCommandLineListReplacesTheVariable) {
  ScopedEnv list("QN_SSH_SERVER_LIST", "alice@build1");
  EXPECT_EQ(destination_of(nullptr, "build1"), "alice@build1");
  EXPECT_EQ(destination_of("bob@build1", "build1"), "bob@build1");
}

TEST(SshEnvironment, TermIsForcedToVt100InPlace) {
  struct Row {
    std::vector<const char*> input;
    std::vector<std::string> output;
  };
  // Rows: TERM replaced where it stands, TERM appended when missing, and TERM as the only entry of
  // an empty environment.
  const std::vector<Row> rows = {
      {{"A=1", "TERM=xterm", "B=2"}, {"A=1", "TERM=vt100", "B=2"}},
      {{"A=1", "B=2"}, {"A=1", "B=2", "TERM=vt100"}},
      {{}, {"TERM=vt100"}},
  };
  for (const Row& row : rows) {
    std::vector<char*> environment;
    for (const char* entry : row.input) environment.push_back(const_cast<char*>(entry));
    environment.push_back(nullptr);
    ScopedErrorText error;
    ASSERT_TRUE(ssh_environment_prepare(environment.data(), nullptr, error.get()));
    std::vector<std::string> got;
    // Walks the vector up to its null terminator.
    for (char** entry = ssh_environment(); *entry != nullptr; ++entry) got.push_back(*entry);
    EXPECT_EQ(got, row.output);
    ssh_environment_release();
  }
}

// Each test gets a temporary directory whose bin/ssh is an executable shell script, and settings
// prepared with list_.
class SshCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    write_ssh(dir_ / "bin/ssh");
    char* environment[] = {nullptr};
    ScopedErrorText error;
    ASSERT_TRUE(ssh_environment_prepare(environment, list_, error.get()));
  }
  void TearDown() override { ssh_environment_release(); }
  // Makes the parent directories, writes a one-line script and sets mode 0755 so faccessat finds
  // it executable.
  static void write_ssh(const std::string& path) {
    std::string directory = path.substr(0, path.rfind('/'));
    std::system(("mkdir -p " + directory).c_str());
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs("#!/bin/sh\n", file);
    std::fclose(file);
    chmod(path.c_str(), 0755);
  }
  test::TempDir dir_;
  // Its only entry maps host "evil" to a destination beginning with a dash, which
  // build_ssh_command must refuse.
  const char* list_ = "-oProxyCommand=x@evil";
};

TEST_F(SshCommand, FormatsTheCommandInAPrivateDirectory) {
  // The first PATH element holds no ssh, so the search has to go on to bin.
  ScopedEnv path("PATH", (dir_.path() + "/none:" + dir_.path() + "/bin").c_str());
  ScopedEnv tmp("TMPDIR", dir_.path().c_str());
  Connection connection;
  int error = 0;
  ASSERT_TRUE(build_ssh_command(&connection, "build1", 5018, &error)) << error;
  const std::string directory = connection.ssh_directory;
  EXPECT_EQ(directory.substr(0, dir_.path().size() + 7), dir_.path() + "/QNSSH.");
  struct stat status {};
  ASSERT_EQ(stat(directory.c_str(), &status), 0);
  // mkdtemp's mode: only the owner may enter.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(connection.ssh_command_line),
            dir_.path() + "/bin/ssh -N -L " + directory + "/QNSSH:127.0.0.1:5018 build1");
  // The socket path is the directory plus "/QNSSH" (6 bytes); the 3 covers the family field and
  // the NUL.
  EXPECT_EQ(connection.address_length, directory.size() + 6 + 3);
  ssh_teardown(&connection);
  // The teardown must remove the socket's directory.
  EXPECT_NE(access(directory.c_str(), F_OK), 0) << "the tunnel's directory remains";
  EXPECT_EQ(connection.ssh_command_line, nullptr);
}

// Each row lets exactly one check fail and expects its error number, and no command line may be
// left behind.
TEST_F(SshCommand, RefusesWhatCannotBeCarriedSafely) {
  ScopedEnv tmp("TMPDIR", dir_.path().c_str());
  struct Row {
    const char* name;
    std::string path;
    std::string tmpdir;
    const char* host;
    int error;
  };
  const std::string good_path = dir_.path() + "/bin";
  // The 120-byte TMPDIR pushes the socket path past sun_path, while the ssh path and the
  // destination stay valid.
  const std::vector<Row> rows = {
      {"no ssh in PATH", dir_.path() + "/none", dir_.path(), "build1", ENOENT},
      {"a socket path of 108 bytes", good_path, dir_.path() + "/" + std::string(120, 'd'),
       "build1", E2BIG},
      {"a destination read as an option", good_path, dir_.path(), "evil", EINVAL},
      {"a host beginning with a dash", good_path, dir_.path(), "-oX=y", EINVAL},
      {"a host holding a blank", good_path, dir_.path(), "a b", EINVAL},
      {"a host holding a control byte", good_path, dir_.path(), "a\tb", EINVAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the cached ssh path, so each row searches its own PATH again; the list is then
    // prepared anew.
    ssh_environment_release();  // forget the ssh found before
    char* environment[] = {nullptr};
    ScopedErrorText failure;
    ASSERT_TRUE(ssh_environment_prepare(environment, list_, failure.get()));
    ScopedEnv path("PATH", row.path.c_str());
    ScopedEnv tmpdir("TMPDIR", row.tmpdir.c_str());
    Connection connection;
    int error = 0;
    EXPECT_FALSE(build_ssh_command(&connection, row.host, 5017, &error));
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(connection.ssh_command_line, nullptr);
    // Removes anything a refused build left behind.
    ssh_teardown(&connection);
  }
}

TEST(JobIdKey, TwoCharactersInBase36) {
  const std::vector<std::pair<int, std::string>> rows = {
      {1, "01"}, {9, "09"}, {10, "0a"}, {35, "0z"}, {36, "10"}, {254, "72"}};
  for (const auto& [id, key] : rows) {
    char text[3];
    job_id_key(static_cast<uint8_t>(id), text);
    EXPECT_EQ(std::string(text), key) << id;
  }
}

}  // namespace
}  // namespace quorl
