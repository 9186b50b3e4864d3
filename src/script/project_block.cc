/*
 * Parses a project block and its nested build and test lists. open_project_block allocates a
 * zeroed context and project, opens the block frame and registers the project by name.
 * project_added then decides whether release_project frees the project or named_blocks owns it.
 * The build and test keywords open child blocks that share the same context, and each of their
 * lines looks up an existing job or project by name and appends it to the matching BlockList, with
 * problems reported in that list's own error text.
 */
#include "script/project_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for project block";
constexpr const char* NO_CONTEXT = "Cannot set context for project";
constexpr BlockNameTexts PROJECT_NAME_TEXTS = {
    "The project must have a name", "The project name {0} is in use", NO_MEMORY};

ProjectContext* context_of(Tokenizer* t) { return static_cast<ProjectContext*>(tokenizer_context(t)); }

void free_project(Project* project) {
  // The lists and the project are freed but not the name, which destroy_project_block frees.
  std::free(project->build_list.begin);
  std::free(project->test_list.begin);
  std::free(project);
}

const char* project_block_name(const BlockRecord* record) {
  // Relies on record being Project's first member, so a record pointer is also the project's
  // address.
  return reinterpret_cast<const Project*>(record)->name;
}

void destroy_project_block(BlockRecord* record) {
  auto* project = reinterpret_cast<Project*>(record);
  std::free(project->name);
  free_project(project);
}

bool project_line(Tokenizer* t) {
  return error_text_format(&context_of(t)->general, NO_MEMORY, "Unknown line in project: {0}",
                            {counted_arg(line_from(t, 0))});
}

void release_project(Tokenizer* t) {
  ProjectContext* context = context_of(t);
  if (context == nullptr) return;
  // Once added, the project belongs to named_blocks and is destroyed through PROJECT_BLOCK_KIND
  // instead.
  if (!context->project_added && context->project != nullptr) free_project(context->project);
  error_text_clear(&context->general);
  error_text_clear(&context->test);
  error_text_clear(&context->build);
  std::free(context);
}

const char* project_error_text(const void* context) {
  // A null context comes from open_project_block when the context allocation failed, so NO_MEMORY
  // is the only text that can be given.
  return context != nullptr ? static_cast<const ProjectContext*>(context)->general.text : NO_MEMORY;
}
const char* build_error_text(const void* context) {
  // No null check: build and test blocks are opened only inside a project, with its context.
  return static_cast<const ProjectContext*>(context)->build.text;
}
const char* test_error_text(const void* context) {
  return static_cast<const ProjectContext*>(context)->test.text;
}

// Each line names a job or project defined further up, whole, trailing blanks included.
bool add_to_list(Tokenizer* t, BlockList* list, ErrorText* error) {
  ProjectContext* context = context_of(t);
  char* name = t->line + t->keyword_position;
  // The line is NUL-terminated in place so the lookup and messages can use it as a C string; the
  // buffer must have room at line_length.
  t->line[t->line_length] = '\0';
  BlockRecord* record =
      named_blocks_find_next(&t->script->named_blocks, name, &context->next_listed);
  if (record == nullptr) {
    return error_text_format(error, NO_MEMORY, "The project or job {0} was not found",
                              {text_arg(name)});
  }
  // Compared by address with the project being defined, which would otherwise list itself.
  if (record == &context->project->record) {
    return error_text_set(error, "A project cannot include itself");
  }
  if (record->kind != BLOCK_JOB && record->kind != BLOCK_PROJECT) {
    return error_text_format(error, NO_MEMORY, "{0} is not a project or job", {text_arg(name)});
  }
  // If the list cannot grow it is left unchanged and only NO_MEMORY is reported.
  if (!block_list_append(list, record)) return error_text_set(error, NO_MEMORY);
  return true;
}

bool build_line(Tokenizer* t) {
  ProjectContext* context = context_of(t);
  return add_to_list(t, &context->project->build_list, &context->build);
}

bool test_line(Tokenizer* t) {
  ProjectContext* context = context_of(t);
  return add_to_list(t, &context->project->test_list, &context->test);
}

const BlockDescriptor PROJECT_BLOCK = {PROJECT_KEYWORDS, project_line, nullptr, release_project,
                                       project_error_text};
// Build and test blocks have no keywords, so every line goes to build_line or test_line. They have
// no release function, since their context is the project's and release_project frees it.
const BlockDescriptor BUILD_BLOCK = {nullptr, build_line, nullptr, nullptr, build_error_text};
const BlockDescriptor TEST_BLOCK = {nullptr, test_line, nullptr, nullptr, test_error_text};

// "build" and "test" take an optional "s" and nothing but blanks after it.
bool open_list_block(Tokenizer* t, const BlockDescriptor* descriptor, ErrorText* error,
                     const char* parameters_text) {
  ProjectContext* context = context_of(t);
  // The child block shares the project's context, so its lines reach the same Project.
  if (!open_block(t, context, descriptor)) return error_text_set(error, NO_CONTEXT);
  // Examples: "build" and "builds  " open the list; "buildx" is reported as an unknown project
  // line in the general text; "build foo" sets the parameters text.
  uint32_t at = t->keyword_position + 1;
  if (at < t->line_length && t->line[at] == 's') ++at;
  if (at < t->line_length && t->line[at] != ' ') {
    return error_text_format(&context->general, NO_MEMORY, "Unknown line in project: {0}",
                              {counted_arg(line_from(t, 0))});
  }
  while (at < t->line_length && t->line[at] == ' ') ++at;
  if (at < t->line_length) return error_text_set(error, parameters_text);
  return true;
}

}  // namespace

const NamedBlockKind PROJECT_BLOCK_KIND = {project_block_name, destroy_project_block};

bool block_list_append(BlockList* list, BlockRecord* record) {
  if (list->end == list->capacity_end) {
    const size_t count = static_cast<size_t>(list->end - list->begin);
    // Capacity goes 10, 20, 40 and so on; count is taken before realloc so that end can be rebuilt
    // on the new block.
    const size_t capacity = count == 0 ? 10 : count * 2;
    auto* grown =
        static_cast<BlockRecord**>(std::realloc(list->begin, capacity * sizeof(BlockRecord*)));
    // When realloc fails the old block stays in place, so the list keeps its entries.
    if (grown == nullptr) return false;
    list->begin = grown;
    list->end = grown + count;
    list->capacity_end = grown + capacity;
  }
  *list->end++ = record;
  return true;
}

bool open_project_block(Tokenizer* tokenizer) {
  auto* context = static_cast<ProjectContext*>(std::calloc(1, sizeof(ProjectContext)));
  Project* project = context != nullptr ? static_cast<Project*>(std::calloc(1, sizeof(Project))) : nullptr;
  // open_block is given the context even when it is null; that case then returns false, and
  // project_error_text answers NO_MEMORY.
  if (!open_block(tokenizer, context, &PROJECT_BLOCK)) {
    std::free(project);
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  if (project == nullptr) return error_text_set(&context->general, NO_MEMORY);
  project->record.kind = BLOCK_PROJECT;
  context->project = project;
  // add_named_block fills project->name; project_added tells release_project that the project is
  // no longer its to free.
  context->project_added =
      add_named_block(tokenizer, &tokenizer->script->named_blocks, &project->record,
                      PROJECT_NAME_TEXTS, &context->general, &project->name);
  return context->project_added;
}

bool project_keyword_build(Tokenizer* tokenizer) {
  return open_list_block(tokenizer, &BUILD_BLOCK, &context_of(tokenizer)->build,
                         "No parameters allowed for build block");
}

bool project_keyword_test(Tokenizer* tokenizer) {
  return open_list_block(tokenizer, &TEST_BLOCK, &context_of(tokenizer)->test,
                         "No parameters allowed for test block");
}

}  // namespace quorl
