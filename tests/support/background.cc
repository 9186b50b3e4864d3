/*
 * Starts the helper programs a test runs beside quorl as child processes and reads the first line
 * each prints, which says it is ready. BackgroundProcess forks and execs a program with its
 * standard output on a pipe, and kills and reaps it when stopped or destroyed. FakePeer and
 * LoopbackQuorld each own one and parse its first line into the ports they listen on. FakePeer
 * passes the path of its request record to the peer and parses that file again on every requests()
 * call. free_port binds port 0 on loopback, reads the port the kernel chose, and closes the socket
 * before returning.
 */
#include "support/background.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"

namespace quorl::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& cwd,
                                     const std::vector<std::pair<std::string, std::string>>& set_env,
                                     const std::string& log_path) {
  int out[2];
  // O_CLOEXEC keeps both ends out of other programs a test starts; dup2 in the child gives the new
  // descriptor 1 no such flag, so the program still inherits its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    int err = open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) dup2(err, 2);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // 126 and 127 are the shell's codes for a program that could not be run; the parent then reads
    // end of file and gets an empty first line.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : set_env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Closing the parent's copy of the write end lets first_line see end of file once the child
  // exits, instead of waiting for the timeout.
  close(out[1]);
  out_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  stop();
  if (out_ >= 0) close(out_);
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string BackgroundProcess::first_line(int timeout_ms) {
  std::string line;
  while (true) {
    pollfd fd{out_, POLLIN, 0};
    // Each byte gets a fresh poll with the full timeout, so the total wait can exceed timeout_ms.
    // A timeout, an error or end of file discards any partial line.
    if (poll(&fd, 1, timeout_ms) <= 0) return "";
    char c;
    // Reading one byte at a time leaves everything after the newline in the pipe.
    ssize_t n = read(out_, &c, 1);
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

namespace {

// Writes the scenario before the peer starts, and names the record file.
std::string prepare_peer(const std::string& directory, const std::string& scenario) {
  write_file(directory + "/peer_scenario.json", scenario);
  return directory + "/peer_requests.jsonl";
}

}  // namespace

// Members are initialised in declaration order, so record_path_ runs prepare_peer and writes the
// scenario before process_ starts the peer.
FakePeer::FakePeer(const std::string& directory, const std::string& scenario, int ports)
    : directory_(directory),
      record_path_(prepare_peer(directory, scenario)),
      process_({"python3", std::string(QUORL_SOURCE_DIR) + "/tests/support/fake_peer.py",
                directory + "/peer_scenario.json", directory + "/peer_requests.jsonl",
                std::to_string(ports)},
               directory, {}, directory + "/peer_errors.txt") {
  // The peer's first line lists its ports separated by spaces. With ports = 2, "40001 40002" gives
  // ports_ {40001, 40002}; parsing stops at the first word that is not a number.
  std::istringstream line(process_.first_line());
  int port = 0;
  while (line >> port) ports_.push_back(static_cast<uint16_t>(port));
  EXPECT_EQ(ports_.size(), static_cast<size_t>(ports)) << "the fake peer did not start";
}

void FakePeer::reset(const std::string& scenario) {
  write_file(directory_ + "/peer_scenario.json", scenario);
  // Truncating the record makes requests() forget earlier connections.
  write_file(record_path_, "");
}

std::vector<PeerRequest> FakePeer::requests() const {
  std::vector<PeerRequest> out;
  std::ifstream in(record_path_);
  std::string line;
  static const std::regex fields(
      R"re("connection": (\d+), "sequence": (\d+), "op": ("greeting"|-?\d+), "payload": "([0-9a-f]*)", "port": (\d+))re");
  while (std::getline(in, line)) {
    std::smatch match;
    // Lines that do not match, such as a partly written last line, are skipped.
    if (!std::regex_search(line, match, fields)) continue;
    PeerRequest request;
    request.connection = std::stoi(match[1]);
    request.sequence = std::stoi(match[2]);
    // The greeting becomes -1, the same value as PeerRequest's default op.
    request.op = match[3] == "\"greeting\"" ? -1 : std::stoi(match[3]);
    request.port = std::stoi(match[5]);
    const std::string hex = match[4];
    // Decodes two hex digits per byte, so "41ff" gives 'A' and '\xff'; an odd trailing digit is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      request.payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    out.push_back(request);
  }
  return out;
}

std::string FakePeer::ops() const {
  std::string out;
  for (const PeerRequest& request : requests()) {
    if (!out.empty()) out += ' ';
    // A greeting followed by ops 3 and 7 gives "g 3 7".
    out += request.op < 0 ? "g" : std::to_string(request.op);
  }
  return out;
}

namespace {

std::vector<std::string> quorld_arguments(const std::string& binary,
                                          const std::vector<std::string>& options) {
  // Port 0 lets the kernel pick a free port, which quorld then announces.
  std::vector<std::string> argv = {binary, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

LoopbackQuorld::LoopbackQuorld(const std::string& binary, const std::string& cwd,
                               const std::vector<std::string>& options,
                               const std::vector<std::pair<std::string, std::string>>& set_env,
                               const std::string& log_path)
    : log_path_(log_path), process_(quorld_arguments(binary, options), cwd, set_env, log_path) {
  // It announces "quorld listening on 127.0.0.1:PORT" once it listens.
  const std::string line = process_.first_line();
  port_ = static_cast<uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
  EXPECT_NE(port_, 0) << "quorld did not start: " << log();
}

std::string LoopbackQuorld::log() const { return log_path_.empty() ? "" : read_file(log_path_); }

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace quorl::test
