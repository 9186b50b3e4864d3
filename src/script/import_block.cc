#include "script/import_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for import";

ImportContext* context_of(Tokenizer* t) { return static_cast<ImportContext*>(tokenizer_context(t)); }

bool import_line(Tokenizer* t) {
  return block_error_set(&context_of(t)->general, "The import block cannot have content");
}

void release_import(Tokenizer* t) {
  ImportContext* context = context_of(t);
  if (context == nullptr) return;
  block_error_clear(&context->general);
  std::free(context);
}

const char* import_error_text(const void* context) {
  return context != nullptr ? static_cast<const ImportContext*>(context)->general.text
                            : NO_MEMORY;
}

const BlockDescriptor IMPORT_BLOCK = {nullptr, import_line, nullptr, release_import,
                                      import_error_text};

}  // namespace

bool open_import_block(Tokenizer* t) {
  auto* context = static_cast<ImportContext*>(std::calloc(1, sizeof(ImportContext)));
  if (!open_block(t, context, &IMPORT_BLOCK)) {
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  if (line_from(t, t->keyword_position + 1).length == 0) {
    return block_error_set(&context->general, "No file specified to import");
  }
  // Reading the named script is not there yet; refusing beats building without its blocks.
  return block_error_set(&context->general, "Importing scripts is not supported yet");
}

}  // namespace quorl
