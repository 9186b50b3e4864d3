#include "script/job_block.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "runtime/bulk_memory.h"
#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/data_member.h"
#include "script/keyword_rest.h"
#include "script/keyword_tables.h"
#include "script/machine.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for job";
constexpr BlockNameTexts JOB_NAME_TEXTS = {"Job must have a name", "Job name {0} already in use",
                                           NO_MEMORY};

extern const BlockDescriptor JOB_BLOCK;

// The job's context, also while one of the blocks it opened is the innermost.
JobContext* context_of(Tokenizer* t) {
  BlockFrame* frame = t->top;
  while (frame > &t->frames[0] && frame->descriptor != &JOB_BLOCK) --frame;
  return static_cast<JobContext*>(frame->context);
}

const char* job_block_name(const BlockRecord* record) {
  return reinterpret_cast<const Job*>(record)->name;
}

void destroy_job_block(BlockRecord* record) {
  auto* job = reinterpret_cast<Job*>(record);
  char* name = job->name;
  destroy_job(job);
  std::free(name);
}

bool line_is(const Tokenizer* t, const char* text) {
  return t->line_length == std::strlen(text) && std::memcmp(t->line, text, t->line_length) == 0;
}

uint32_t skip_blanks(const Tokenizer* t, uint32_t p) {
  while (p < t->line_length && t->line[p] == ' ') ++p;
  return p;
}

bool unknown_line(Tokenizer* t, ErrorText* error) {
  return error_text_format(error, NO_MEMORY, "Unknown line in job: {0}",
                            {counted_arg(line_from(t, 0))});
}

bool job_line(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (line_is(t, "command")) {
    return error_text_set(&context->general, "No parameters provided for command block");
  }
  return unknown_line(t, &context->general);
}

// The job's root is the script's directory, one path kept for all of the directory's jobs.
bool set_root(Tokenizer* t, Job* job) {
  job->root = kept_script_directory(t);
  job->script_directory = job->root;
  return job->root != nullptr;
}

// The machine lines read go into the job's list, sized to their number.
bool take_machines(JobContext* context) {
  const size_t count = context->machines.size();
  JobMachineList& list = context->job->job_machines;
  if (count == 1) {
    list.release();
    list.only = context->machines[0];
    list.count = 1;
    return true;
  }
  auto* entries = static_cast<JobMachine*>(std::malloc(count * sizeof(JobMachine)));
  if (entries == nullptr) return false;
  std::memcpy(static_cast<void*>(entries), context->machines.data(), count * sizeof(JobMachine));
  list.release();
  list.entries = entries;
  list.count = static_cast<uint32_t>(count);
  return true;
}

// The context of the job block that ended last is kept for the next (the reader frees it): a
// script of many jobs would otherwise make and free the context, its machine list and its
// commands' lists for each.
void free_job_context(void* context) { delete static_cast<JobContext*>(context); }

JobContext* take_context(Tokenizer* t) {
  if (t->spare_context == nullptr || t->free_spare_context != free_job_context) {
    return new (std::nothrow) JobContext{};
  }
  return static_cast<JobContext*>(std::exchange(t->spare_context, nullptr));
}

// Keeps `context` (released already) as the spare, as new but for the room of its lists and
// of its commands' texts.
void give_context(Tokenizer* t, JobContext* context) {
  if (t->spare_context != nullptr) {
    delete context;
    return;
  }
  std::vector<JobMachine> machines = std::move(context->machines);
  std::vector<CommandDraft> commands = std::move(context->draft.commands);
  std::vector<CommandDraft> spare = std::move(context->draft.spare_commands);
  TextArea scratch = std::move(context->draft.scratch);
  context->~JobContext();
  new (context) JobContext{};
  machines.clear();
  context->machines = std::move(machines);
  // This job's commands become the spares, with those it left where there is room (never
  // allocating here: a shortage would go unreported); the spares' list takes the next commands.
  for (CommandDraft& command : commands) command.pieces.clear();
  for (CommandDraft& left : spare) {
    if (commands.size() == commands.capacity()) break;
    commands.push_back(std::move(left));
  }
  spare.clear();
  context->draft.commands = std::move(spare);
  context->draft.spare_commands = std::move(commands);
  scratch.clear();
  context->draft.scratch = std::move(scratch);
  t->spare_context = context;
  t->free_spare_context = free_job_context;
}

bool close_job(Tokenizer* t) {
  JobContext* context = context_of(t);
  Job* job = context->job;
  if (job == nullptr) return true;
  if (context->machines.empty()) {
    return error_text_set(&context->general, "At least one machine must be specified for each job");
  }
  if (!take_machines(context) || !set_root(t, job)) {
    return error_text_set(&context->general, NO_MEMORY);
  }
  bool kept = true;
  job->commands = keep_commands(context->draft, &kept);
  if (!kept) return error_text_set(&context->general, NO_MEMORY);
  if (job->concurrency_factor == CONCURRENCY_UNSET) job->concurrency_factor = DEFAULT_CONCURRENCY;
  return true;
}

void release_job(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (context == nullptr) return;
  if (!context->job_added && context->job != nullptr) destroy_job(context->job);
  error_text_clear(&context->general);
  error_text_clear(&context->machine);
  error_text_clear(&context->persistent);
  error_text_clear(&context->commands.error);
  error_text_clear(&context->include.error);
  data_context_release(&context->data);
  data_context_release(&context->environment);
  file_list_context_release(&context->files);
  give_context(t, context);
}

const char* job_error_text(const void* context) {
  return context != nullptr ? static_cast<const JobContext*>(context)->general.text : NO_MEMORY;
}

const BlockDescriptor JOB_BLOCK = {JOB_KEYWORDS, job_line, close_job, release_job, job_error_text};

// A machine line names a machine block, or is itself the host of a machine of its own, which
// later jobs naming the same text share.
Machine* find_or_add_machine(Tokenizer* t, JobContext* context, const char* name) {
  StringMap* machines = &t->script->machines;
  if (auto* machine = static_cast<Machine*>(string_map_find(machines, name))) return machine;
  char* key = strdup(name);
  if (key == nullptr) return error_text_set(&context->machine, NO_MEMORY), nullptr;
  Machine* machine = nullptr;
  if (!parse_inline_machine(key, &machine, &context->machine)) {
    std::free(key);
    return nullptr;
  }
  if (!string_map_insert(machines, key, machine, destroy_machine_entry)) {
    destroy_machine(machine);
    std::free(key);
    return error_text_set(&context->machine, NO_MEMORY), nullptr;
  }
  return machine;
}

bool machine_line(Tokenizer* t) {
  JobContext* context = context_of(t);
  t->line[t->line_length] = '\0';
  Machine* machine = find_or_add_machine(t, context, t->line + t->keyword_position);
  if (machine == nullptr) return false;
  context->machines.push_back({machine, 0, 0, 0});
  return true;
}

const char* machine_error_text(const void* context) {
  return context != nullptr ? static_cast<const JobContext*>(context)->machine.text : nullptr;
}

const BlockDescriptor JOB_MACHINE_BLOCK = {nullptr, machine_line, nullptr, nullptr,
                                           machine_error_text};

const char* persistent_error_text(const void* context) {
  return context != nullptr ? static_cast<const JobContext*>(context)->persistent.text : nullptr;
}

bool persistent_line(Tokenizer*) { return false; }

const BlockDescriptor JOB_PERSISTENT_BLOCK = {nullptr, persistent_line, nullptr, nullptr,
                                              persistent_error_text};

// The keywords that open a parameterless block: the block is opened first (`opened` says
// whether it could be), then the rest of the line is checked.
bool check_block_rest(Tokenizer* t, JobContext* context, bool opened,
                      const char* extra_parameters) {
  if (!opened) return false;
  switch (plural_keyword_rest(t)) {
    case KeywordRest::END:
      return true;
    case KeywordRest::PARAMETERS:
      return error_text_set(&context->general, extra_parameters);
    case KeywordRest::JOINED:
      break;
  }
  return unknown_line(t, &context->general);
}

// The job's details, made by the first line that needs them; the contexts that write into
// them are pointed at them then. Null (with the text set) when memory is short.
JobDetails* details_of(JobContext* context) {
  Job* job = context->job;
  if (job->details != nullptr) return job->details;
  JobDetails* details = job_details_for_update(job);
  if (details == nullptr) return error_text_set(&context->general, NO_MEMORY), nullptr;
  context->data.target = &details->data;
  return details;
}

// The job's commands are read into the context's draft, tied to the script's texts by the
// first command or step inclusion. False (with the text set) when memory is short.
bool draft_of(Tokenizer* t, JobContext* context) {
  if (context->commands.owner != nullptr) return true;
  if (!command_owner_attach(&context->draft, t->script)) {
    return error_text_set(&context->general, NO_MEMORY);
  }
  context->draft.texts_in_scratch = true;
  context->commands.owner = &context->draft;
  return true;
}

bool open_environment(Tokenizer* t, StringMap JobDetails::*table, const char* extra_parameters) {
  JobContext* context = context_of(t);
  JobDetails* details = details_of(context);
  if (details == nullptr) return false;
  context->environment.target = &(details->*table);
  return check_block_rest(t, context, open_value_list(t, &context->environment), extra_parameters);
}

// The set named by `set`, or the failed outputs (which are among the details) when it is null.
// Null (with the text set) when memory is short.
FileList* job_file_set(JobContext* context, FileList Job::*set) {
  if (set != nullptr) return &(context->job->*set);
  JobDetails* details = details_of(context);
  return details != nullptr ? &details->failed_outputs : nullptr;
}

bool open_job_files(Tokenizer* t, FileList Job::*set, const char* extra_parameters) {
  JobContext* context = context_of(t);
  context->files.target = job_file_set(context, set);
  return context->files.target != nullptr &&
         check_block_rest(t, context, open_file_entries(t, &context->files), extra_parameters);
}

bool set_concurrency(Tokenizer* t, uint8_t factor) {
  JobContext* context = context_of(t);
  if (skip_blanks(t, t->keyword_position + 1) < t->line_length) {
    return error_text_set(&context->general,
                           "No additional parameters allowed for the concurrency factor");
  }
  context->job->concurrency_factor = factor;
  return true;
}

bool unknown_concurrency(Tokenizer* t) {
  JobContext* context = context_of(t);
  return error_text_format(&context->general, NO_MEMORY,
                            "Unknown concurrency factor parameter: {0}",
                            {counted_arg(line_from(t, context->parameter_start))});
}

// The parameter after "include" matched no keyword of the include table.
bool unknown_job_include(Tokenizer* t) {
  JobContext* context = context_of(t);
  const CountedText parameter = line_from(t, context->parameter_start);
  const std::string_view text(parameter.data, parameter.length);
  if (text == "step" || text == "steps") {
    return error_text_set(&context->general,
                           "A step name must be specified within the include step line");
  }
  return error_text_format(&context->general, NO_MEMORY, "Unknown job include parameter: {0}",
                            {counted_arg(parameter)});
}

// "include" and a file set keyword: the same forms as the file set keywords themselves.
bool include_file_lists(Tokenizer* t, FileList Job::*set, const char* extra_parameters) {
  JobContext* context = context_of(t);
  context->files.target = job_file_set(context, set);
  return context->files.target != nullptr &&
         check_block_rest(t, context, open_file_list_include(t, &context->files), extra_parameters);
}

}  // namespace

const NamedBlockKind JOB_BLOCK_KIND = {job_block_name, destroy_job_block};

bool open_job_block(Tokenizer* t) {
  JobContext* context = take_context(t);
  Job* job = context != nullptr ? new (std::nothrow) Job{} : nullptr;
  if (!open_block(t, context, &JOB_BLOCK)) {
    delete job;
    delete context;
    return false;
  }
  if (context == nullptr) return false;
  if (job == nullptr) {
    return error_text_set(&context->general, NO_MEMORY);
  }
  context->job = job;
  job->record.kind = BLOCK_JOB;
  job->concurrency_factor = CONCURRENCY_UNSET;
  job->script_depth = script_directory_depth(t);
  file_list_init(&job->inputs);
  file_list_init(&job->outputs);
  // The data's map is among the job's details and the commands' owner is the draft, both made
  // ready by the first line that writes into them.
  init_command_context(&context->commands, nullptr, nullptr, NO_MEMORY);
  context->include.commands = &context->commands;
  data_context_init(&context->data, nullptr, nullptr, DATA_RESERVED_PREFIX);
  data_context_init(&context->environment, nullptr, nullptr, DATA_VALUELESS_NAMES);
  const CountedText rest = line_from(t, t->keyword_position + 1);
  if (block_name_text(t).length != 0 && rest.length > MAX_JOB_NAME) {
    return error_text_set(&context->general, "Job name is too long");
  }
  context->job_added = add_named_block(t, &t->script->named_blocks, &job->record, JOB_NAME_TEXTS,
                                       &context->general, &job->name);
  return context->job_added;
}

namespace {

BulkSlots job_slots{(sizeof(Job) + 15) / 16 * 16};

}  // namespace

void* Job::operator new(size_t size, const std::nothrow_t&) noexcept {
  return size == sizeof(Job) ? bulk_slot_take(&job_slots) : ::operator new(size, std::nothrow);
}

void* Job::operator new(size_t size) {
  void* job = operator new(size, std::nothrow);
  if (job == nullptr) throw std::bad_alloc();
  return job;
}

void Job::operator delete(void* job, size_t size) noexcept {
  if (job == nullptr) return;
  if (size != sizeof(Job)) {
    ::operator delete(job);
    return;
  }
  bulk_slot_give(&job_slots, job);
}

namespace {

void destroy_details(JobDetails* details) {
  for (StringMap* map : {&details->data, &details->environment_prefix,
                         &details->environment_suffix, &details->environment_replace}) {
    if (map->slots != nullptr) string_map_destroy(map);
  }
  for (ParameterFiles& files : details->parameter_files) {
    for (SegmentedPath& path : files.paths) path_release(&path);
  }
  file_list_release(&details->failed_outputs);
  std::free(details->development_environment);
  delete details;
}

}  // namespace

const JobDetails& job_details(const Job* job) {
  // Zero maps find nothing and walk no slot; the vectors are empty.
  static const JobDetails NO_DETAILS{};
  return job->details != nullptr ? *job->details : NO_DETAILS;
}

JobDetails* job_details_for_update(Job* job) {
  if (job->details != nullptr) return job->details;
  auto* details = new (std::nothrow) JobDetails{};
  if (details == nullptr) return nullptr;
  file_list_init(&details->failed_outputs);
  // Nobody walks a job's data in slot order (members are only looked up by name), so it is
  // sized to its contents; the environment tables are sent in their slot order and keep the
  // byte-sum hash and its 128 slots.
  (void)string_map_init_compact(&details->data);
  (void)string_map_init(&details->environment_prefix);
  (void)string_map_init(&details->environment_suffix);
  (void)string_map_init(&details->environment_replace);
  job->details = details;
  return details;
}

void JobMachineList::release() {
  if (count != 1) std::free(entries);
  entries = nullptr;
  count = 0;
}

void destroy_job(Job* job) {
  if (job == nullptr) return;
  if (job->details != nullptr) destroy_details(job->details);
  release_commands(job->commands);
  file_list_release(&job->inputs);
  file_list_release(&job->outputs);
  job->job_machines.release();
  delete job;
}

std::vector<std::string_view> job_working_directory(const Job& job) {
  std::vector<std::string_view> segments;
  const PathSegment* segment = job.script_directory != nullptr ? job.script_directory->first : nullptr;
  for (uint32_t i = 0; i < job.root_depth && segment != nullptr; ++i) segment = segment->next;
  for (; segment != nullptr; segment = segment->next) segments.emplace_back(segment->data, segment->length);
  return segments;
}

bool job_keyword_command(Tokenizer* t) {
  JobContext* context = context_of(t);
  return draft_of(t, context) && open_command_block(t, &context->commands);
}

bool job_keyword_concurrency(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (context->job->concurrency_factor != CONCURRENCY_UNSET) {
    return error_text_set(&context->general, "Only one concurrency factor may be specified");
  }
  const uint32_t after = t->keyword_position + 1;
  context->parameter_start = skip_blanks(t, after);
  if (context->parameter_start == t->line_length) {
    return error_text_set(&context->general, "A parameter for the concurrency factor is required");
  }
  t->keyword_position = after;
  return match_keywords(t, CONCURRENCY_KEYWORDS, unknown_concurrency);
}

bool job_keyword_value(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (details_of(context) == nullptr) return false;
  return check_block_rest(t, context, open_value_list(t, &context->data),
                          "No parameters allowed for value block");
}

bool job_keyword_path(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (details_of(context) == nullptr) return false;
  return check_block_rest(t, context, open_path_list(t, &context->data),
                          "No parameters allowed for path block");
}

bool job_keyword_persistent(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (!open_block(t, context, &JOB_PERSISTENT_BLOCK)) return false;
  const uint32_t after = t->keyword_position + 1;
  if (after < t->line_length && t->line[after] != ' ') return unknown_line(t, &context->persistent);
  if (skip_blanks(t, after) < t->line_length) {
    return error_text_set(&context->persistent, "No parameters allowed for the persistent block");
  }
  return error_text_set(&context->persistent, "Persistent builds are disabled in the beta");
}

bool job_keyword_include(Tokenizer* t) {
  JobContext* context = context_of(t);
  uint32_t p = t->keyword_position + 1;
  if (p < t->line_length && t->line[p] == 's') ++p;
  if (p < t->line_length && t->line[p] != ' ') return unknown_line(t, &context->general);
  context->parameter_start = skip_blanks(t, p);
  if (context->parameter_start == t->line_length) {
    return error_text_set(&context->general, "Missing job include parameter");
  }
  t->keyword_position = context->parameter_start;
  return match_keywords(t, JOB_INCLUDE_KEYWORDS, unknown_job_include);
}

bool job_keyword_input(Tokenizer* t) {
  return open_job_files(t, &Job::inputs, "No parameters allowed for input block");
}
bool job_keyword_output(Tokenizer* t) {
  return open_job_files(t, &Job::outputs, "No parameters allowed for output block");
}
bool job_keyword_failed_output(Tokenizer* t) {
  return open_job_files(t, nullptr, "No parameters allowed for failed output block");
}

bool job_keyword_environment_prefix(Tokenizer* t) {
  return open_environment(t, &JobDetails::environment_prefix,
                          "No parameters allowed for environment prefix block");
}
bool job_keyword_environment_suffix(Tokenizer* t) {
  return open_environment(t, &JobDetails::environment_suffix,
                          "No parameters allowed for environment suffix block");
}
bool job_keyword_environment_replace(Tokenizer* t) {
  return open_environment(t, &JobDetails::environment_replace,
                          "No parameters allowed for environment replace block");
}

bool job_keyword_development_environment(Tokenizer* t) {
  JobContext* context = context_of(t);
  JobDetails* details = details_of(context);
  if (details == nullptr) return false;
  if (details->development_environment != nullptr) {
    return error_text_set(&context->general, "Only one development environment may be specified");
  }
  const uint32_t after = t->keyword_position + 1;
  if (after < t->line_length && t->line[after] != ' ') return unknown_line(t, &context->general);
  const CountedText name = line_from(t, skip_blanks(t, after));
  if (name.length == 0) {
    return error_text_set(&context->general, "Missing development environment name");
  }
  details->development_environment = strndup(name.data, name.length);
  if (details->development_environment == nullptr) {
    return error_text_set(&context->general, NO_MEMORY);
  }
  details->development_environment_size = name.length + 1;
  return true;
}

bool job_keyword_machine(Tokenizer* t) {
  JobContext* context = context_of(t);
  return check_block_rest(t, context, open_block(t, context, &JOB_MACHINE_BLOCK),
                          "No parameters allowed for machine block");
}

bool concurrency_minimum(Tokenizer* t) { return set_concurrency(t, 0); }
bool concurrency_maximum(Tokenizer* t) { return set_concurrency(t, 1); }
bool concurrency_high(Tokenizer* t) { return set_concurrency(t, 10); }
bool concurrency_medium(Tokenizer* t) { return set_concurrency(t, 25); }
bool concurrency_low(Tokenizer* t) { return set_concurrency(t, 128); }

// "include data" alone, whatever the blanks around it, includes blocks under their own names;
// " with name " and a name merges them all into that one name.
bool job_include_data(Tokenizer* t) {
  JobContext* context = context_of(t);
  if (details_of(context) == nullptr) return false;
  if (!open_data_include_list(t, &context->data)) return false;
  const uint32_t after = t->keyword_position + 1;
  if (skip_blanks(t, after) == t->line_length) return true;
  t->keyword_position = after;
  return match_keywords(t, JOB_DATA_INCLUDE_NAME_KEYWORDS, unknown_job_include);
}

bool job_include_data_with_name(Tokenizer* t) {
  return data_include_take_name(t, &context_of(t)->data, t->keyword_position + 1);
}

bool job_include_step(Tokenizer* t) {
  JobContext* context = context_of(t);
  return draft_of(t, context) && open_step_include(t, &context->include);
}

bool job_include_input(Tokenizer* t) {
  return include_file_lists(t, &Job::inputs, "No parameters allowed for including input");
}
bool job_include_output(Tokenizer* t) {
  return include_file_lists(t, &Job::outputs, "No parameters allowed for including output");
}
bool job_include_failed_output(Tokenizer* t) {
  return include_file_lists(t, nullptr, "No parameters allowed for including failed output");
}

}  // namespace quorl
