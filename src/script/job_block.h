// The job block: what one build machine is sent to do.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/string_map.h"
#include "script/command.h"
#include "script/command_block.h"
#include "script/data_context.h"
#include "script/file_set.h"
#include "script/script.h"
#include "script/step_include.h"
#include "script/tokenizer.h"
#include "text/error_text.h"
#include "text/segmented_path.h"

namespace quorl {

struct Machine;
struct PathMember;

// Scheduler flags of a job.
constexpr uint32_t JOB_CHECK_UP_TO_DATE = 0x01;
constexpr uint32_t JOB_UP_TO_DATE = 0x04;
constexpr uint32_t JOB_SCHEDULED = 0x08;

/// The concurrency factor of a job without a "concurrency" line.
constexpr uint8_t DEFAULT_CONCURRENCY = 25;
/// The concurrency factor before the job's block has closed, while no line has set it.
constexpr uint8_t CONCURRENCY_UNSET = 255;

/// A machine allowed to run a job, with the client's run-time state for it.
struct JobMachine {
  Machine* machine;
  uint32_t path_count;    // set by the client
  uint32_t first_path;    // the path tried first
  uint32_t current_path;  // the path tried now
};

/// The files of one path member that a command expands, prepared like the job's own files.
struct ParameterFiles {
  const PathMember* member;
  std::vector<std::unique_ptr<char[]>> texts;  // what the paths point into
  std::vector<SegmentedPath> paths;            // normalised, then relative to the job's root
};

/// The machines of a job, in the order of its machine lines: one is held in place (most jobs
/// name one machine, and a build holds a hundred thousand jobs), more in an owned array of
/// exactly their number.
struct JobMachineList {
  union {
    JobMachine* entries = nullptr;  // owned; when `count` is not 1
    JobMachine only;                // when `count` is 1
  };
  uint32_t count = 0;

  JobMachine* begin() { return count == 1 ? &only : entries; }
  JobMachine* end() { return begin() + count; }
  const JobMachine* begin() const { return count == 1 ? &only : entries; }
  const JobMachine* end() const { return begin() + count; }
  uint32_t size() const { return count; }
  bool empty() const { return count == 0; }
  JobMachine& operator[](uint32_t index) { return begin()[index]; }
  const JobMachine& operator[](uint32_t index) const { return begin()[index]; }
  /// Frees the array, if any; the list is empty afterwards.
  void release();
};

/// What a job holds only when one of its lines asks for it: its data, environment edits,
/// failed outputs and development environment. Most jobs of a large build name a machine,
/// their files and maybe commands, and those carry no details at all.
struct JobDetails {
  StringMap data;                     // member name -> DataMember
  StringMap environment_prefix;       // variable -> ValueMember
  StringMap environment_suffix;
  StringMap environment_replace;
  FileList failed_outputs;            // kept from a failed run
  char* development_environment;      // owned, or null
  uint32_t development_environment_size;  // its length plus one
  std::vector<ParameterFiles> parameter_files;  // filled by preparation
};

/// A job (kind BLOCK_JOB). Owned by `named_blocks` until the scheduler takes it over.
struct Job {
  BlockRecord record;

  uint32_t script_depth;              // segments of the defining script's directory

  // The scheduler's fields; zero after the parse. The 32-bit fields go in pairs and the bytes
  // together at the end: a build holds a hundred thousand jobs, and no padding is left between
  // them.
  Job* previous;
  Job* next;
  uint32_t pending_producers;
  uint32_t flags;  // JOB_
  int64_t newest_input_time;
  uint32_t first_key;  // its first file slot in the scheduler (inputs, then outputs)
  uint32_t scheduled_index;  // its place in the scheduler's `prepared_jobs`

  JobDetails* details;                // owned; null while no line has asked for one
  const CommandList* commands;        // held, shared by the jobs with equal commands; or null
  const SegmentedPath* root;          // the script directory; after preparation the job root;
                                      // kept for the run, shared by the jobs with the same one
  const SegmentedPath* script_directory;  // kept like `root`; where the commands run
  FileList inputs;
  FileList outputs;
  char* name;                         // the key of its `named_blocks` entry
  JobMachineList job_machines;
  uint32_t root_depth;                // segments of `root` after preparation
  uint8_t concurrency_factor;         // 0 minimum, 1 maximum, 10 high, 25 medium, 128 low
  uint8_t queue_state;                // the scheduler's QUEUE_

  // Jobs are allocated from bulk slots: a build holds a hundred thousand of them.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* job, size_t size) noexcept;
};

/// The details of `job`, or an empty set (no commands, data or edits) when it has none.
const JobDetails& job_details(const Job* job);

/// The details of `job`, made empty on first use. Null when memory is short.
JobDetails* job_details_for_update(Job* job);

/// The commands of `job` in script order; none for a job without commands.
inline std::span<const StepCommand> job_commands(const Job* job) {
  return list_commands(job->commands);
}

/// The segments of the directory where `job`'s commands run, relative to its root: the
/// script's directory below the root (all of it before preparation).
std::vector<std::string_view> job_working_directory(const Job& job);

/// The context of a job block and of the blocks opened in it.
struct JobContext {
  Job* job;
  bool job_added;            // `named_blocks` owns the job
  std::vector<JobMachine> machines;  // the machine lines read so far; the job's list at the close
  CommandOwner draft;        // the commands read so far; kept as the job's list at the close
  CommandContext commands;   // command blocks
  IncludeContext include;    // step inclusions
  DataContext data;          // value, path and include lists into `data`
  DataContext environment;   // value lists into one of the environment tables
  FileSetContext files;      // entries into one of the file sets
  ErrorText general;
  ErrorText machine;        // left by the machine block
  ErrorText persistent;     // left by the persistent block
  uint32_t parameter_start;  // where the text after "concurrency" or "include" starts
};

/// Names longer than this (trailing blanks counted) are refused.
constexpr uint32_t MAX_JOB_NAME = 249;

/// "job ": opens a job block and names it.
bool open_job_block(Tokenizer* tokenizer);

/// Releases everything `job` owns and the job itself.
void destroy_job(Job* job);

/// How the named blocks name a job and destroy it with its name.
extern const NamedBlockKind JOB_BLOCK_KIND;

// Keywords of a job's content lines.
bool job_keyword_command(Tokenizer* tokenizer);                  ///< "command ", "commands "
bool job_keyword_concurrency(Tokenizer* tokenizer);              ///< "concurrency"
bool job_keyword_value(Tokenizer* tokenizer);                    ///< "value"
bool job_keyword_path(Tokenizer* tokenizer);                     ///< "path"
bool job_keyword_persistent(Tokenizer* tokenizer);               ///< "persistent"
bool job_keyword_include(Tokenizer* tokenizer);                  ///< "include"
bool job_keyword_input(Tokenizer* tokenizer);                    ///< "input"
bool job_keyword_output(Tokenizer* tokenizer);                   ///< "output"
bool job_keyword_failed_output(Tokenizer* tokenizer);            ///< "failed output"
bool job_keyword_environment_prefix(Tokenizer* tokenizer);       ///< "environment prefix"
bool job_keyword_environment_suffix(Tokenizer* tokenizer);       ///< "environment suffix"
bool job_keyword_environment_replace(Tokenizer* tokenizer);      ///< "environment replace"
bool job_keyword_development_environment(Tokenizer* tokenizer);  ///< "development environment"
bool job_keyword_machine(Tokenizer* tokenizer);                  ///< "machine"

// Values after "concurrency".
bool concurrency_minimum(Tokenizer* tokenizer);  ///< " minimum": 0
bool concurrency_maximum(Tokenizer* tokenizer);  ///< " maximum": 1
bool concurrency_high(Tokenizer* tokenizer);     ///< " high": 10
bool concurrency_medium(Tokenizer* tokenizer);   ///< " medium": 25
bool concurrency_low(Tokenizer* tokenizer);      ///< " low": 128

// Parameters after "include" in a job.
bool job_include_data(Tokenizer* tokenizer);           ///< "data"
bool job_include_step(Tokenizer* tokenizer);           ///< "step ", "steps "
bool job_include_input(Tokenizer* tokenizer);          ///< "input"
bool job_include_output(Tokenizer* tokenizer);         ///< "output"
bool job_include_failed_output(Tokenizer* tokenizer);  ///< "failed output"
bool job_include_data_with_name(Tokenizer* tokenizer); ///< " with name " after "include data"

}  // namespace quorl
