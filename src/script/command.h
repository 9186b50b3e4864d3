// Parsed commands: each command line split into literal pieces and parameter expansions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "script/text_area.h"

namespace quorl {

struct Script;

// Expansion options and marks on a CommandPiece.
constexpr uint32_t PIECE_ENUMERATE = 0x01;
constexpr uint32_t PIECE_REQUIRED = 0x02;
constexpr uint32_t PIECE_BASE_NAME = 0x04;
constexpr uint32_t PIECE_DIRECTORY_NAME = 0x08;
constexpr uint32_t PIECE_FILE_NAME = 0x10;
constexpr uint32_t PIECE_CHECKING = 0x20;      // visited while the enumeration chain is checked
constexpr uint32_t PIECE_CONTINUATION = 0x40;  // first piece of a continuation line
constexpr uint32_t PIECE_ENVIRONMENT = 0x80;
constexpr uint32_t PIECE_ALONG = 0x100;
/// "enumerate along": enumerates in step with its partner.
constexpr uint32_t PIECE_ENUMERATE_ALONG = PIECE_ENUMERATE | PIECE_ALONG;
/// Options that change an expanded value; none may go with "environment".
constexpr uint32_t PIECE_VALUE_OPTIONS =
    PIECE_ENUMERATE | PIECE_REQUIRED | PIECE_BASE_NAME | PIECE_DIRECTORY_NAME | PIECE_FILE_NAME;

// Flags of a StepCommand.
constexpr uint32_t COMMAND_COMPLETE_WITH_ERROR = 0x01;
constexpr uint32_t COMMAND_BREAK_ON_ERROR = 0x02;
constexpr uint32_t COMMAND_IGNORE_ERROR = 0x04;
constexpr uint32_t COMMAND_ENUMERATES = 0x08;
constexpr uint32_t COMMAND_LAST_IN_BLOCK = 0x20;

/// No piece: the value of an unset inner, outer or partner link.
constexpr uint32_t NO_PIECE = UINT32_MAX;

/// A literal text and the expansion that follows it. Links name other pieces of the same
/// command by index, so a command can be copied without re-pointing them.
struct CommandPiece {
  const char* text;       // NUL-terminated, in the owner's text area; "" when empty
  const char* parameter;  // the expanded name, or null: a step parameter, a job data member
                          // or an environment variable name, interned in the owner
  uint32_t inner;         // the enumeration nested within this one
  uint32_t outer;         // the enumeration this one is nested within
  uint32_t partner;       // for "enumerate along": the enumeration it follows
  uint32_t flags;         // PIECE_
};

/// A command being read, or a step's command: its pieces grow while its lines are read.
struct CommandDraft {
  std::vector<CommandPiece> pieces;
  uint32_t environment_count;      // environment-expansion pieces
  uint32_t environment_map_bytes;  // 1 + (index of the last environment piece) / 8; 1 if none
  uint32_t flags;                  // COMMAND_
};

/// One command of a job as kept for the run: its pieces, and their texts, sit in the block of
/// its CommandList.
struct StepCommand {
  std::span<const CommandPiece> pieces;
  uint32_t environment_count;
  uint32_t environment_map_bytes;
  uint32_t flags;
};

/// The commands of a step, or of a job while its lines are read, and a hold on the script's
/// texts, where the names they expand are stored. A step keeps its pieces' texts there too; a
/// job's go into `scratch`, as the job keeps only the CommandList made from them.
struct CommandOwner {
  std::vector<CommandDraft> commands;
  SharedTexts* texts = nullptr;  // held; set by command_owner_attach
  TextArea scratch{256};
  bool texts_in_scratch = false;
  // Emptied commands of a reused owner: their piece lists are taken again by the commands that
  // follow.
  std::vector<CommandDraft> spare_commands;

  CommandOwner() = default;
  CommandOwner(const CommandOwner&) = delete;
  CommandOwner& operator=(const CommandOwner&) = delete;
  ~CommandOwner() { SharedTexts::release(texts); }

  /// An empty piece list for a new command: one let go before, with its room, where there is.
  std::vector<CommandPiece> take_pieces() {
    if (spare_commands.empty()) return {};
    std::vector<CommandPiece> pieces = std::move(spare_commands.back().pieces);
    spare_commands.pop_back();
    return pieces;
  }

  /// Stores a piece's text where this owner keeps them. Never null.
  const char* store_text(std::string_view text) {
    return texts_in_scratch ? scratch.store(text) : texts->area.store(text);
  }
};

/// Makes `owner` a holder of the command texts of `script`, made with its first owner. False
/// when memory is short.
[[nodiscard]] bool command_owner_attach(CommandOwner* owner, Script* script);

/// A job's commands as kept for the run: one block of the script's texts holds the list, its
/// commands, their pieces and texts. Jobs with the same commands share one list, so the jobs
/// of a large build, which mostly differ only in their files, cost a pointer each.
struct CommandList {
  SharedTexts* texts;  // the set the list lives in; every job of the list holds it
  std::span<const StepCommand> commands;
  size_t hash;
};

/// The kept list of `owner`'s commands, held for one job: an existing equal list of the same
/// texts, or a new one. Null when `owner` has no command (`*ok` true) or memory is short
/// (`*ok` false).
const CommandList* keep_commands(const CommandOwner& owner, bool* ok);

/// Lets go of a job's hold on `list` (null is ignored).
void release_commands(const CommandList* list);

/// The commands of `list`, none for null.
inline std::span<const StepCommand> list_commands(const CommandList* list) {
  return list != nullptr ? list->commands : std::span<const StepCommand>();
}

/// A step parameter and the value it is bound to in an inclusion.
struct ParameterBinding {
  const char* parameter;
  const char* value;
};

/// Appends a copy of every command of `from` to `to`, both of one script: texts and
/// environment names shared, links and flags kept, step parameters replaced by their bound
/// values. Every parameter of `from` must have a binding.
void copy_commands(const CommandOwner& from, const std::vector<ParameterBinding>& bindings,
                   CommandOwner* to);

}  // namespace quorl
