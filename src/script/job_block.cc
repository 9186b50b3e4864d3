#include "script/job_block.h"

#include <cstdlib>
#include <cstring>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for job";
constexpr BlockNameTexts JOB_NAME_TEXTS = {"Job must have a name", "Job name {0} already in use",
                                           NO_MEMORY};

JobContext* context_of(Tokenizer* t) { return static_cast<JobContext*>(tokenizer_context(t)); }

void destroy_job_entry(StringMapSlot* slot) {
  std::free(const_cast<char*>(slot->key));
  std::free(slot->value);
}

bool line_is(const Tokenizer* t, const char* text) {
  return t->line_length == std::strlen(text) && std::memcmp(t->line, text, t->line_length) == 0;
}

bool job_line(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (line_is(t, "command")) {
    return block_error_set(&context->general, "No parameters provided for command block");
  }
  return block_error_format(&context->general, NO_MEMORY, "Unknown line in job: {0}",
                            {counted_arg(line_from(t, 0))});
}

void release_job(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (context == nullptr) return;
  if (!context->job_added) std::free(context->job);
  block_error_clear(&context->general);
  std::free(context);
}

const char* job_error_text(const void* context) {
  return context != nullptr ? static_cast<const JobContext*>(context)->general.text : NO_MEMORY;
}

const BlockDescriptor JOB_BLOCK = {JOB_KEYWORDS, job_line, nullptr, release_job, job_error_text};

bool refuse(Tokenizer* t) { return refuse_content(t, "Job"); }

}  // namespace

bool open_job_block(Tokenizer* t) {
  auto* context = static_cast<JobContext*>(std::calloc(1, sizeof(JobContext)));
  Job* job = context != nullptr ? static_cast<Job*>(std::calloc(1, sizeof(Job))) : nullptr;
  if (!open_block(t, context, &JOB_BLOCK)) {
    std::free(job);
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  if (job == nullptr) return block_error_set(&context->general, NO_MEMORY);
  job->record.kind = BLOCK_JOB;
  context->job = job;
  const CountedText rest = line_from(t, t->keyword_position + 1);
  if (block_name_text(t).length != 0 && rest.length > MAX_JOB_NAME) {
    return block_error_set(&context->general, "Job name is too long");
  }
  context->job_added = add_named_block(t, &t->script->named_blocks, job, destroy_job_entry,
                                       JOB_NAME_TEXTS, &context->general, &job->name);
  return context->job_added;
}

bool job_keyword_command(Tokenizer* t) { return refuse(t); }
bool job_keyword_concurrency(Tokenizer* t) { return refuse(t); }
bool job_keyword_value(Tokenizer* t) { return refuse(t); }
bool job_keyword_path(Tokenizer* t) { return refuse(t); }
bool job_keyword_persistent(Tokenizer* t) { return refuse(t); }
bool job_keyword_include(Tokenizer* t) { return refuse(t); }
bool job_keyword_input(Tokenizer* t) { return refuse(t); }
bool job_keyword_output(Tokenizer* t) { return refuse(t); }
bool job_keyword_failed_output(Tokenizer* t) { return refuse(t); }
bool job_keyword_environment_prefix(Tokenizer* t) { return refuse(t); }
bool job_keyword_environment_suffix(Tokenizer* t) { return refuse(t); }
bool job_keyword_environment_replace(Tokenizer* t) { return refuse(t); }
bool job_keyword_development_environment(Tokenizer* t) { return refuse(t); }
bool job_keyword_machine(Tokenizer* t) { return refuse(t); }

bool concurrency_minimum(Tokenizer* t) { return refuse(t); }
bool concurrency_maximum(Tokenizer* t) { return refuse(t); }
bool concurrency_high(Tokenizer* t) { return refuse(t); }
bool concurrency_medium(Tokenizer* t) { return refuse(t); }
bool concurrency_low(Tokenizer* t) { return refuse(t); }

bool job_include_data(Tokenizer* t) { return refuse(t); }
bool job_include_step(Tokenizer* t) { return refuse(t); }
bool job_include_input(Tokenizer* t) { return refuse(t); }
bool job_include_output(Tokenizer* t) { return refuse(t); }
bool job_include_failed_output(Tokenizer* t) { return refuse(t); }
bool job_include_data_with_name(Tokenizer* t) { return refuse(t); }

}  // namespace quorl
