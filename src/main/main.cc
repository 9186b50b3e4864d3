#include "main/run_sequence.h"

int main(int argc, char** argv, char** envp) { return quorl::run_sequence(argc, argv, envp); }
