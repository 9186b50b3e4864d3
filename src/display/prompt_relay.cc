#include "display/prompt_relay.h"

namespace quorl {

// No relay yet: ssh on a terminal runs without one until the display grows it.

int prompt_start(const char*, int) { return 0; }

void prompt_end(int) {}

}  // namespace quorl
