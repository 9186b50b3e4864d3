// Every keyword table of the script language, built from keyword lists in their stored order.
#pragma once

#include "script/keyword_table.h"

namespace quorl {

/// Lines at indentation 0: the openers of the seven named block kinds.
extern const KeywordTransition* const TOP_LEVEL_KEYWORDS;
/// Content lines of a project.
extern const KeywordTransition* const PROJECT_KEYWORDS;
/// Content lines of a job.
extern const KeywordTransition* const JOB_KEYWORDS;
/// The value after "concurrency" in a job.
extern const KeywordTransition* const CONCURRENCY_KEYWORDS;
/// The parameter after "include" in a job.
extern const KeywordTransition* const JOB_INCLUDE_KEYWORDS;
/// What may follow "include" in a data block.
extern const KeywordTransition* const DATA_INCLUDE_NAME_KEYWORDS;
/// What may follow "include" and "data" in a job.
extern const KeywordTransition* const JOB_DATA_INCLUDE_NAME_KEYWORDS;
/// Content lines of a step.
extern const KeywordTransition* const STEP_KEYWORDS;
/// The modifier after "command" or "commands".
extern const KeywordTransition* const COMMAND_MODIFIER_KEYWORDS;
/// Content lines of a machine.
extern const KeywordTransition* const MACHINE_KEYWORDS;
/// What may follow "path" in a machine.
extern const KeywordTransition* const MACHINE_PATH_KEYWORDS;
/// Content lines of a machine path block: one hop each.
extern const KeywordTransition* const MACHINE_PATH_LINE_KEYWORDS;
/// Content lines of a data block.
extern const KeywordTransition* const DATA_KEYWORDS;
/// Content lines of a file list.
extern const KeywordTransition* const FILE_LIST_KEYWORDS;
/// Right after the "<" of an expansion, and after each "," of its options.
extern const KeywordTransition* const EXPANSION_OPENING_KEYWORDS;
/// The options of an expansion.
extern const KeywordTransition* const EXPANSION_OPTION_KEYWORDS;

}  // namespace quorl
