/*
 * Parses a named file list block. open_file_list_block allocates a FileListContext and a
 * NamedFileList, opens the block and registers the list under its name. After that, the "file" and
 * "include" keywords open sub-blocks that fill the list through the embedded FileSetContext, and
 * any other content line is refused. The list_added flag decides ownership at release: once the
 * list is added, the named blocks destroy it through FILE_LIST_BLOCK_KIND; otherwise
 * release_file_list frees it along with the context.
 */
#include "script/file_list_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_rest.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for file list";
constexpr const char* NO_CONTEXT = "Cannot set the context for file list";
constexpr BlockNameTexts FILE_LIST_NAME_TEXTS = {"File list name cannot be empty",
                                                 "File list name {0} already used", NO_MEMORY};

FileListContext* context_of(Tokenizer* t) {
  return static_cast<FileListContext*>(tokenizer_context(t));
}

void free_file_list(NamedFileList* list) {
  if (list == nullptr) return;
  file_list_release(&list->list);
  std::free(list->name);
  std::free(list);
}

// The cast relies on the record handed to add_named_block sitting at the start of NamedFileList,
// where the list field is placed.
const char* file_list_block_name(const BlockRecord* record) {
  return reinterpret_cast<const NamedFileList*>(record)->name;
}

void destroy_file_list_block(BlockRecord* record) {
  free_file_list(reinterpret_cast<NamedFileList*>(record));
}

bool file_list_line(Tokenizer* t) {
  return error_text_format(&context_of(t)->general, NO_MEMORY, "Unknown line in file list: {0}",
                            {counted_arg(line_from(t, 0))});
}

// The context is null when its allocation failed, because the block is opened even then.
void release_file_list(Tokenizer* t) {
  FileListContext* context = context_of(t);
  if (context == nullptr) return;
  // The list is freed here only if add_named_block did not take it; freeing it in both places
  // would free it twice.
  if (!context->list_added) free_file_list(context->list);
  file_list_context_release(&context->set);
  error_text_clear(&context->general);
  std::free(context);
}

const char* file_list_error_text(const void* context) {
  // Without a context there is nowhere to store a message, so the only failure possible then, lack
  // of memory, is reported directly.
  return context != nullptr ? static_cast<const FileListContext*>(context)->general.text
                            : NO_MEMORY;
}

const BlockDescriptor FILE_LIST_BLOCK = {FILE_LIST_KEYWORDS, file_list_line, nullptr,
                                         release_file_list, file_list_error_text};

bool unrecognized_line(Tokenizer* t) {
  return error_text_format(&context_of(t)->general, NO_MEMORY, "Unrecognized line {0}",
                            {counted_arg(line_from(t, 0))});
}

// "file" and "include": the block opens first, then the rest of the line is checked.
bool open_list_part(Tokenizer* t, bool (*open)(Tokenizer*, FileSetContext*), ErrorText* error,
                    const char* parameters_text) {
  FileListContext* context = context_of(t);
  // A failed open is reported as NO_CONTEXT in the list's general text. Otherwise
  // list_keyword_rest checks what follows the keyword and reports into the sub-block's own `error`
  // text.
  if (!open(t, &context->set)) return error_text_set(&context->general, NO_CONTEXT);
  return list_keyword_rest(t, error, parameters_text, unrecognized_line);
}

}  // namespace

const NamedBlockKind FILE_LIST_BLOCK_KIND = {file_list_block_name, destroy_file_list_block};

bool open_file_list_block(Tokenizer* t) {
  auto* context = static_cast<FileListContext*>(std::calloc(1, sizeof(FileListContext)));
  auto* list = context != nullptr
                   ? static_cast<NamedFileList*>(std::calloc(1, sizeof(NamedFileList)))
                   : nullptr;
  // open_block is called even when an allocation failed, so the tokenizer holds a block whose
  // release and error hooks cope with a null context. The allocations are freed here only when
  // opening itself fails.
  if (!open_block(t, context, &FILE_LIST_BLOCK)) {
    std::free(list);
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  // A missing list is recorded in the general text, where file_list_error_text reads it.
  if (list == nullptr) return error_text_set(&context->general, NO_MEMORY);
  file_list_init(&list->list);
  context->list = list;
  // Pointing the file set at the list is what makes the "file" and "include" sub-blocks add to it.
  context->set.target = &list->list;
  // add_named_block also stores the name in list->name. Its result becomes list_added, so if the
  // name is refused, release_file_list frees the list.
  context->list_added = add_named_block(t, &t->script->named_blocks, &list->list.record,
                                        FILE_LIST_NAME_TEXTS, &context->general, &list->name);
  return context->list_added;
}

bool file_list_keyword_include(Tokenizer* t) {
  return open_list_part(t, open_file_list_include, &context_of(t)->set.include,
                        "No parameters allowed for include block");
}

bool file_list_keyword_file(Tokenizer* t) {
  return open_list_part(t, open_file_entries, &context_of(t)->set.file,
                        "No parameters allowed for file block");
}

}  // namespace quorl
