// quorl reaching real machines: quorld directly (qn://), through a real OpenSSH tunnel
// (qns://) and through one quorld to another as its agent (qni://).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// A quorld on a free loopback port, reporting its connections and jobs in `log`. Its work
// areas are made in `dir`, which the test removes: the stop leaves it no time to clean up.
class Quorld : public LoopbackQuorld {
 public:
  Quorld(const TempDir& dir, const std::string& name, std::vector<std::string> extra = {})
      : LoopbackQuorld(QUORLD_BINARY, dir.path(), verbose(std::move(extra)),
                       {{"TMPDIR", dir.path()}}, dir / (name + ".log")) {}

 private:
  static std::vector<std::string> verbose(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "--verbose");
    return extra;
  }
};

std::string one_job(const std::vector<std::string>& hops) {
  std::string script = "machine m\n    path\n";
  for (const std::string& hop : hops) script += "        " + hop + "\n";
  return script + "\njob main\n    machine\n        m\n";
}

RunResult run_quorl(const TempDir& dir, const std::string& script,
                    std::vector<std::pair<std::string, std::string>> env = {},
                    std::vector<std::string> options_before = {}) {
  write_file(dir / "build.txt", script);
  write_file(dir / "tmp/.keep", "");
  unlink((dir / "tmp/.keep").c_str());
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = std::move(env);
  options.set_env.emplace_back("TMPDIR", dir / "tmp");
  options.timeout_seconds = 60;
  std::vector<std::string> argv = {QUORL_BINARY, "--automated"};
  argv.insert(argv.end(), options_before.begin(), options_before.end());
  argv.push_back("build.txt");
  return run_program(argv, options);
}

// What every run that reached its machine ends with: the build log and an outcome line, and
// never a connection failure; status 1 when the machine refused the job.
void expect_build_ran(const RunResult& result, int status = 0) {
  EXPECT_EQ(result.exit_status, status) << result.out << result.err;
  EXPECT_EQ(result.out.find("Machine failed with connection error"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Generating the build log\n"), std::string::npos) << result.out;
}

TEST(ClientMachines, DirectToQuorld) {
  TempDir dir;
  Quorld server(dir, "server");
  RunResult result =
      run_quorl(dir, one_job({"qn://127.0.0.1:" + std::to_string(server.port())}));
  expect_build_ran(result);
  EXPECT_NE(server.log().find("job 1: started"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("closed by the client"), std::string::npos) << server.log();
  EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
}

TEST(ClientMachines, ThroughAServerToItsAgent) {
  TempDir dir;
  Quorld agent(dir, "agent");
  Quorld server(dir, "server", {"--agent", "builder=127.0.0.1:" + std::to_string(agent.port())});
  RunResult result = run_quorl(
      dir, one_job({"qn://127.0.0.1:" + std::to_string(server.port()), "qni://builder"}));
  expect_build_ran(result);
  EXPECT_NE(server.log().find("tunnel to the agent builder open"), std::string::npos)
      << server.log();
  EXPECT_EQ(server.log().find("job 1: started"), std::string::npos) << server.log();
  EXPECT_NE(agent.log().find("job 1: started"), std::string::npos) << agent.log();
}

// A private sshd on a free port, with host and user keys made in the test's directory, and an
// `ssh` first in PATH that uses its own configuration and logs its arguments.
class SshServer {
 public:
  explicit SshServer(const TempDir& dir) : dir_(dir.path()) {
    const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
    EXPECT_EQ(std::system((keygen + dir_ + "/host_key").c_str()), 0);
    EXPECT_EQ(std::system((keygen + dir_ + "/user_key").c_str()), 0);
    write_file(dir_ + "/authorized_keys", read_file(dir_ + "/user_key.pub"));
    write_file(dir_ + "/bin/ssh", "#!/bin/sh\necho \"$@\" >> " + dir_ +
                                      "/ssh_arguments\nexec /usr/bin/ssh -F " + dir_ +
                                      "/ssh_config \"$@\"\n");
    chmod((dir_ + "/bin/ssh").c_str(), 0755);
    // A free port may be taken by another test before sshd binds it: then sshd ends, and
    // starts again on another.
    for (int attempt = 0; attempt < 5 && !start(); ++attempt) {
    }
    EXPECT_TRUE(listening()) << read_file(dir_ + "/sshd.log");
  }
  /// PATH with the logging ssh first.
  std::string path() const { return dir_ + "/bin:" + std::getenv("PATH"); }
  /// The argument lines ssh was started with.
  std::string arguments() const { return read_file(dir_ + "/ssh_arguments"); }
  void forget_arguments() const { unlink((dir_ + "/ssh_arguments").c_str()); }

 private:
  bool listening() const {
    return read_file(dir_ + "/sshd.log").find("Server listening") != std::string::npos;
  }

  // Starts sshd on a new free port and waits, as long as a loaded machine may need, until it
  // listens or has given up. True when it listens.
  bool start() {
    process_.reset();
    unlink((dir_ + "/sshd.log").c_str());
    port_ = free_port();
    write_file(dir_ + "/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " +
                                          read_file(dir_ + "/host_key.pub"));
    write_file(dir_ + "/sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                   "/host_key\nAuthorizedKeysFile " + dir_ +
                   "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                   "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                   "AllowStreamLocalForwarding yes\nUseDNS no\n");
    write_file(dir_ + "/ssh_config",
               "Host buildhost\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                   "\n  IdentityFile " + dir_ + "/user_key\n  IdentitiesOnly yes\n"
                   "  UserKnownHostsFile " + dir_ + "/known_hosts\n  BatchMode yes\n"
                   "  StrictHostKeyChecking yes\n  LogLevel ERROR\n  GSSAPIAuthentication no\n"
                   "Host deadhost\n  HostName 127.0.0.1\n  Port " + std::to_string(free_port()) +
                   "\n  BatchMode yes\n  LogLevel ERROR\n");
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"},
        dir_, std::vector<std::pair<std::string, std::string>>{}, dir_ + "/sshd.log");
    for (int i = 0; i < 1200; ++i) {
      if (listening()) return true;
      // Ended (a port taken meanwhile)? Left for BackgroundProcess to collect.
      siginfo_t info{};
      if (waitid(P_PID, id_t(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == process_->pid())
        return false;
      usleep(50'000);
    }
    return false;
  }

  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// Whether any ssh process started for this test's configuration is still running.
bool ssh_left_running(const std::string& marker) {
  DIR* proc = opendir("/proc");
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    const std::string cmdline = read_file(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline.find("/usr/bin/ssh") != std::string::npos &&
        cmdline.find(marker) != std::string::npos) {
      found = true;
    }
  }
  closedir(proc);
  return found;
}

TEST(ClientMachines, ThroughAnSshTunnel) {
  TempDir dir;
  Quorld server(dir, "server");
  SshServer ssh(dir);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> options;
    std::string destination;  // the last word ssh was given
  };
  const std::vector<Row> rows = {
      {"no server list", {}, {}, "buildhost"},
      {"QN_SSH_SERVER_LIST", {{"QN_SSH_SERVER_LIST", "alice@other;root@buildhost"}}, {},
       "root@buildhost"},
      {"--server-user-list replaces the variable",
       {{"QN_SSH_SERVER_LIST", "nobody@buildhost"}},
       {"--server-user-list", "bob@build:root@buildhost"},
       "root@buildhost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ssh.forget_arguments();
    std::vector<std::pair<std::string, std::string>> env = row.env;
    env.emplace_back("PATH", ssh.path());
    RunResult result = run_quorl(
        dir, one_job({"qns://buildhost:" + std::to_string(server.port())}), env, row.options);
    expect_build_ran(result);
    const std::string arguments = ssh.arguments();
    EXPECT_NE(arguments.find("-N -L " + dir.path() + "/tmp/QNSSH"), std::string::npos)
        << arguments;
    EXPECT_NE(arguments.find(":127.0.0.1:" + std::to_string(server.port()) + " " +
                             row.destination + "\n"),
              std::string::npos)
        << arguments;
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{}) << "the tunnel's socket or directory remains";
    EXPECT_FALSE(ssh_left_running(dir.path()));
  }
  EXPECT_NE(server.log().find("job 1: started"), std::string::npos) << server.log();
}

TEST(ClientMachines, ThroughAnSshTunnelOnATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  Quorld server(dir, "server");
  SshServer ssh(dir);
  write_file(dir / "build.txt", one_job({"qns://buildhost:" + std::to_string(server.port())}));
  write_file(dir / "tmp/.keep", "");
  unlink((dir / "tmp/.keep").c_str());
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = {{"PATH", ssh.path()}, {"TERM", "vt100"}, {"TMPDIR", dir / "tmp"}};
  // script(1) gives quorl a terminal on all three standard descriptors: ssh then runs on a
  // pseudo-terminal of its own instead of pipes.
  RunResult result = run_program(
      {"/usr/bin/script", "-qec", std::string(QUORL_BINARY) + " build.txt", "/dev/null"},
      options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_NE(server.log().find("job 1: started"), std::string::npos) << server.log();
  EXPECT_NE(ssh.arguments(), "");
  EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
  EXPECT_FALSE(ssh_left_running(dir.path()));
}

TEST(ClientMachines, SshInheritsNothingButItsStandardDescriptors) {
  TempDir dir;
  // An "ssh" that lists the descriptors it was started with, then fails.
  write_file(dir / "bin/ssh", "#!/bin/sh\nls -l /proc/self/fd | sed -n 's/.* \\([0-9]*\\) -> .*/\\1/p' "
                              "| sort -n > \"$FDS\"\nexit 255\n");
  chmod((dir / "bin/ssh").c_str(), 0755);
  RunOptions options;
  options.cwd = dir.path();
  options.descriptor_limit = rlimit{1024, 1024};  // nothing beyond 0 to 2 from the test runner
  options.set_env = {{"PATH", dir / "bin:" + std::string(std::getenv("PATH"))},
                     {"TMPDIR", dir / "tmp"}};
  write_file(dir / "tmp/.keep", "");
  // The same script run directly gives the descriptors that the shell and ls open themselves.
  options.set_env.emplace_back("FDS", dir / "direct.txt");
  run_program({dir / "bin/ssh"}, options);
  options.set_env.back().second = dir / "through_quorl.txt";
  write_file(dir / "build.txt", one_job({"qns://somewhere"}));
  RunResult result = run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
  EXPECT_EQ(result.exit_status, 1) << result.out;  // the fake ssh reaches no machine
  EXPECT_NE(read_file(dir / "direct.txt"), "");
  EXPECT_EQ(read_file(dir / "through_quorl.txt"), read_file(dir / "direct.txt"));
}

TEST(ClientMachines, ASecurePathToAMachineThatAlsoTakesInsecureConnectionsIsWarnedAbout) {
  TempDir dir;
  SshServer ssh(dir);
  const std::string refuse = R"("0": [{"hex": "01000000"}])";
  // The third capabilities byte: bit 0 set means secure connections only.
  const std::vector<std::pair<std::string, bool>> rows = {{"000001", false}, {"000000", true}};
  FakePeer peer(dir.path(), "{}");
  for (const auto& [capabilities, warned] : rows) {
    SCOPED_TRACE(capabilities);
    peer.reset("{\"answers\": {" + refuse + ", \"21\": [{\"hex\": \"" + capabilities + "\"}]}}");
    const std::string url = "qns://buildhost:" + std::to_string(peer.port());
    RunResult result = run_quorl(dir, one_job({url}), {{"PATH", ssh.path()}});
    expect_build_ran(result, 1);
    const std::string warning = "WARNING: A secure connection was made to a machine configured "
                                "insecurely. Insecure connections to " + url + " are possible.\n";
    const size_t at = result.out.find(warning);
    EXPECT_EQ(at != std::string::npos, warned) << result.out;
    if (at != std::string::npos) {
      EXPECT_EQ(result.out.find(warning, at + 1), std::string::npos) << "warned twice";
    }
  }
}

TEST(ClientMachines, SshDestinationsThatWouldBeOptionsAreRefused) {
  TempDir dir;
  SshServer ssh(dir);
  RunResult result =
      run_quorl(dir, one_job({"qns://buildhost"}),
                {{"PATH", ssh.path()}, {"QN_SSH_SERVER_LIST", "-oProxyCommand=x@buildhost"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.out.find("At least one job failed\n"), std::string::npos);
  EXPECT_EQ(ssh.arguments(), "");  // ssh never started
  EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
}

TEST(ClientMachines, AnSshThatCannotConnectEndsWithoutATrace) {
  TempDir dir;
  SshServer ssh(dir);
  // No sshd listens on this host's port: ssh gives up at once.
  RunResult result = run_quorl(dir, one_job({"qns://deadhost"}), {{"PATH", ssh.path()}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.out.find("At least one job failed\n"), std::string::npos) << result.out;
  // Without a terminal, what ssh said is shown behind its destination.
  EXPECT_NE(result.out.find("\ndeadhost: ssh: connect to host 127.0.0.1 port "), std::string::npos)
      << result.out;
  EXPECT_NE(ssh.arguments(), "");
  EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
  EXPECT_FALSE(ssh_left_running(dir.path()));
}

}  // namespace
}  // namespace quorl::test
