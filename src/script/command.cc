#include "script/command.h"

namespace quorl {
namespace {

const char* bound_value(const std::vector<ParameterBinding>& bindings, const char* parameter) {
  for (const ParameterBinding& binding : bindings) {
    if (binding.parameter == parameter) return binding.value;
  }
  return nullptr;
}

}  // namespace

void copy_commands(const CommandOwner& from, const std::vector<ParameterBinding>& bindings,
                   CommandOwner* to) {
  to->commands.reserve(to->commands.size() + from.commands.size());
  for (const StepCommand& command : from.commands) {
    StepCommand copy{{}, command.environment_count, command.environment_map_bytes, command.flags};
    copy.pieces.reserve(command.pieces.size());
    for (const CommandPiece& piece : command.pieces) {
      CommandPiece copied = piece;
      copied.text = to->text_area.store(piece.text);
      if (piece.parameter != nullptr) {
        copied.parameter = (piece.flags & PIECE_ENVIRONMENT) != 0
                               ? to->names.intern(piece.parameter)
                               : bound_value(bindings, piece.parameter);
      }
      copy.pieces.push_back(copied);
    }
    to->commands.push_back(std::move(copy));
  }
}

}  // namespace quorl
