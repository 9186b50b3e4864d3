#include "script/job_prepare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "script/data_member.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for job";
constexpr const char* MIXED_PATHS = "one of {0} and {1} {2} are absolute, while the other is not";

/// The texts of one kind of file a job prepares.
struct FileKind {
  const char* cannot_normalise;
  const char* wrong_encoding;
  const char* plural;
};

constexpr FileKind INPUT_FILES = {"Cannot normalize input file {0}",
                                  "the input file encoding is incorrect", "inputs"};
constexpr FileKind OUTPUT_FILES = {"Cannot normalize output file {0}",
                                   "the output file encoding is incorrect", "outputs"};
constexpr FileKind FAILED_OUTPUT_FILES = {"Cannot normalize failed output file {0}",
                                          "the failed output file encoding is incorrect",
                                          "failed outputs"};
constexpr FileKind PARAMETER_FILES = {"Cannot normalize command parameter file {0}",
                                      "the command parameter file encoding is incorrect",
                                      "command parameters"};

struct JobFileSet {
  FileList* set;
  const FileKind* kind;
};

// The job's file sets: inputs, outputs and, where the job has details, failed outputs.
struct JobFileSets {
  JobFileSet sets[3];
  size_t count;
  const JobFileSet* begin() const { return sets; }
  const JobFileSet* end() const { return sets + count; }
};

JobFileSets file_sets_of(Job* job) {
  JobFileSets sets = {{{&job->inputs, &INPUT_FILES}, {&job->outputs, &OUTPUT_FILES}, {}}, 2};
  if (job->details != nullptr)
    sets.sets[sets.count++] = {&job->details->failed_outputs, &FAILED_OUTPUT_FILES};
  return sets;
}

// Segment by segment, bytes unsigned; a prefix sorts first.
int compare_paths(const SegmentedPath* a, const SegmentedPath* b) {
  const PathSegment* x = a->first;
  const PathSegment* y = b->first;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    const int bytes = std::memcmp(x->data, y->data, std::min(x->length, y->length));
    if (bytes != 0) return bytes;
    if (x->length != y->length) return x->length < y->length ? -1 : 1;
  }
  if (x == nullptr) return y == nullptr ? 0 : -1;
  return 1;
}

bool sort_file_list(FileList* set, const FileKind& kind, ErrorText* error) {
  if (!file_list_split(set, false)) return error_text_set(error, NO_MEMORY);
  for (uint32_t i = 0; i < set->count; ++i) {
    SegmentedPath* path = &set->paths[i];
    if (!normalise_path(path)) {
      const std::string written = file_entry_text(set->entries[i]);
      return error_text_format(error, NO_MEMORY, kind.cannot_normalise, {text_arg(written.c_str())});
    }
  }
  if (set->count == 0) return true;
  SegmentedPath** end = set->sorted() + set->count;
  std::sort(set->sorted(), end,
            [](const SegmentedPath* a, const SegmentedPath* b) { return compare_paths(a, b) < 0; });
  SegmentedPath** unique = std::unique(
      set->sorted(), end,
      [](const SegmentedPath* a, const SegmentedPath* b) { return compare_paths(a, b) == 0; });
  set->sorted_count = static_cast<uint32_t>(unique - set->sorted());
  return true;
}

// Keeps the sorted, unique paths (now below the job's root) as the entries' texts in their
// order, and lets go of the split paths and of the duplicates.
bool store_file_list(FileList* set, ErrorText* error) {
  if (set->count == 0) return true;
  const uint32_t unique = set->sorted_count;
  // Most jobs have a few files: their new order and marks fit on the stack.
  constexpr uint32_t ON_STACK = 32;
  FileEntry order_on_stack[ON_STACK];
  bool kept_on_stack[ON_STACK] = {};
  const bool small = set->count <= ON_STACK;
  auto* order = small ? order_on_stack
                      : static_cast<FileEntry*>(std::malloc(set->count * sizeof(FileEntry)));
  auto* kept = small ? kept_on_stack : static_cast<bool*>(std::calloc(set->count, sizeof(bool)));
  const auto release = [&] {
    if (small) return;
    std::free(order);
    std::free(kept);
  };
  if (order == nullptr || kept == nullptr) {
    release();
    return error_text_set(error, NO_MEMORY);
  }
  bool stored = true;
  for (uint32_t k = 0; k < unique && stored; ++k) {
    const auto i = static_cast<uint32_t>(set->sorted()[k] - set->paths);
    stored = file_entry_store(&set->entries[i], set->sorted()[k]);
    order[k] = set->entries[i];
    kept[i] = true;
  }
  if (!stored) {
    release();
    return error_text_set(error, NO_MEMORY);
  }
  file_list_release_paths(set);
  uint32_t next = unique;
  for (uint32_t i = 0; i < set->count; ++i) {
    if (!kept[i]) order[next++] = set->entries[i];
  }
  std::memcpy(static_cast<void*>(set->entries), order, set->count * sizeof(FileEntry));
  release();
  // The duplicates go last and are dropped; the array keeps its capacity.
  set->count = unique;
  return true;
}

bool has_parameter_files(const Job* job, const PathMember* member) {
  const std::vector<ParameterFiles>& list = job_details(job).parameter_files;
  return std::any_of(list.begin(), list.end(),
                     [member](const ParameterFiles& files) { return files.member == member; });
}

// A copy of each path of `member`, normalised, in the job's own list.
bool resolve_member(Job* job, const PathMember* member, ErrorText* error) {
  ParameterFiles& files = job->details->parameter_files.emplace_back();
  files.member = member;
  files.paths.reserve(member->count);
  for (uint32_t i = 0; i < member->count; ++i) {
    const uint32_t length = format_path(&member->paths[i], nullptr, 0);
    auto text = std::make_unique<char[]>(length + 1);
    format_path(&member->paths[i], text.get(), length);
    text[length] = '\0';
    SegmentedPath& path = files.paths.emplace_back();
    path_init(&path);
    path.text = text.get();
    const char* written = text.get();
    files.texts.push_back(std::move(text));
    if (!split_path(&path, written, length, "/")) return error_text_set(error, NO_MEMORY);
    if (!normalise_path(&path)) {
      return error_text_format(error, NO_MEMORY, PARAMETER_FILES.cannot_normalise,
                                {text_arg(written)});
    }
  }
  return true;
}

// Every path member that a command of the job expands.
bool resolve_parameter_files(Job* job, ErrorText* error) {
  // A job without details has no data, so no path member to expand.
  if (job->details == nullptr) return true;
  for (const StepCommand& command : job_commands(job)) {
    for (const CommandPiece& piece : command.pieces) {
      if (piece.parameter == nullptr || (piece.flags & PIECE_ENVIRONMENT) != 0) continue;
      const auto* member = static_cast<const DataMember*>(string_map_find(&job->details->data, piece.parameter));
      if (member == nullptr || member->kind != MEMBER_PATH) continue;
      const auto* paths = reinterpret_cast<const PathMember*>(member);
      if (has_parameter_files(job, paths)) continue;
      if (!resolve_member(job, paths, error)) return false;
    }
  }
  return true;
}

uint32_t shared_segments(const SegmentedPath* root, uint32_t depth, const SegmentedPath* path) {
  uint32_t shared = 0;
  const PathSegment* a = root->first;
  const PathSegment* b = path->first;
  while (shared < depth && a != nullptr && b != nullptr && a->length == b->length &&
         std::memcmp(a->data, b->data, a->length) == 0) {
    ++shared;
    a = a->next;
    b = b->next;
  }
  return shared;
}

// The deepest directory of the script directory's ancestry that holds every file: sorted sets
// need only their first and last paths.
uint32_t job_root_depth(const Job* job) {
  uint32_t depth = std::min(job->script_depth, path_segment_count(job->root));
  for (const FileList* set : {&job->inputs, &job->outputs, &job_details(job).failed_outputs}) {
    if (set->sorted_count == 0) continue;
    depth = shared_segments(job->root, depth, set->sorted()[0]);
    depth = shared_segments(job->root, depth, set->sorted_end()[-1]);
  }
  for (const ParameterFiles& files : job_details(job).parameter_files) {
    for (const SegmentedPath& path : files.paths) depth = shared_segments(job->root, depth, &path);
  }
  return depth;
}

// The root becomes the kept path of its first `depth` segments; the commands run in the
// script directory's segments after them.
bool split_root(Job* job, uint32_t depth, ErrorText* error) {
  const SegmentedPath* root = kept_directory_prefix(job->root, depth);
  if (root == nullptr) return error_text_set(error, NO_MEMORY);
  job->root = root;
  job->root_depth = depth;
  return true;
}

bool make_relative(SegmentedPath* path, const Job* job, const FileKind& kind, ErrorText* error) {
  int code = 0;
  if (relativise_path(path, job->root, &code)) return true;
  if (code == RELATIVISE_WIDE_MISMATCH) return error_text_set(error, kind.wrong_encoding);
  if (code == RELATIVISE_ABSOLUTE_MISMATCH) {
    return error_text_format(error, NO_MEMORY, MIXED_PATHS,
                              {{format_path, path}, {format_path, job->root}, text_arg(kind.plural)});
  }
  return error_text_set(error, NO_MEMORY);
}

bool make_all_relative(Job* job, ErrorText* error) {
  for (const JobFileSet& entry : file_sets_of(job)) {
    FileList& set = *entry.set;
    for (SegmentedPath** path = set.sorted(); path != set.sorted_end(); ++path) {
      if (!make_relative(*path, job, *entry.kind, error)) return false;
    }
  }
  if (job->details == nullptr) return true;
  for (ParameterFiles& files : job->details->parameter_files) {
    for (SegmentedPath& path : files.paths) {
      if (!make_relative(&path, job, PARAMETER_FILES, error)) return false;
    }
  }
  return true;
}

// Orders texts as compare_paths orders their segments: a "/" below every other byte, the end
// below a "/".
bool plain_text_before(const FileEntry& a, const FileEntry& b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a.text());
  const auto* y = reinterpret_cast<const unsigned char*>(b.text());
  const uint32_t shorter = std::min(a.length(), b.length());
  for (uint32_t i = 0; i < shorter; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return x[i] < y[i];
  }
  return a.length() < b.length();
}

// Most jobs name their files as written lines of their own script's directory, already
// normalised, and have no details: their root stays the script's directory and each text below
// it is the line itself, so splitting, normalising and joining again would give back what is
// there. Such a job's sets are only sorted and made unique, as prepare_job_unguarded would.
// False, with nothing changed, for any other job.
bool prepare_plain_job(Job* job) {
  if (job->details != nullptr || job->script_depth != path_segment_count(job->root)) return false;
  for (const FileList* set : {&job->inputs, &job->outputs}) {
    for (uint32_t i = 0; i < set->count; ++i) {
      if (!file_entry_plain_below(set->entries[i], job->root)) return false;
    }
  }
  for (FileList* set : {&job->inputs, &job->outputs}) {
    FileEntry* end = set->entries + set->count;
    std::sort(set->entries, end, plain_text_before);
    end = std::unique(set->entries, end, [](const FileEntry& a, const FileEntry& b) {
      return a.length() == b.length() && std::memcmp(a.text(), b.text(), a.length()) == 0;
    });
    set->count = static_cast<uint32_t>(end - set->entries);
    // Relative now, below the root, with no directory.
    for (FileEntry* entry = set->entries; entry != end; ++entry) entry->flags = 0;
  }
  job->root_depth = job->script_depth;
  return true;
}

bool prepare_job_unguarded(Job* job, ErrorText* error) {
  if (prepare_plain_job(job)) return true;
  for (const JobFileSet& entry : file_sets_of(job)) {
    if (!sort_file_list(entry.set, *entry.kind, error)) return false;
  }
  if (!resolve_parameter_files(job, error)) return false;
  if (!split_root(job, job_root_depth(job), error) || !make_all_relative(job, error)) return false;
  for (const JobFileSet& entry : file_sets_of(job)) {
    if (!store_file_list(entry.set, error)) return false;
  }
  return true;
}

}  // namespace

bool split_job_files(Job* job) {
  for (const JobFileSet& entry : file_sets_of(job)) {
    FileList& set = *entry.set;
    if (set.paths == nullptr && set.count != 0 && !file_list_split(&set, true)) {
      file_list_release_paths(&set);
      return false;
    }
  }
  return true;
}

bool prepare_job(Job* job, ErrorText* error) {
  // Growth of the job's vectors reports a shortage by throwing; it ends here, as this
  // library's text for the job.
  try {
    return prepare_job_unguarded(job, error);
  } catch (const std::bad_alloc&) {
    return error_text_set(error, NO_MEMORY);
  }
}

}  // namespace quorl
