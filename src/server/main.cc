// quorld: the build server and agent.
#include "server/server.h"

int main(int argc, char** argv) { return quorl::server_main(argc - 1, argv + 1); }
