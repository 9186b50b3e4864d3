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
    KeywordSpec{"file list ", open_file_list_block}, KeywordSpec{"data ", open_data_block},
    KeywordSpec{"machine ", open_machine_block},     KeywordSpec{"import ", open_import_block},
    KeywordSpec{"step ", open_step_block},           KeywordSpec{"job ", open_job_block},
    KeywordSpec{"project ", open_project_block},
};

constexpr std::array PROJECT{
    KeywordSpec{"build", project_keyword_build},
    KeywordSpec{"test", project_keyword_test},
};

constexpr std::array JOB{
    KeywordSpec{"command ", job_keyword_command},
    KeywordSpec{"commands ", job_keyword_command},
    KeywordSpec{"concurrency", job_keyword_concurrency},
    KeywordSpec{"value", job_keyword_value},
    KeywordSpec{"path", job_keyword_path},
    KeywordSpec{"persistent", job_keyword_persistent},
    KeywordSpec{"include", job_keyword_include},
    KeywordSpec{"input", job_keyword_input},
    KeywordSpec{"output", job_keyword_output},
    KeywordSpec{"failed output", job_keyword_failed_output},
    KeywordSpec{"environment prefix", job_keyword_environment_prefix},
    KeywordSpec{"environment suffix", job_keyword_environment_suffix},
    KeywordSpec{"environment replace", job_keyword_environment_replace},
    KeywordSpec{"development environment", job_keyword_development_environment},
    KeywordSpec{"machine", job_keyword_machine},
};

constexpr std::array CONCURRENCY{
    KeywordSpec{" high", concurrency_high},       KeywordSpec{" low", concurrency_low},
    KeywordSpec{" maximum", concurrency_maximum}, KeywordSpec{" medium", concurrency_medium},
    KeywordSpec{" minimum", concurrency_minimum},
};

constexpr std::array JOB_INCLUDE{
    KeywordSpec{"data", job_include_data},
    KeywordSpec{"steps ", job_include_step},
    KeywordSpec{"step ", job_include_step},
    KeywordSpec{"input", job_include_input},
    KeywordSpec{"output", job_include_output},
    KeywordSpec{"failed output", job_include_failed_output},
};

constexpr std::array DATA_INCLUDE_NAME{
    KeywordSpec{" with name ", data_include_with_name},
    KeywordSpec{"s with name ", data_include_with_name},
};

constexpr std::array JOB_DATA_INCLUDE_NAME{
    KeywordSpec{" with name ", job_include_data_with_name},
};

constexpr std::array STEP{
    KeywordSpec{"parameter", step_keyword_parameter},
    KeywordSpec{"command ", step_keyword_command},
    KeywordSpec{"commands ", step_keyword_command},
    KeywordSpec{"includes steps ", step_keyword_include_step},
    KeywordSpec{"includes step ", step_keyword_include_step},
    KeywordSpec{"include steps ", step_keyword_include_step},
    KeywordSpec{"include step ", step_keyword_include_step},
};

constexpr std::array COMMAND_MODIFIER{
    KeywordSpec{"complete with error", command_modifier_complete_with_error},
    KeywordSpec{"break on error", command_modifier_break_on_error},
    KeywordSpec{"ignore error", command_modifier_ignore_error},
};

constexpr std::array MACHINE{
    KeywordSpec{"path", machine_keyword_path},
};

// "list " is never reached: the handler of "list" ends the match first.
constexpr std::array MACHINE_PATH{
    KeywordSpec{"list", machine_path_list_mode},
    KeywordSpec{"list ", machine_path_list_mode},
};

constexpr std::array MACHINE_PATH_LINE{
    KeywordSpec{"qn://", machine_hop_server},
    KeywordSpec{"qns://", machine_hop_secure_server},
    KeywordSpec{"qni://", machine_hop_agent},
};

constexpr std::array DATA{
    KeywordSpec{"include", data_keyword_include},
    KeywordSpec{"value", data_keyword_value},
    KeywordSpec{"path", data_keyword_path},
};

constexpr std::array FILE_LIST{
    KeywordSpec{"include", file_list_keyword_include},
    KeywordSpec{"file", file_list_keyword_file},
};

constexpr std::array EXPANSION_OPENING{
    KeywordSpec{" <", expansion_options},
    KeywordSpec{"<", expansion_options},
    KeywordSpec{",", expansion_next_option},
};

constexpr std::array EXPANSION_OPTION{
    KeywordSpec{"base name", expansion_option_base_name},
    KeywordSpec{"base names", expansion_option_base_name},
    KeywordSpec{"directory name", expansion_option_directory_name},
    KeywordSpec{"directory names", expansion_option_directory_name},
    KeywordSpec{"enumerate", expansion_option_enumerate},
    KeywordSpec{"enumerates", expansion_option_enumerate},
    KeywordSpec{"enumerate within ", expansion_option_enumerate_within},
    KeywordSpec{"enumerates within ", expansion_option_enumerate_within},
    KeywordSpec{"enumerate along", expansion_option_enumerate_along},
    KeywordSpec{"enumerates along", expansion_option_enumerate_along},
    KeywordSpec{"environment", expansion_option_environment},
    KeywordSpec{"file name", expansion_option_file_name},
    KeywordSpec{"file names", expansion_option_file_name},
    KeywordSpec{"required", expansion_option_required},
};

}  // namespace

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
