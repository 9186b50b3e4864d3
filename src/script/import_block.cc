#include "script/import_block.h"

#include <cstdlib>
#include <cstring>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/file_set.h"
#include "script/script.h"
#include "script/script_parser.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for import";

ImportContext* context_of(Tokenizer* t) { return static_cast<ImportContext*>(tokenizer_context(t)); }

bool import_line(Tokenizer* t) {
  return error_text_set(&context_of(t)->general, "The import block cannot have content");
}

// The imported-script set owns its keys; the value only marks presence.
void destroy_imported_entry(StringMapSlot* slot) { std::free(const_cast<char*>(slot->key)); }

// Keeps the imported script's complete error text, followed by the words that lead to the
// importing script's position. Only the top level holds an import block, and its own text is
// dropped here, so the import's words are all this script adds.
bool fail_with_nested_error(Tokenizer* t, ImportContext* context, Tokenizer* nested) {
  // The nested reader shares the top level with this one: a text it left there is part of the
  // nested text (read first) and must not be composed into this script's text again.
  const bool composed = tokenizer_fail_after_nested(t, nested, ",\nimported from", t->statement_line);
  error_text_clear(&t->script->error);
  if (!composed) error_text_set(&context->general, NO_MEMORY);
  return false;
}

// Reads the imported script into the same Script, before the importing script goes on.
bool close_import(Tokenizer* t) {
  ImportContext* context = context_of(t);
  if (context->imported_before || context->path_text == nullptr) return true;
  char* key = context->path_text;
  if (!string_map_insert(&t->script->imported_scripts, key, key, destroy_imported_entry)) {
    return error_text_set(&context->general, NO_MEMORY);
  }
  context->path_text = nullptr;
  // The nested reader goes when this returns, after its text has been taken over.
  ScriptParser nested(t->script);
  if (!nested.ready()) return error_text_set(&context->general, NO_MEMORY);
  if (!nested.read(&t->script_directory, key)) {
    return fail_with_nested_error(t, context, nested.tokenizer());
  }
  return true;
}

void release_import(Tokenizer* t) {
  ImportContext* context = context_of(t);
  if (context == nullptr) return;
  std::free(context->path_text);
  error_text_clear(&context->general);
  std::free(context);
}

const char* import_error_text(const void* context) {
  return context != nullptr ? static_cast<const ImportContext*>(context)->general.text
                            : NO_MEMORY;
}

const BlockDescriptor IMPORT_BLOCK = {nullptr, import_line, close_import, release_import,
                                      import_error_text};

// The imported path: the importing script's directory, "/" and the line, split at both
// separators and normalised. A leading separator does not make it absolute.
bool resolve_import_path(Tokenizer* t, ImportContext* context, CountedText written) {
  const CountedText directory = script_directory_text(t);
  const uint32_t length = directory.length + 1 + written.length;
  char* joined = static_cast<char*>(std::malloc(length + 1));
  if (joined == nullptr) return error_text_set(&context->general, NO_MEMORY);
  std::memcpy(joined, directory.data, directory.length);
  joined[directory.length] = '/';
  std::memcpy(joined + directory.length + 1, written.data, written.length);
  SegmentedPath path;
  path_init(&path);
  bool ok = split_path(&path, joined, length, "/\\");
  if (!ok) {
    error_text_set(&context->general, NO_MEMORY);
  } else if (!normalise_path(&path)) {
    ok = error_text_format(&context->general, NO_MEMORY,
                            "Attempted to import the invalid path {0}", {counted_arg(written)});
  } else {
    const uint32_t text_length = format_path(&path, nullptr, 0);
    context->path_text = static_cast<char*>(std::malloc(text_length + 1));
    ok = context->path_text != nullptr;
    if (ok) {
      format_path(&path, context->path_text, text_length);
      context->path_text[text_length] = '\0';
    } else {
      error_text_set(&context->general, NO_MEMORY);
    }
  }
  path_release(&path);
  std::free(joined);
  return ok;
}

}  // namespace

bool open_import_block(Tokenizer* t) {
  auto* context = static_cast<ImportContext*>(std::calloc(1, sizeof(ImportContext)));
  if (!open_block(t, context, &IMPORT_BLOCK)) {
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  const CountedText written = block_name_text(t);
  if (written.length == 0) return error_text_set(&context->general, "No file specified to import");
  if (!resolve_import_path(t, context, written)) return false;
  context->imported_before =
      string_map_find(&t->script->imported_scripts, context->path_text) != nullptr;
  return true;
}

}  // namespace quorl
