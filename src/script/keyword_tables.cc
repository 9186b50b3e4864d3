/*
 * Builds each keyword trie of the script language at compile time from a list of keyword and
 * handler pairs, and exports one constant pointer per table. The parser hands a pointer to
 * match_keywords, which walks the trie from the tokenizer's keyword position and calls the handler
 * of the keyword found. Several spellings of one keyword share a handler, and keywords with a
 * common prefix share trie nodes, branching where they differ.
 */
#include "script/keyword_tables.h"

#include "script/command_block.h"
#include "script/data_block.h"
#include "script/file_list_block.h"
#include "script/import_block.h"
#include "script/job_block.h"
#include "script/machine_block.h"
#include "script/parameter_expansion.h"
#include "script/project_block.h"
#include "script/step_block.h"

namespace quorl {
namespace {

// A trailing blank belongs to the keyword; a leading blank means the keyword follows the
// previous word of the line.

constexpr std::array TOP_LEVEL{
    KeywordEntry{"file list ", open_file_list_block}, KeywordEntry{"data ", open_data_block},
    KeywordEntry{"machine ", open_machine_block},     KeywordEntry{"import ", open_import_block},
    KeywordEntry{"step ", open_step_block},           KeywordEntry{"job ", open_job_block},
    KeywordEntry{"project ", open_project_block},
};

// Without a trailing blank, a keyword's handler runs on its last letter whatever follows, so
// "buildx" also reaches project_keyword_build with the rest of the line still unread.
constexpr std::array PROJECT{
    KeywordEntry{"build", project_keyword_build},
    KeywordEntry{"test", project_keyword_test},
};

// "command " and "commands " call the same handler; the trie shares "command" and branches at the
// blank or the "s". The three "environment " keywords share one path up to the blank, then branch
// on p, s and r.
constexpr std::array JOB{
    KeywordEntry{"command ", job_keyword_command},
    KeywordEntry{"commands ", job_keyword_command},
    KeywordEntry{"concurrency", job_keyword_concurrency},
    KeywordEntry{"value", job_keyword_value},
    KeywordEntry{"path", job_keyword_path},
    KeywordEntry{"persistent", job_keyword_persistent},
    KeywordEntry{"include", job_keyword_include},
    KeywordEntry{"input", job_keyword_input},
    KeywordEntry{"output", job_keyword_output},
    KeywordEntry{"failed output", job_keyword_failed_output},
    KeywordEntry{"environment prefix", job_keyword_environment_prefix},
    KeywordEntry{"environment suffix", job_keyword_environment_suffix},
    KeywordEntry{"environment replace", job_keyword_environment_replace},
    KeywordEntry{"development environment", job_keyword_development_environment},
    KeywordEntry{"machine", job_keyword_machine},
};

// A run of blanks in the line matches the leading blank, so several blanks may separate the value
// from what comes before it.
constexpr std::array CONCURRENCY{
    KeywordEntry{" high", concurrency_high},       KeywordEntry{" low", concurrency_low},
    KeywordEntry{" maximum", concurrency_maximum}, KeywordEntry{" medium", concurrency_medium},
    KeywordEntry{" minimum", concurrency_minimum},
};

// Neither "step" nor "steps" has a handler of its own, so the trailing blank decides. "step x" and
// "steps x" both reach job_include_step, while "stepsx" reaches the fallback.
constexpr std::array JOB_INCLUDE{
    KeywordEntry{"data", job_include_data},
    KeywordEntry{"steps ", job_include_step},
    KeywordEntry{"step ", job_include_step},
    KeywordEntry{"input", job_include_input},
    KeywordEntry{"output", job_include_output},
    KeywordEntry{"failed output", job_include_failed_output},
};

// The entry with the leading "s" accepts a plural before " with name ", sending both forms to one
// handler.
constexpr std::array DATA_INCLUDE_NAME{
    KeywordEntry{" with name ", data_include_with_name},
    KeywordEntry{"s with name ", data_include_with_name},
};

constexpr std::array JOB_DATA_INCLUDE_NAME{
    KeywordEntry{" with name ", job_include_data_with_name},
};

// Four spellings share one handler; the trie branches after "include" on "s" or a blank, and again
// after "step" on "s" or a blank.
constexpr std::array STEP{
    KeywordEntry{"parameter", step_keyword_parameter},
    KeywordEntry{"command ", step_keyword_command},
    KeywordEntry{"commands ", step_keyword_command},
    KeywordEntry{"includes steps ", step_keyword_include_step},
    KeywordEntry{"includes step ", step_keyword_include_step},
    KeywordEntry{"include steps ", step_keyword_include_step},
    KeywordEntry{"include step ", step_keyword_include_step},
};

constexpr std::array COMMAND_MODIFIER{
    KeywordEntry{"complete with error", command_modifier_complete_with_error},
    KeywordEntry{"break on error", command_modifier_break_on_error},
    KeywordEntry{"ignore error", command_modifier_ignore_error},
};

constexpr std::array MACHINE{
    KeywordEntry{"path", machine_keyword_path},
};

// "list " is never reached: the handler of "list" ends the match first.
constexpr std::array MACHINE_PATH{
    KeywordEntry{"list", machine_path_list_mode},
    KeywordEntry{"list ", machine_path_list_mode},
};

// All three schemes share "qn" and branch on ":", "s" or "i"; each handler sees the position on
// the second "/" of its scheme.
constexpr std::array MACHINE_PATH_LINE{
    KeywordEntry{"qn://", machine_hop_server},
    KeywordEntry{"qns://", machine_hop_secure_server},
    KeywordEntry{"qni://", machine_hop_agent},
};

constexpr std::array DATA{
    KeywordEntry{"include", data_keyword_include},
    KeywordEntry{"value", data_keyword_value},
    KeywordEntry{"path", data_keyword_path},
};

constexpr std::array FILE_LIST{
    KeywordEntry{"include", file_list_keyword_include},
    KeywordEntry{"file", file_list_keyword_file},
};

// The opening "<" may come with or without a blank before it; with the blank, any run of blanks
// matches it.
constexpr std::array EXPANSION_OPENING{
    KeywordEntry{" <", expansion_options},
    KeywordEntry{"<", expansion_options},
    KeywordEntry{",", expansion_next_option},
};

// Where one keyword is a prefix of another, the shorter one's handler fires first on its last
// byte. So "file names" reaches expansion_option_file_name with the position on the "e" and the
// "s" still ahead.
constexpr std::array EXPANSION_OPTION{
    KeywordEntry{"base name", expansion_option_base_name},
    KeywordEntry{"base names", expansion_option_base_name},
    KeywordEntry{"directory name", expansion_option_directory_name},
    KeywordEntry{"directory names", expansion_option_directory_name},
    KeywordEntry{"enumerate", expansion_option_enumerate},
    KeywordEntry{"enumerates", expansion_option_enumerate},
    KeywordEntry{"enumerate within ", expansion_option_enumerate_within},
    KeywordEntry{"enumerates within ", expansion_option_enumerate_within},
    KeywordEntry{"enumerate along", expansion_option_enumerate_along},
    KeywordEntry{"enumerates along", expansion_option_enumerate_along},
    KeywordEntry{"environment", expansion_option_environment},
    KeywordEntry{"file name", expansion_option_file_name},
    KeywordEntry{"file names", expansion_option_file_name},
    KeywordEntry{"required", expansion_option_required},
};

}  // namespace

// constinit makes each pointer constant-initialized, so the tables are ready before any dynamic
// initializer runs, including those in other files.
constinit const KeywordTransition* const TOP_LEVEL_KEYWORDS = KEYWORD_TABLE<TOP_LEVEL>.data();
constinit const KeywordTransition* const PROJECT_KEYWORDS = KEYWORD_TABLE<PROJECT>.data();
constinit const KeywordTransition* const JOB_KEYWORDS = KEYWORD_TABLE<JOB>.data();
constinit const KeywordTransition* const CONCURRENCY_KEYWORDS = KEYWORD_TABLE<CONCURRENCY>.data();
constinit const KeywordTransition* const JOB_INCLUDE_KEYWORDS = KEYWORD_TABLE<JOB_INCLUDE>.data();
constinit const KeywordTransition* const DATA_INCLUDE_NAME_KEYWORDS = KEYWORD_TABLE<DATA_INCLUDE_NAME>.data();
constinit const KeywordTransition* const JOB_DATA_INCLUDE_NAME_KEYWORDS =
    KEYWORD_TABLE<JOB_DATA_INCLUDE_NAME>.data();
constinit const KeywordTransition* const STEP_KEYWORDS = KEYWORD_TABLE<STEP>.data();
constinit const KeywordTransition* const COMMAND_MODIFIER_KEYWORDS = KEYWORD_TABLE<COMMAND_MODIFIER>.data();
constinit const KeywordTransition* const MACHINE_KEYWORDS = KEYWORD_TABLE<MACHINE>.data();
constinit const KeywordTransition* const MACHINE_PATH_KEYWORDS = KEYWORD_TABLE<MACHINE_PATH>.data();
constinit const KeywordTransition* const MACHINE_PATH_LINE_KEYWORDS = KEYWORD_TABLE<MACHINE_PATH_LINE>.data();
constinit const KeywordTransition* const DATA_KEYWORDS = KEYWORD_TABLE<DATA>.data();
constinit const KeywordTransition* const FILE_LIST_KEYWORDS = KEYWORD_TABLE<FILE_LIST>.data();
constinit const KeywordTransition* const EXPANSION_OPENING_KEYWORDS = KEYWORD_TABLE<EXPANSION_OPENING>.data();
constinit const KeywordTransition* const EXPANSION_OPTION_KEYWORDS = KEYWORD_TABLE<EXPANSION_OPTION>.data();

}  // namespace quorl
