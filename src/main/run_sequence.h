// The program's run: start-up, parse, schedule, build, build log, outcome, shut-down.
#pragma once

namespace quorl {

/// Runs the whole program and returns the exit status.
int run_sequence(int argc, char** argv, char** envp);

}  // namespace quorl
