// A real sshd on loopback for one test, with every key and configuration file in the test's
// own directory, and the ssh client set-up that reaches it.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace quorl::test {

class TestSshd {
 public:
  /// Makes a host key, a client key with the passphrase "open sesame" (authorized for root),
  /// the sshd and ssh configurations, and starts sshd in the foreground on a free port of
  /// 127.0.0.1. The known-hosts file starts empty, so the first ssh asks about the host key.
  explicit TestSshd(const TempDir& dir);
  /// Stops sshd and waits for it.
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  /// True once sshd accepts connections.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  /// "ssh -F <config> -p <port> root@127.0.0.1 <remote_command>".
  std::string ssh_command(const std::string& remote_command) const;
  /// Writes `directory`/ssh, a wrapper that runs the real ssh with this configuration and
  /// known-hosts file, for a PATH that puts `directory` first (OpenSSH reads its own files
  /// from the user's home directory, not from $HOME).
  void write_ssh_wrapper(const std::string& directory) const;

 private:
  bool accepts() const;

  const TempDir& dir_;
  /// Starts sshd on a new free port; true once it accepts connections.
  bool start();

  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace quorl::test
