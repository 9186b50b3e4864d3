// The machine block: a named build machine and the paths that reach it.
#pragma once

#include "script/machine.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// The context of a machine block and of its path blocks. The machine joins the script's
/// `machines` when its block closes with at least one path.
struct MachineContext {
  Machine* machine;  // owned until it joins `machines`
  char* name;        // owned until it becomes the machine's key
  ErrorText general;
  ErrorText path;   // left by a path block
  bool hop_mode;     // the open path block describes one path, hop by hop
  bool path_open;    // in hop mode: the path block's first hop has made its connection
};

/// "machine ": opens a machine block and names it.
bool open_machine_block(Tokenizer* tokenizer);

/// "path" in a machine.
bool machine_keyword_path(Tokenizer* tokenizer);
/// "list" after "path": every line of the path block is a path of its own.
bool machine_path_list_mode(Tokenizer* tokenizer);

// Hops in a machine path block.
bool machine_hop_server(Tokenizer* tokenizer);         ///< "qn://"
bool machine_hop_secure_server(Tokenizer* tokenizer);  ///< "qns://"
bool machine_hop_agent(Tokenizer* tokenizer);          ///< "qni://"

}  // namespace quorl
