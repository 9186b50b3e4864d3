/*
 * Tests find_peer_owner and peer_allowed on real loopback connections whose client end is made by
 * a forked child that first switches to a given user. LoopbackConnection fills `local` and `peer`
 * from the accepted socket, so they are quorld's view of the connection, and its destructor lets
 * the child exit and then reaps it. Cases that need a socket of another user run only as root.
 */
#include "server/peer_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/descriptor.h"

namespace quorl {
namespace {

// A uid other than root's for the child to take; the expected refusal text below spells it out.
constexpr uint32_t NOBODY = 65534;

enum class ClientEnd : uint8_t { OPEN, CLOSED };

// A loopback connection whose client end is made by a child running as `uid`; the child keeps
// its socket open (or closes it) until the connection goes.
class LoopbackConnection {
 public:
  LoopbackConnection(int family, uint32_t uid, ClientEnd end) {
    listener_.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    // The port in `address` is zero, so the kernel picks one; getsockname writes it back for the
    // child to connect to.
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    // The child writes to `ready` once connected and blocks on `hold` until its write end closes.
    // If a pipe fails, nothing forks and `local` and `peer` stay zeroed.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close_descriptor(ready[0]);
      close_descriptor(hold[1]);
      int fd = -1;
      // setuid comes before socket() so that the client socket is owned by `uid`.
      if (setuid(uid) == 0 && (fd = socket(family, SOCK_STREAM, 0)) >= 0 &&
          connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        // Closing before the signal leaves quorld's end facing a socket no process holds, which
        // the CLOSED cases expect to give ENOTCONN.
        if (end == ClientEnd::CLOSED) close(fd);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
      }
      char byte;
      (void)!read(hold[0], &byte, 1);
      _exit(0);
    }
    close_descriptor(ready[1]);
    close_descriptor(hold[0]);
    hold_.reset(hold[1]);
    char byte = 0;
    // If the child exits without writing, this read sees the end of the pipe and returns 0.
    bool connected = read(ready[0], &byte, 1) == 1;
    close_descriptor(ready[0]);
    if (!connected) {
      ADD_FAILURE() << "the child could not connect as user " << uid;
      return;
    }
    accepted_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    getsockname(accepted_.get(), reinterpret_cast<sockaddr*>(&local), &local_length);
    getpeername(accepted_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length);
  }

  // hold_ must close before waitpid: the child's read returns only once the last write end is
  // gone.
  ~LoopbackConnection() {
    hold_.reset();
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  sockaddr_storage local{};
  sockaddr_storage peer{};

 private:
  UniqueFd listener_, accepted_, hold_;
  pid_t child_ = -1;
};

TEST(PeerIdentity, TheSocketTableNamesTheOwnerOfALoopbackPeer) {
  const uint32_t self = uint32_t(geteuid());
  if (self != 0) GTEST_SKIP() << "making a socket of another user needs root";
  struct Case {
    int family;
    uint32_t uid;
    ClientEnd end;
    PeerOwner owner;
    int error;
  };
  const Case cases[] = {
      {AF_INET, self, ClientEnd::OPEN, PeerOwner::KNOWN, 0},
      {AF_INET, NOBODY, ClientEnd::OPEN, PeerOwner::KNOWN, 0},
      {AF_INET6, self, ClientEnd::OPEN, PeerOwner::KNOWN, 0},
      {AF_INET6, NOBODY, ClientEnd::OPEN, PeerOwner::KNOWN, 0},
      {AF_INET, NOBODY, ClientEnd::CLOSED, PeerOwner::UNKNOWN, ENOTCONN},
      {AF_INET6, NOBODY, ClientEnd::CLOSED, PeerOwner::UNKNOWN, ENOTCONN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "family " << c.family << " uid " << c.uid << " end " << int(c.end));
    LoopbackConnection connection(c.family, c.uid, c.end);
    // Starts as ~0u so that a uid left unset cannot match an expected one.
    uint32_t uid = ~0u;
    int error = 0;
    EXPECT_EQ(find_peer_owner(connection.local, connection.peer, &uid, &error), c.owner);
    if (c.owner == PeerOwner::KNOWN) {
      EXPECT_EQ(uid, c.uid);
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(PeerIdentity, AnAddressOfNoSocketHereIsNotLocal) {
  LoopbackConnection connection(AF_INET, uint32_t(geteuid()), ClientEnd::OPEN);
  sockaddr_storage elsewhere = connection.peer;
  auto& v4 = reinterpret_cast<sockaddr_in&>(elsewhere);
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr), 1);
  uint32_t uid = 0;
  int error = 0;
  EXPECT_EQ(find_peer_owner(connection.local, elsewhere, &uid, &error), PeerOwner::NOT_LOCAL);
}

TEST(PeerIdentity, OnlyAllowedUsersAreServedOnLoopback) {
  const uint32_t self = uint32_t(geteuid());
  if (self != 0) GTEST_SKIP() << "making a socket of another user needs root";
  struct Case {
    uint32_t client;
    std::vector<uint32_t> allow_users;
    bool allowed;
    const char* reason;
  };
  // The server's own uid is always served, even with an empty list. NOBODY is refused unless
  // listed. Since options.allow stays empty, only loopback lets these peers through the address
  // check.
  const Case cases[] = {
      {self, {}, true, ""},
      {NOBODY, {}, false, "User 65534 is not allowed to use this build server"},
      {NOBODY, {4000, NOBODY}, true, ""},
      {self, {NOBODY}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "client " << c.client);
    LoopbackConnection connection(AF_INET, c.client, ClientEnd::OPEN);
    ServerOptions options;
    options.allow_users = c.allow_users;
    PeerRefusal refusal;
    EXPECT_EQ(peer_allowed(options, self, connection.local, connection.peer, &refusal), c.allowed);
    EXPECT_EQ(refusal.reason, c.reason);
  }
}

}  // namespace
}  // namespace quorl
