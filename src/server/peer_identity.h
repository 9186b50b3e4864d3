// Who is at the other end of a connection: the kernel's socket table names the owner of a peer's
// socket when the peer runs on this machine, and quorld serves such a peer only when that owner
// is a user it was told to serve. Peers from elsewhere are judged by their network alone.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/server_options.h"

namespace quorl {

/// What the socket table says of the peer's socket.
enum class PeerOwner : uint8_t {
  KNOWN,      // a socket of this machine, owned by a live user: the uid is filled
  NOT_LOCAL,  // no socket of this machine has the peer's address: the peer is elsewhere
  UNKNOWN,    // the owner cannot be told (an error number says why)
};

/// Looks up the socket at the other end of a TCP connection whose own end is `local` and whose
/// other end is `peer` (IPv4 or IPv6), through the socket diagnostics of the kernel. Fills
/// `*uid` for KNOWN and `*error` for UNKNOWN: ENOTCONN when the peer's socket has been closed
/// (a closed socket no longer tells its owner), else the error of the query.
PeerOwner find_peer_owner(const sockaddr_storage& local, const sockaddr_storage& peer,
                          uint32_t* uid, int* error);

/// Why a peer is not served: a line for quorld's log and the reason given to the peer.
struct PeerRefusal {
  std::string log_line;
  std::string reason;
};

/// Decides whether the peer at `peer` (connected to quorld's `local`) is served: a peer on
/// this machine only when its socket belongs to `own_uid` or a user of `options.allow_users`,
/// a loopback peer never otherwise, a peer from elsewhere when `options.allow` holds its
/// address. False with `*refusal` filled.
[[nodiscard]] bool peer_allowed(const ServerOptions& options, uint32_t own_uid,
                                const sockaddr_storage& local, const sockaddr_storage& peer,
                                PeerRefusal* refusal);

}  // namespace quorl
