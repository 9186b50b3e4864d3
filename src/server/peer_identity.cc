#include "server/peer_identity.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/descriptor.h"

namespace quorl {

namespace {

/// The address and port of `address` as the socket table keeps them: 16 address bytes (an
/// IPv4 address in the first 4), the port in network order.
void sock_id_part(const sockaddr_storage& address, __be32 out[4], __be16* port) {
  std::memset(out, 0, 16);
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out, &v4.sin_addr, 4);
    *port = v4.sin_port;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out, &v6.sin6_addr, 16);
    *port = v6.sin6_port;
  }
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Sends the query for the socket whose own end is `peer` and whose other end is `local`.
bool send_query(int fd, const sockaddr_storage& local, const sockaddr_storage& peer, int* error) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = uint8_t(peer.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  sock_id_part(peer, request.body.id.idiag_src, &request.body.id.idiag_sport);
  sock_id_part(local, request.body.id.idiag_dst, &request.body.id.idiag_dport);
  if (peer.ss_family == AF_INET6)
    request.body.id.idiag_if = reinterpret_cast<const sockaddr_in6&>(peer).sin6_scope_id;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent =
      sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (sent == ssize_t(sizeof request)) return true;
  *error = sent < 0 ? errno : EIO;
  return false;
}

// Reads the one answer to the query.
PeerOwner read_answer(int fd, uint32_t* uid, int* error) {
  alignas(nlmsghdr) uint8_t buffer[8192];
  ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got < 0) {
    *error = errno;
    return PeerOwner::UNKNOWN;
  }
  nlmsghdr header;
  if (size_t(got) < sizeof header) {
    *error = EPROTO;
    return PeerOwner::UNKNOWN;
  }
  std::memcpy(&header, buffer, sizeof header);
  size_t length = std::min<size_t>(header.nlmsg_len, size_t(got));
  if (header.nlmsg_type == NLMSG_ERROR && length >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr failure;
    std::memcpy(&failure, buffer + NLMSG_HDRLEN, sizeof failure);
    if (failure.error == -ENOENT) return PeerOwner::NOT_LOCAL;
    *error = failure.error < 0 ? -failure.error : EPROTO;
    return PeerOwner::UNKNOWN;
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || length < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    *error = EPROTO;
    return PeerOwner::UNKNOWN;
  }
  inet_diag_msg message;
  std::memcpy(&message, buffer + NLMSG_HDRLEN, sizeof message);
  // A socket its process has closed has no inode any more, and the table reports user 0 for
  // it: its owner is unknown, whatever the number says.
  if (message.idiag_inode == 0 || message.idiag_state == TCP_TIME_WAIT) {
    *error = ENOTCONN;
    return PeerOwner::UNKNOWN;
  }
  *uid = message.idiag_uid;
  return PeerOwner::KNOWN;
}

std::string host_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, host, sizeof host);
    return host;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]";
}

}  // namespace

PeerOwner find_peer_owner(const sockaddr_storage& local, const sockaddr_storage& peer,
                          uint32_t* uid, int* error) {
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) ||
      local.ss_family != peer.ss_family) {
    *error = EAFNOSUPPORT;
    return PeerOwner::UNKNOWN;
  }
  // One socket for every query, opened at the first: a peer accepted with the last free
  // descriptor must still be looked up. After any failure it is opened anew, so that a late
  // answer to a query that gave up cannot pass for the next one's.
  static int diag_fd = -1;
  if (diag_fd < 0) {
    diag_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_fd < 0) {
      *error = errno;
      return PeerOwner::UNKNOWN;
    }
    // The kernel answers while the query is sent; the limit only guards against the unforeseen.
    timeval limit{1, 0};
    setsockopt(diag_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  PeerOwner owner = PeerOwner::UNKNOWN;
  if (send_query(diag_fd, local, peer, error)) owner = read_answer(diag_fd, uid, error);
  if (owner == PeerOwner::UNKNOWN) {
    close(diag_fd);
    diag_fd = -1;
  }
  return owner;
}

bool peer_allowed(const ServerOptions& options, uint32_t own_uid, const sockaddr_storage& local,
                  const sockaddr_storage& peer, PeerRefusal* refusal) {
  const bool loopback = is_loopback(peer);
  bool listed = false;
  for (const AllowedNetwork& network : options.allow)
    listed = listed || network_contains(network, peer);
  if (!loopback && !listed) {
    refusal->log_line = "rejected, the address is not allowed";
    refusal->reason = "The address " + host_text(peer) + " is not allowed to use this build server";
    return false;
  }
  uint32_t uid = 0;
  int error = 0;
  switch (find_peer_owner(local, peer, &uid, &error)) {
    case PeerOwner::KNOWN:
      if (uid == own_uid || std::find(options.allow_users.begin(), options.allow_users.end(),
                                      uid) != options.allow_users.end()) {
        return true;
      }
      refusal->log_line = "rejected, user " + std::to_string(uid) + " is not allowed";
      refusal->reason = "User " + std::to_string(uid) + " is not allowed to use this build server";
      return false;
    case PeerOwner::NOT_LOCAL:
      // A loopback peer is always local; not finding it is a fault, and the peer is refused.
      if (!loopback) return true;
      error = ENOENT;
      break;
    case PeerOwner::UNKNOWN:
      // A network peer whose socket cannot be looked up is judged by its address, as it would
      // be without the look-up; but one found closed is local, and its user is unknown.
      if (!loopback && error != ENOTCONN) return true;
      break;
  }
  refusal->log_line = "rejected, the user of the connection cannot be determined (" +
                      std::string(std::strerror(error)) + ")";
  refusal->reason = "The user of this connection cannot be determined";
  return false;
}

}  // namespace quorl
