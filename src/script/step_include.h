// Step inclusion: a job or step takes a copy of an earlier step's commands, with the step's
// parameters bound to values of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "script/command.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

struct CommandContext;
struct Step;

/// The state of one include block.
struct IncludeContext {
  CommandContext* commands;  // the including job's or step's commands
  const Step* included;
  uint32_t next_parameter;  // index of the included step's next parameter to bind
  std::vector<ParameterBinding> bindings;
  ErrorText error;
};

/// An include keyword with the step name after the keyword position: opens the include block
/// on `context` and finds the step. Each content line then binds one parameter; the close
/// copies the commands.
bool open_step_include(Tokenizer* tokenizer, IncludeContext* context);

}  // namespace quorl
