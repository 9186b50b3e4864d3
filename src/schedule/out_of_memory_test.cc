// Memory running out anywhere while a script is read and its jobs scheduled: every shortage
// must end in one of the libraries' "Insufficient memory" texts, never in a terminate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "schedule/job_scheduler.h"
#include "script/block_frame.h"
#include "script/script.h"
#include "script/script_parser.h"
#include "script/top_level_block.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// The allocation that fails: the n-th from when it is armed; 0 when disarmed.
std::atomic<long> allocations_left{0};
std::atomic<bool> failure_injected{false};

void* allocate(size_t size) {
  if (allocations_left.load() > 0 && allocations_left.fetch_sub(1) == 1) {
    failure_injected = true;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// Replacing the global operators on malloc and free is the point here; an optimising gcc sees
// both sides inlined and would call the pair mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// This test program's allocator: the library's containers and nothrow allocations all come here.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
// The nothrow forms too: the library checks what they return, and a sanitizer's own versions
// would not pair with the deletes below.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace quorl {
namespace {

const char* const SCRIPT =
    "data d\n    value\n        cc = cc\n        flags = -O2\n"
    "file list sources\n    file\n        a.c\n        b.c\n"
    "step compile\n    parameter\n        in\n        out\n"
    "    command break on error\n        cc -c <in> -o <out>\n"
    "step twice\n    parameter\n        x\n        y\n    include step compile\n        x\n        y\n"
    "job a\n    machine\n        h\n    include data\n        d\n    input\n        a.c\n"
    "    output\n        a.o\n    include step twice\n        a.c\n        a.o\n"
    "job b\n    machine\n        h\n    include data\n        d\n    input\n        b.c\n"
    "    output\n        b.o\n    command break on error\n        cc -c b.c\n"
    "job link\n    machine\n        h\n    input\n        a.o\n        b.o\n    output\n        x\n"
    "    commands break on errors\n        cc a.o b.o -o x\n        strip x\n"
    "project main\n    build\n        a\n        b\n        link\n";

// Reads SCRIPT in `dir` and schedules it with the n-th allocation failing; "" on success, else
// the text that reports the failure.
std::string run_with_failing_allocation(const test::TempDir& dir, long failing) {
  Script script;
  if (!init_script(&script)) return "init_script failed";
  // The reader is had before the shortages start: they are counted from the first line read.
  ScriptParser parser(&script);
  if (!parser.ready()) return "the reader could not be had";
  SegmentedPath base;
  path_init(&base);
  const std::string path = dir / "build.txt";
  std::string outcome;
  JobScheduler* scheduler = nullptr;
  allocations_left = failing;
  if (!parser.read(&base, path.c_str())) {
    outcome = parse_error_text(parser.tokenizer());
  } else {
    scheduler = new (std::nothrow) JobScheduler;
    if (scheduler == nullptr) {
      outcome = "Insufficient memory (test)";
    } else if (!scheduler_start(scheduler, nullptr, &script.named_blocks, false, dir.path().c_str()) ||
               !scheduler_check_files(scheduler)) {
      outcome = scheduler->error_text.text;
    }
  }
  allocations_left = 0;
  if (scheduler != nullptr) {
    scheduler_destroy(scheduler);
    delete scheduler;
  }
  release_script(&script);
  return outcome;
}

TEST(OutOfMemory, EveryShortageEndsInTheLibrariesText) {
  test::TempDir dir;
  test::write_file(dir / "build.txt", SCRIPT);
  test::write_file(dir / "a.c", "a");
  test::write_file(dir / "b.c", "b");
  // Files are checked from the current directory.
  char* old_directory = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(run_with_failing_allocation(dir, 0), "") << "the script itself must schedule";
  long failing = 1;
  for (;; ++failing) {
    failure_injected = false;
    const std::string outcome = run_with_failing_allocation(dir, failing);
    if (!failure_injected) {
      EXPECT_EQ(outcome, "");
      break;
    }
    EXPECT_NE(outcome.find("Insufficient memory"), std::string::npos) << "allocation " << failing << ": " << outcome;
    if (HasFailure()) break;
  }
  EXPECT_GT(failing, 50) << "the run should allocate more than this through new";
  EXPECT_EQ(chdir(old_directory), 0);
  std::free(old_directory);
}

}  // namespace
}  // namespace quorl
