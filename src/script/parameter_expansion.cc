/*
 * Parses the parameter expansions of a command line and checks each finished command.
 * parse_expansion starts a keyword match just past the "<". The matched handler either reads the
 * name at once or walks a comma-separated option list. Each option handler ORs flags into the
 * piece being expanded and records where its option ends in option_end; the name after the list's
 * closing ">" is then resolved. "within" options queue (parameter, piece) pairs in the context's
 * within list, and check_command later uses them to link outer and inner enumerations, pairs along
 * options with their partners, checks environment placement and then empties the list.
 */
#include "script/parameter_expansion.h"

#include <cstring>
#include <string_view>

#include "script/command_block.h"
#include "script/keyword_tables.h"
#include "script/step_block.h"

namespace quorl {
namespace {

constexpr const char* NOT_TERMINATED = "Expansion not terminated";
constexpr const char* INCORRECT_ORDER = "Incorrect enumeration order in command line";

CommandContext* context_of(Tokenizer* t) {
  return static_cast<CommandContext*>(tokenizer_context(t));
}

CommandPiece& expanding_piece(CommandContext* context) {
  // The piece that every option handler here modifies: piece `expanding` of command `current` of
  // the owner.
  return context->owner->commands[context->current].pieces[context->expanding];
}

// Stores `text` as the context's error and returns error_text_set's result, which the handlers
// return as their own.
bool fail(CommandContext* context, const char* text) {
  return error_text_set(&context->error, text);
}

bool fail_with(CommandContext* context, const char* format, std::string_view value) {
  // The view carries its own length, so the name need not be NUL-terminated within the line.
  const CountedText text{value.data(), static_cast<uint32_t>(value.size())};
  return error_text_format(&context->error, context->out_of_memory, format, {counted_arg(text)});
}

uint32_t skip_blanks(const Tokenizer* t, uint32_t p) {
  while (p < t->line_length && t->line[p] == ' ') ++p;
  return p;
}

// The first of `stops` (or a NUL) at or after `p`, or the line length.
uint32_t find_any(const Tokenizer* t, uint32_t p, const char* stops) {
  for (; p < t->line_length; ++p) {
    const char c = t->line[p];
    // A NUL counts as a stop: the returned position is below line_length, so callers treat it like
    // a found terminator rather than an unterminated expansion.
    if (c == '\0') return p;
    for (const char* stop = stops; *stop != '\0'; ++stop) {
      if (c == *stop) return p;
    }
  }
  return p;
}

// The text from `from` to `to` without the blanks at its end.
std::string_view trimmed(const Tokenizer* t, uint32_t from, uint32_t to) {
  while (to > from && t->line[to - 1] == ' ') --to;
  // Only trailing blanks are dropped; callers skip the leading ones with skip_blanks first.
  return {t->line + from, to - from};
}

bool starts_with(const Tokenizer* t, uint32_t p, std::string_view word) {
  // The length is compared first so memcmp never reads past line_length; p must be at most
  // line_length, as the skip_blanks results passed here are.
  return t->line_length - p >= word.size() && std::memcmp(t->line + p, word.data(), word.size()) == 0;
}

// The name of the expansion, from `p` to the next ">".
bool read_name(Tokenizer* t, CommandContext* context, uint32_t p) {
  p = skip_blanks(t, p);
  const uint32_t end = find_any(t, p, ">");
  const std::string_view name = trimmed(t, p, end);
  // Emptiness is checked before termination, so "<  " at the end of the line reports an empty
  // expansion rather than an unterminated one.
  if (name.empty()) return fail(context, "Empty parameter expansion");
  if (end == t->line_length) return fail(context, NOT_TERMINATED);
  CommandPiece& piece = expanding_piece(context);
  // Environment names are only interned, not resolved as script parameters, so any name is
  // accepted here; check_environment looks at the piece later.
  if ((piece.flags & PIECE_ENVIRONMENT) != 0) {
    piece.parameter = context->owner->texts->names.intern(name);
  } else {
    piece.parameter = resolve_parameter(context, name);
    if (piece.parameter == nullptr) return fail_with(context, "Parameter {0} cannot be found", name);
  }
  // Leaves the keyword position on the closing ">".
  t->keyword_position = end;
  return true;
}

bool name_from_start(Tokenizer* t) {
  CommandContext* context = context_of(t);
  return read_name(t, context, context->expansion_start);
}

// An option ends, after optional blanks, with "," or ">"; anything else makes the whole text
// at the option's position an unknown option.
bool end_option(Tokenizer* t, uint32_t p) {
  CommandContext* context = context_of(t);
  p = skip_blanks(t, p);
  if (p < t->line_length && (t->line[p] == ',' || t->line[p] == '>')) {
    context->option_end = p;
    return true;
  }
  const uint32_t end = find_any(t, context->option_start, ">");
  if (end == t->line_length) return fail(context, NOT_TERMINATED);
  return fail_with(context, "Invalid expansion option {0}",
                   std::string_view(t->line + context->option_start, end - context->option_start));
}

// Passing line_length makes the separator test fail, so this always takes end_option's error path.
bool unknown_option(Tokenizer* t) { return end_option(t, t->line_length); }

bool empty_or_unknown_option(Tokenizer* t) {
  CommandContext* context = context_of(t);
  const uint32_t start = context->option_start;
  // A "," or ">" right at the option start means nothing was written between separators, as in
  // "<<, required>x>".
  if (start < t->line_length && (t->line[start] == '>' || t->line[start] == ',')) {
    return fail(context, "Empty expansion option");
  }
  return unknown_option(t);
}

bool set_option(Tokenizer* t, uint32_t flags, bool plural) {
  expanding_piece(context_of(t)).flags |= flags;
  // p is the first character after the matched keyword; with `plural` an "s" there is skipped
  // ("file names"), while for other options an "s" is left for end_option to reject.
  uint32_t p = t->keyword_position + 1;
  if (plural && p < t->line_length && t->line[p] == 's') ++p;
  return end_option(t, p);
}

// "within" and its blanks are read; the name runs to the next "," or ">".
bool read_within(Tokenizer* t, uint32_t p) {
  CommandContext* context = context_of(t);
  // Unlike read_name, termination is checked before emptiness, and the name also stops at ",", so
  // more options may follow a within option.
  const uint32_t end = find_any(t, p, ",>");
  if (end == t->line_length) return fail(context, NOT_TERMINATED);
  const std::string_view name = trimmed(t, skip_blanks(t, p), end);
  if (name.empty()) return fail(context, "No parameter specified for within");
  const char* resolved = resolve_parameter(context, name);
  if (resolved == nullptr) return fail_with(context, "Cannot find parameter {0} for within", name);
  // A within piece enumerates too; the (resolved parameter, piece index) pair waits for
  // link_within to join it with the piece that enumerates that parameter.
  expanding_piece(context).flags |= PIECE_ENUMERATE;
  context->within.push_back({resolved, context->expanding});
  context->option_end = end;
  return true;
}

// The command's piece links for the plain enumerations (enumerate without along).
bool is_plain_enumeration(const CommandPiece& piece) {
  // A plain enumeration's flags, masked with PIECE_ENUMERATE_ALONG, equal PIECE_ENUMERATE exactly;
  // a piece that also has the along bits does not qualify.
  return (piece.flags & PIECE_ENUMERATE_ALONG) == PIECE_ENUMERATE;
}

bool check_environment(CommandContext* context, CommandDraft* command, uint32_t index) {
  const CommandPiece& piece = command->pieces[index];
  if ((piece.flags & PIECE_VALUE_OPTIONS) != 0) {
    return fail(context,
                "The environment expansion cannot be used with expansion options that change the value");
  }
  // The piece must open an argument: it is the first piece or carries PIECE_CONTINUATION, its own
  // literal text is empty, and the next piece, if any, carries PIECE_CONTINUATION.
  const bool starts_argument = index == 0 || (piece.flags & PIECE_CONTINUATION) != 0;
  const bool followed = index + 1 < command->pieces.size() &&
                        (command->pieces[index + 1].flags & PIECE_CONTINUATION) == 0;
  if (piece.text[0] != '\0' || !starts_argument || followed) {
    return fail(context, "The environment expansion must be alone within the argument");
  }
  ++command->environment_count;
  // Sized for one bit per piece up to this index: index 9 needs 1 + 9 / 8 = 2 bytes. Pieces are
  // checked in increasing order, so the last environment piece sets the final size.
  command->environment_map_bytes = 1 + index / 8;
  return true;
}

bool pair_along(CommandContext* context, CommandDraft* command, uint32_t index) {
  CommandPiece& piece = command->pieces[index];
  // The whole command is searched, so the enumerate may come before or after its along piece;
  // parameters are compared as pointers, and the first match wins.
  for (uint32_t i = 0; i < command->pieces.size(); ++i) {
    const CommandPiece& other = command->pieces[i];
    if (is_plain_enumeration(other) && other.parameter == piece.parameter) {
      piece.partner = i;
      return true;
    }
  }
  return fail(context, "An enumerate along expansion option not paired with an enumerate");
}

// The piece that enumerates within this piece's parameter becomes its inner enumeration.
bool link_within(CommandContext* context, CommandDraft* command, uint32_t index) {
  std::vector<WithinEntry>& within = context->within;
  for (auto entry = within.begin(); entry != within.end(); ++entry) {
    // Only the first within entry naming this piece's parameter is consumed; a second one stays in
    // the list and makes check_pieces fail.
    if (entry->name != command->pieces[index].parameter) continue;
    CommandPiece& outer = command->pieces[index];
    CommandPiece& inner = command->pieces[entry->piece];
    // Each piece takes at most one inner and one outer link; a second link in either direction is
    // an ordering error.
    if (outer.inner != NO_PIECE || inner.outer != NO_PIECE) return fail(context, INCORRECT_ORDER);
    outer.inner = entry->piece;
    inner.outer = index;
    // Erasing invalidates the iterator, so the function returns right after.
    within.erase(entry);
    return true;
  }
  return true;
}

// The plain enumerations must form one chain from the outermost through the inner links.
bool check_chain(CommandContext* context, CommandDraft* command, uint32_t plain) {
  std::vector<CommandPiece>& pieces = command->pieces;
  uint32_t without_inner = 0;
  uint32_t without_outer = 0;
  uint32_t outermost = NO_PIECE;
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    if (!is_plain_enumeration(pieces[i])) continue;
    if (pieces[i].inner == NO_PIECE) ++without_inner;
    if (pieces[i].outer == NO_PIECE) {
      ++without_outer;
      outermost = i;
    }
  }
  // A single chain has exactly one piece without an inner link and one without an outer link; two
  // independent enumerations give two of each.
  if (without_inner != 1 || without_outer != 1) return fail(context, INCORRECT_ORDER);
  uint32_t visited = 0;
  bool twice = false;
  // The walk follows inner links from the outermost piece, marking each; visited must equal the
  // plain count. Example: A→B plus C and D linked to each other both ways has one piece without an
  // inner link (B) and one without an outer link (A), but the walk visits 2 of 4 and fails.
  for (uint32_t i = outermost; i != NO_PIECE && !twice; i = pieces[i].inner) {
    twice = (pieces[i].flags & PIECE_CHECKING) != 0;
    pieces[i].flags |= PIECE_CHECKING;
    ++visited;
  }
  // Marks are cleared on every piece before the result is reported, so the flag carries nothing
  // into later checks.
  for (CommandPiece& piece : pieces) piece.flags &= ~PIECE_CHECKING;
  if (twice || visited != plain) return fail(context, INCORRECT_ORDER);
  return true;
}

bool check_pieces(CommandContext* context, CommandDraft* command) {
  uint32_t plain = 0;
  for (uint32_t i = 0; i < command->pieces.size(); ++i) {
    const uint32_t flags = command->pieces[i].flags;
    if ((flags & PIECE_DIRECTORY_NAME) != 0 && (flags & PIECE_FILE_NAME) != 0) {
      return fail(context, "The directory and file name expansion options were both specified");
    }
    if ((flags & PIECE_ENVIRONMENT) != 0 && !check_environment(context, command, i)) return false;
    // Along pieces are not counted as plain and do not consume within entries; they only need a
    // partner.
    if ((flags & PIECE_ENUMERATE_ALONG) == PIECE_ENUMERATE_ALONG) {
      if (!pair_along(context, command, i)) return false;
    } else if ((flags & PIECE_ENUMERATE) != 0) {
      ++plain;
      if (!link_within(context, command, i)) return false;
    }
  }
  // A within name that no piece enumerates has no outer enumeration.
  if (!context->within.empty()) return fail(context, INCORRECT_ORDER);
  if (plain == 0) return true;
  // Only commands with at least one plain enumeration are flagged and chain-checked.
  command->flags |= COMMAND_ENUMERATES;
  return check_chain(context, command, plain);
}

}  // namespace

bool parse_expansion(Tokenizer* tokenizer, CommandContext* context, uint32_t opening) {
  context->expansion_start = opening + 1;
  tokenizer->keyword_position = opening + 1;
  // Keywords are matched from just after "<"; text that matches none is read as the name from
  // expansion_start.
  return match_keywords(tokenizer, EXPANSION_OPENING_KEYWORDS, name_from_start);
}

bool check_command(CommandContext* context) {
  const bool ok = check_pieces(context, &context->owner->commands[context->current]);
  // Cleared on success and failure alike: a check that fails can stop with entries left, and the
  // next command must start with an empty list.
  context->within.clear();
  return ok;
}

bool expansion_options(Tokenizer* tokenizer) {
  CommandContext* context = context_of(tokenizer);
  // Starts after the keyword that opened the option list; each pass sets option_start for the
  // handlers' error texts, and the handler leaves option_end on the "," or ">" that ended the
  // option.
  uint32_t p = tokenizer->keyword_position + 1;
  for (;;) {
    p = skip_blanks(tokenizer, p);
    context->option_start = p;
    tokenizer->keyword_position = p;
    if (!match_keywords(tokenizer, EXPANSION_OPTION_KEYWORDS, empty_or_unknown_option))
      return false;
    p = context->option_end;
    if (tokenizer->line[p] == '>') break;
    ++p;  // past the ","
  }
  return read_name(tokenizer, context, p + 1);
}

// A leading "," is part of the name, so this reads from expansion_start like the fallback.
bool expansion_next_option(Tokenizer* tokenizer) { return name_from_start(tokenizer); }

bool expansion_option_base_name(Tokenizer* tokenizer) {
  return set_option(tokenizer, PIECE_BASE_NAME, true);
}
bool expansion_option_directory_name(Tokenizer* tokenizer) {
  return set_option(tokenizer, PIECE_DIRECTORY_NAME, true);
}
bool expansion_option_file_name(Tokenizer* tokenizer) {
  return set_option(tokenizer, PIECE_FILE_NAME, true);
}
bool expansion_option_environment(Tokenizer* tokenizer) {
  return set_option(tokenizer, PIECE_ENVIRONMENT, false);
}
bool expansion_option_required(Tokenizer* tokenizer) {
  return set_option(tokenizer, PIECE_REQUIRED, false);
}

// The trie ends at "enumerate", so the longer spellings are told apart here: an "s", then
// after blanks "within " and a name, or "along".
bool expansion_option_enumerate(Tokenizer* tokenizer) {
  uint32_t p = tokenizer->keyword_position + 1;
  // At least one blank must come between "enumerate(s)" and "within " or "along"; otherwise the
  // text is left for end_option, so "enumeratealong" is reported as an invalid option.
  if (p < tokenizer->line_length && tokenizer->line[p] == 's') ++p;
  const uint32_t word = skip_blanks(tokenizer, p);
  if (word > p && starts_with(tokenizer, word, "within ")) {
    // word + 6 is the blank after "within"; further blanks are skipped before the name.
    return read_within(tokenizer, skip_blanks(tokenizer, word + 6));
  }
  if (word > p && starts_with(tokenizer, word, "along")) {
    expanding_piece(context_of(tokenizer)).flags |= PIECE_ENUMERATE_ALONG;
    return end_option(tokenizer, word + 5);
  }
  // A plain enumerate: blanks before the "," or ">" are skipped by end_option.
  expanding_piece(context_of(tokenizer)).flags |= PIECE_ENUMERATE;
  return end_option(tokenizer, p);
}

bool expansion_option_enumerate_within(Tokenizer* tokenizer) {
  // This keyword already includes "within ", so the name starts after it, past any further blanks.
  return read_within(tokenizer, skip_blanks(tokenizer, tokenizer->keyword_position + 1));
}

bool expansion_option_enumerate_along(Tokenizer* tokenizer) {
  // Not plural: the optional "s" belongs to "enumerate", before "along".
  return set_option(tokenizer, PIECE_ENUMERATE_ALONG, false);
}

}  // namespace quorl
