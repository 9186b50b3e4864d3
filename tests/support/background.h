// Programs a test keeps running beside quorl: the fake build machine, quorld, sshd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorl::test {

/// A child process that runs until the object goes (SIGKILL, then reaped).
class BackgroundProcess {
 public:
  /// Starts `argv` in `cwd` with `set_env` added. Its standard output is kept in a pipe that
  /// first_line() reads; standard error goes to `log_path` (or /dev/null when empty).
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::pair<std::string, std::string>>& set_env = {},
                    const std::string& log_path = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  /// The first line the program printed, without its newline; empty after `timeout_ms`.
  std::string first_line(int timeout_ms = 10000);
  /// Stops the program now.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

/// One request as the fake machine saw it.
struct PeerRequest {
  int connection = 0;
  int sequence = 0;
  int op = -1;  // -1: the greeting
  std::string payload;  // raw bytes
  int port = 0;         // the port it came in on
};

/// The scripted fake build machine (tests/support/fake_peer.py) on a port of its own.
class FakePeer {
 public:
  /// Starts the peer in `directory` with `scenario` (JSON, see fake_peer.py), listening on
  /// `ports` ports.
  FakePeer(const std::string& directory, const std::string& scenario, int ports = 1);
  /// Replaces the scenario for the next connections and forgets the requests seen so far.
  void reset(const std::string& scenario);
  uint16_t port(size_t index = 0) const { return index < ports_.size() ? ports_[index] : 0; }
  /// Every request received so far, in arrival order.
  std::vector<PeerRequest> requests() const;
  /// The opcodes received so far ("g" for a greeting), joined by spaces.
  std::string ops() const;

 private:
  std::string directory_;
  std::string record_path_;
  BackgroundProcess process_;
  std::vector<uint16_t> ports_;
};

/// A quorld (the program at `binary`) listening on a free loopback port, stopped with the
/// object. `options` follow "--listen 127.0.0.1:0"; `set_env` is added to its environment and
/// its standard error goes to `log_path` (or /dev/null when empty).
class LoopbackQuorld {
 public:
  LoopbackQuorld(const std::string& binary, const std::string& cwd,
                 const std::vector<std::string>& options = {},
                 const std::vector<std::pair<std::string, std::string>>& set_env = {},
                 const std::string& log_path = "");
  /// The port it listens on; 0 when it did not start (a test failure is added then).
  uint16_t port() const { return port_; }
  /// Its address as a machine path hop: "qn://127.0.0.1:PORT".
  std::string url() const { return "qn://127.0.0.1:" + std::to_string(port_); }
  /// What it wrote to its log so far.
  std::string log() const;

 private:
  std::string log_path_;
  BackgroundProcess process_;
  uint16_t port_ = 0;
};

/// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t free_port();

}  // namespace quorl::test
