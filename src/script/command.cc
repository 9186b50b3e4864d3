#include "script/command.h"

#include "script/script.h"

namespace quorl {
namespace {

const char* bound_value(const std::vector<ParameterBinding>& bindings, const char* parameter) {
  for (const ParameterBinding& binding : bindings) {
    if (binding.parameter == parameter) return binding.value;
  }
  return nullptr;
}

}  // namespace

bool command_owner_attach(CommandOwner* owner, Script* script) {
  if (owner->texts != nullptr) return true;
  if (script->command_texts == nullptr) script->command_texts = SharedTexts::create();
  if (script->command_texts == nullptr) return false;
  owner->texts = SharedTexts::hold(script->command_texts);
  return true;
}

void copy_commands(const CommandOwner& from, const std::vector<ParameterBinding>& bindings,
                   CommandOwner* to) {
  to->commands.reserve(to->commands.size() + from.commands.size());
  for (const StepCommand& command : from.commands) {
    StepCommand copy{{}, command.environment_count, command.environment_map_bytes, command.flags};
    copy.pieces.reserve(command.pieces.size());
    for (const CommandPiece& piece : command.pieces) {
      // Texts and environment names live in the script's texts, which `to` holds as well.
      CommandPiece copied = piece;
      if (piece.parameter != nullptr && (piece.flags & PIECE_ENVIRONMENT) == 0) {
        copied.parameter = bound_value(bindings, piece.parameter);
      }
      copy.pieces.push_back(copied);
    }
    to->commands.push_back(std::move(copy));
  }
}

}  // namespace quorl
