// The job block: what one build machine is sent to do.
#pragma once

#include "script/block_error.h"
#include "script/script.h"
#include "script/tokenizer.h"

namespace quorl {

/// A job (kind BLOCK_JOB).
struct Job {
  BlockRecord record;
  char* name;  // the key of its `named_blocks` entry
};

/// The context of a job block.
struct JobContext {
  Job* job;
  bool job_added;  // `named_blocks` owns the job
  BlockError general;
};

/// Names longer than this (trailing blanks counted) are refused.
constexpr uint32_t MAX_JOB_NAME = 249;

/// "job ": opens a job block and names it.
bool open_job_block(Tokenizer* tokenizer);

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
