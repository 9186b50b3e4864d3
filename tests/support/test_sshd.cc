#include "support/test_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"

namespace quorl::test {
namespace {

void keygen(const std::string& path, const std::string& passphrase) {
  const RunResult result = run_program(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", path});
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back; the socket is
// closed at once so that sshd can bind that port.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

TestSshd::TestSshd(const TempDir& dir) : dir_(dir) {
  // Its result is not checked, so an existing directory does not stop set-up.
  mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  keygen(dir_ / "host_key", "");
  keygen(dir_ / "client_key", "open sesame");
  // ssh-keygen writes the public half beside the private key with .pub appended, and it becomes
  // the only authorized key.
  write_file(dir_ / "authorized_keys", read_file(dir_ / "client_key.pub"));
  write_file(dir_ / "ssh_config",
             "Host *\n  IdentityFile " + (dir_ / "client_key") +
                 "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir_ / "known_hosts") +
                 "\n  GlobalKnownHostsFile /dev/null\n");
  // A free port may be taken by another test before sshd binds it: sshd then ends, and starts
  // again on another.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) ready_ = start();
}

bool TestSshd::start() {
  port_ = free_port();
  write_file(dir_ / "sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                 (dir_ / "host_key") + "\nAuthorizedKeysFile " + (dir_ / "authorized_keys") +
                 "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
  pid_ = fork();
  if (pid_ == 0) {
    // sshd re-executes itself, which it does only from an absolute path.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (dir_ / "sshd_config").c_str(), "-E",
          (dir_ / "sshd.log").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // As long as a loaded machine may need, until it listens or has given up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 milliseconds. A successful connection means sshd listens. If sshd has already
  // exited, for example because its port was taken, start returns false and resets pid_, so the
  // destructor does not signal it and the constructor can try another port.
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts()) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TestSshd::~TestSshd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TestSshd::ssh_command(const std::string& remote_command) const {
  return "ssh -F " + (dir_ / "ssh_config") + " -p " + std::to_string(port_) +
         " root@127.0.0.1 " + remote_command;
}

void TestSshd::write_ssh_wrapper(const std::string& directory) const {
  const std::string path = directory + "/ssh";
  // "$@" passes every argument on unchanged, and chmod 0755 makes the wrapper executable so it can
  // be found on PATH.
  write_file(path, "#!/bin/sh\nexec /usr/bin/ssh -F " + (dir_ / "ssh_config") +
                       " -o UserKnownHostsFile=" + (dir_ / "known_hosts") + " \"$@\"\n");
  chmod(path.c_str(), 0755);
}

// A connection attempt, closed straight away, succeeds only once something listens on port_.
bool TestSshd::accepts() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port_);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace quorl::test
