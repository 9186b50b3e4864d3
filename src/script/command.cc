/*
 * Interns a job's commands into shared, deduplicated blocks and copies commands between owners
 * with their parameters bound. keep_commands hashes an owner's drafts and probes an open-addressed
 * table in the script's SharedTexts for an equal list. When none is found it lays out a new
 * CommandList, with its StepCommands, pieces and texts, in one block of the shared area.
 * command_owner_attach must have given the owner its texts first, and each returned list adds one
 * hold on them, which release_commands gives back.
 */
#include "script/command.h"

#include <cstring>
#include <functional>
#include <new>

#include "script/script.h"

namespace quorl {
namespace {

// Matches by pointer rather than by text, since parameters are interned; null when the parameter
// has no binding.
const char* bound_value(const std::vector<ParameterBinding>& bindings, const char* parameter) {
  for (const ParameterBinding& binding : bindings) {
    if (binding.parameter == parameter) return binding.value;
  }
  return nullptr;
}

// Folds `value` into `*hash`; the result depends on the order of calls, so equal drafts must be
// fed in the same order.
void mix(size_t* hash, size_t value) { *hash ^= value + 0x9e3779b97f4a7c15 + (*hash << 6) + (*hash >> 2); }

// Texts count by their bytes, names (interned) by their address.
size_t hash_of(const CommandOwner& owner) {
  // Seeded with the command count; environment counts are not mixed in, but same_commands still
  // compares them.
  size_t hash = owner.commands.size();
  for (const CommandDraft& command : owner.commands) {
    mix(&hash, (size_t{command.flags} << 32) | command.pieces.size());
    for (const CommandPiece& piece : command.pieces) {
      mix(&hash, std::hash<std::string_view>()(piece.text));
      mix(&hash, std::hash<const void*>()(piece.parameter));
      mix(&hash, (size_t{piece.inner} << 32) ^ (size_t{piece.outer} << 16) ^ piece.partner);
      mix(&hash, piece.flags);
    }
  }
  return hash;
}

// Parameters compare by address because they are interned; texts compare by content because a
// draft's texts may sit in scratch rather than in the shared area.
bool same_piece(const CommandPiece& a, const CommandPiece& b) {
  return a.parameter == b.parameter && a.inner == b.inner && a.outer == b.outer &&
         a.partner == b.partner && a.flags == b.flags && std::strcmp(a.text, b.text) == 0;
}

bool same_commands(const CommandOwner& owner, const CommandList& list) {
  if (owner.commands.size() != list.commands.size()) return false;
  for (size_t c = 0; c < list.commands.size(); ++c) {
    const CommandDraft& draft = owner.commands[c];
    const StepCommand& kept = list.commands[c];
    if (draft.flags != kept.flags || draft.environment_count != kept.environment_count ||
        draft.environment_map_bytes != kept.environment_map_bytes ||
        draft.pieces.size() != kept.pieces.size()) {
      return false;
    }
    for (size_t p = 0; p < kept.pieces.size(); ++p) {
      if (!same_piece(draft.pieces[p], kept.pieces[p])) return false;
    }
  }
  return true;
}

// The list, its commands, their pieces and then their texts, in one block of the area.
const CommandList* copy_list(const CommandOwner& owner, size_t hash, SharedTexts* texts) {
  size_t piece_count = 0;
  size_t text_bytes = 0;
  for (const CommandDraft& command : owner.commands) {
    piece_count += command.pieces.size();
    for (const CommandPiece& piece : command.pieces) text_bytes += std::strlen(piece.text) + 1;
  }
  const size_t size = sizeof(CommandList) + owner.commands.size() * sizeof(StepCommand) +
                      piece_count * sizeof(CommandPiece) + text_bytes;
  // Layout: the header, then every command, then all pieces, then all texts, each array starting
  // where the one before ends.
  void* block = texts->area.allocate(size, alignof(CommandList));
  auto* commands = reinterpret_cast<StepCommand*>(static_cast<CommandList*>(block) + 1);
  auto* pieces = reinterpret_cast<CommandPiece*>(commands + owner.commands.size());
  auto* text = reinterpret_cast<char*>(pieces + piece_count);
  for (size_t c = 0; c < owner.commands.size(); ++c) {
    const CommandDraft& draft = owner.commands[c];
    // `pieces` points at the current command's first piece, so the index links, which count within
    // one command, stay valid unchanged.
    for (size_t p = 0; p < draft.pieces.size(); ++p) {
      const size_t length = std::strlen(draft.pieces[p].text) + 1;
      std::memcpy(text, draft.pieces[p].text, length);
      pieces[p] = draft.pieces[p];
      pieces[p].text = text;
      text += length;
    }
    new (&commands[c]) StepCommand{{pieces, draft.pieces.size()}, draft.environment_count,
                                   draft.environment_map_bytes, draft.flags};
    pieces += draft.pieces.size();
  }
  return new (block) CommandList{texts, {commands, owner.commands.size()}, hash};
}

// Doubles the set of `texts`' lists; false when memory is short.
bool grow_lists(SharedTexts* texts) {
  std::vector<const CommandList*> grown;
  try {
    // Table sizes stay powers of two, 64 and then doubling, so `hash & mask` picks a slot.
    grown.assign(texts->command_lists.empty() ? 64 : texts->command_lists.size() * 2, nullptr);
  } catch (const std::bad_alloc&) {
    // The old table is left as it was, so no list is lost when memory is short.
    return false;
  }
  const size_t mask = grown.size() - 1;
  for (const CommandList* list : texts->command_lists) {
    if (list == nullptr) continue;
    size_t slot = list->hash & mask;
    while (grown[slot] != nullptr) slot = (slot + 1) & mask;
    grown[slot] = list;
  }
  texts->command_lists.swap(grown);
  return true;
}

}  // namespace

bool command_owner_attach(CommandOwner* owner, Script* script) {
  // Attaching twice does nothing; the first owner of a script creates its shared texts, and later
  // owners hold the same set.
  if (owner->texts != nullptr) return true;
  if (script->command_texts == nullptr) script->command_texts = SharedTexts::create();
  if (script->command_texts == nullptr) return false;
  owner->texts = SharedTexts::hold(script->command_texts);
  return true;
}

const CommandList* keep_commands(const CommandOwner& owner, bool* ok) {
  *ok = true;
  if (owner.commands.empty()) return nullptr;
  SharedTexts* texts = owner.texts;
  // Keeps the table at most half full before adding. From an empty table, (0+1)*2 > 0 grows it to
  // 64; at 32 lists, (32+1)*2 = 66 > 64 grows it to 128; so probing always reaches an empty slot.
  if ((texts->command_list_count + 1) * 2 > texts->command_lists.size() && !grow_lists(texts)) {
    *ok = false;
    return nullptr;
  }
  const size_t hash = hash_of(owner);
  const size_t mask = texts->command_lists.size() - 1;
  size_t slot = hash & mask;
  // Linear probe up to the first empty slot; an equal list is shared and held once more for this
  // job.
  for (; texts->command_lists[slot] != nullptr; slot = (slot + 1) & mask) {
    const CommandList* list = texts->command_lists[slot];
    if (list->hash == hash && same_commands(owner, *list)) {
      SharedTexts::hold(texts);
      return list;
    }
  }
  // The loop stopped on an empty slot, which is where the new list goes.
  const CommandList* list = copy_list(owner, hash, texts);
  texts->command_lists[slot] = list;
  ++texts->command_list_count;
  SharedTexts::hold(texts);
  return list;
}

void release_commands(const CommandList* list) {
  if (list != nullptr) SharedTexts::release(list->texts);
}

void copy_commands(const CommandOwner& from, const std::vector<ParameterBinding>& bindings,
                   CommandOwner* to) {
  to->commands.reserve(to->commands.size() + from.commands.size());
  for (const CommandDraft& command : from.commands) {
    // Environment counts and flags carry over; pieces are copied one by one so their parameters
    // can be rebound.
    CommandDraft copy{{}, command.environment_count, command.environment_map_bytes, command.flags};
    copy.pieces.reserve(command.pieces.size());
    for (const CommandPiece& piece : command.pieces) {
      // Texts and environment names live in the script's texts, which `to` holds as well.
      CommandPiece copied = piece;
      // Environment pieces keep their variable name; any other parameter becomes its bound value,
      // which is null when unbound.
      if (piece.parameter != nullptr && (piece.flags & PIECE_ENVIRONMENT) == 0) {
        copied.parameter = bound_value(bindings, piece.parameter);
      }
      copy.pieces.push_back(copied);
    }
    to->commands.push_back(std::move(copy));
  }
}

}  // namespace quorl
