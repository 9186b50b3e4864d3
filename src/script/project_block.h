// The project block: a named list of jobs and projects to build, and one of tests.
#pragma once

#include "script/script.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// A growable array of records owned by `named_blocks`: room for 10 at the first addition,
/// then twice the entries.
struct BlockList {
  BlockRecord** begin;
  BlockRecord** end;
  BlockRecord** capacity_end;
};

/// Appends `record`. False when the list cannot grow.
[[nodiscard]] bool block_list_append(BlockList* list, BlockRecord* record);

/// A project (kind BLOCK_PROJECT) with what its "build" and "test" blocks name.
struct Project {
  BlockRecord record;
  char* name;  // the key of its `named_blocks` entry
  BlockList build_list;
  BlockList test_list;
};

/// The context of a project block and of its build and test blocks.
struct ProjectContext {
  Project* project;
  bool project_added;  // `named_blocks` owns the project
  ErrorText general;
  ErrorText test;
  ErrorText build;
  uint32_t next_listed;  // the named block most likely listed next (named_blocks_find_next)
};

/// How the named blocks name a project and destroy it with its name.
extern const NamedBlockKind PROJECT_BLOCK_KIND;

/// "project ": opens a project block and names it.
bool open_project_block(Tokenizer* tokenizer);
/// "build" in a project: opens its build list.
bool project_keyword_build(Tokenizer* tokenizer);
/// "test" in a project: opens its test list.
bool project_keyword_test(Tokenizer* tokenizer);

}  // namespace quorl
