/*
 * Marks the client's abort request through its untyped state pointer.
 */
#include "client/client_state.h"

namespace quorl {

void client_abort(void* client_state) {
  static_cast<ClientState*>(client_state)->abort_requested = true;
}

}  // namespace quorl
