// The scheduler's queues from inside: the order in which jobs reach machines, the waiting
// list, each job's queue state and producer count, and what the file check leaves behind.
#include "schedule/job_scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/block_frame.h"
#include "script/job_block.h"
#include "script/script.h"
#include "script/script_parser.h"
#include "script/top_level_block.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// Builds a job on machine h, writing the inputs and outputs sections only when they are not empty.
// For example, job("make", "x.c", "x.o") gives the job make reading x.c and writing x.o. A caller
// lists more than one file by embedding a newline and eight spaces, as long_chain does.
std::string job(const std::string& name, const std::string& inputs, const std::string& outputs) {
  std::string text = "job " + name + "\n    machine\n        h\n";
  if (!inputs.empty()) text += "    inputs\n        " + inputs + "\n";
  if (!outputs.empty()) text += "    outputs\n        " + outputs + "\n";
  return text;
}

// Writes the build and test headings even when they are empty, so a project may list only tests or
// only builds.
std::string project(const std::string& name, const std::string& build, const std::string& test) {
  std::string text = "project " + name + "\n    build\n";
  if (!build.empty()) text += "        " + build + "\n";
  text += "    test\n";
  if (!test.empty()) text += "        " + test + "\n";
  return text;
}

const char* queue_name(uint32_t state) {
  switch (state) {
    case QUEUE_NONE: return "none";
    case QUEUE_STARTED: return "started";
    case QUEUE_READY: return "ready";
    case QUEUE_WAITING: return "waiting";
  }
  return "?";
}

// Each job as "name:queue/pending" plus "c" when its outputs may be skipped and "u" when they
// were found up to date.
std::string describe(const Job* job) {
  std::string text = std::string(job->name) + ":" + queue_name(job->queue_state) + "/" +
                     std::to_string(job->pending_producers);
  if ((job->flags & JOB_CHECK_UP_TO_DATE) != 0) text += "c";
  if ((job->flags & JOB_UP_TO_DATE) != 0) text += "u";
  return text;
}

// Follows the next links from whatever head it is given, so the same walk prints both the ready
// queue and the waiting list. A null head gives an empty string.
std::string walk(const Job* job) {
  std::string text;
  for (; job != nullptr; job = job->next) text += (text.empty() ? "" : " ") + describe(job);
  return text;
}

// A script parsed in a fresh directory, which is the current directory while it lives.
class Scheduled {
 public:
  // Changes into the temporary directory before loading the script and before recording current_.
  // That way the scheduler's current directory, the script's relative file names and the files
  // written by file() all refer to the same place.
  explicit Scheduled(const std::string& content) {
    old_directory_ = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
    EXPECT_TRUE(init_script(&script_));
    test::write_file(dir_ / "build.txt", content);
    SegmentedPath base;
    path_init(&base);
    ScopedErrorText error;
    EXPECT_TRUE(load_script(&script_, &base, (dir_ / "build.txt").c_str(), error.get()))
        << error.text();
    current_ = getcwd(nullptr, 0);
  }
  // Destroys the scheduler before releasing the script, because scheduler_start moved the prepared
  // jobs out of the script and into the scheduler. Only then does it change back to the old
  // directory.
  ~Scheduled() {
    scheduler_destroy(&scheduler);
    release_script(&script_);
    EXPECT_EQ(chdir(old_directory_), 0);
    std::free(old_directory_);
    std::free(current_);
  }

  // A file at `seconds` since the epoch.
  void file(const char* path, time_t seconds) {
    test::write_file(dir_ / path, path);
    // Sets both the access time and the modification time to whole seconds. The path is relative,
    // so it is resolved in the temporary directory, which is the current directory here.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path, times, 0), 0) << path;
  }

  bool start(const char* target, bool check_up_to_date) {
    return scheduler_start(&scheduler, target, &script_.named_blocks, check_up_to_date, current_);
  }

  JobScheduler scheduler;

 private:
  test::TempDir dir_;
  char* old_directory_ = nullptr;
  char* current_ = nullptr;
  Script script_;
};

TEST(JobScheduler, QueuesAfterTheGraphIsBuilt) {
  struct Row {
    const char* what;
    std::string script;
    const char* target;
    bool check_up_to_date;
    std::string ready;
    std::string waiting;
  };
  const std::string independent = job("a", "", "") + job("b", "", "") + job("c", "", "") +
                                  job("d", "", "") + job("t", "", "");
  const std::string chain = job("make", "x.c", "x.o") + job("use", "x.o", "x.exe");
  // The first row is traced this way. main builds a, then inner; inner builds sub; sub builds c
  // and tests d. The walk returns to main for b and ends with main's test t, which gives the order
  // a c d b t. No job gets "c", because these jobs have no files to compare.
  const Row rows[] = {
      {"build entries, then tests, depth first; tests and all below them are not skipped",
       independent + project("sub", "c", "d") + project("inner", "sub", "") +
           "project main\n    build\n        a\n        inner\n        b\n    test\n        t\n",
       nullptr, true, "a:ready/0 c:ready/0 d:ready/0 b:ready/0 t:ready/0", ""},
      {"up-to-date checks follow the walk", job("a", "i", "o") + job("b", "j", "p") +
       job("t", "k", "q") + project("sub", "b", "") +
       "project main\n    build\n        a\n        sub\n    test\n        t\n", nullptr, true,
       "a:ready/0c b:ready/0c t:ready/0", ""},
      {"a rebuild checks nothing", job("a", "i", "o") + project("main", "a", ""), nullptr, false,
       "a:ready/0", ""},
      {"a job named as the target always runs", job("a", "i", "o"), "a", true, "a:ready/0", ""},
      {"a consumer added first leaves the ready queue when its producer comes",
       chain + "project main\n    build\n        use\n        make\n", nullptr, true,
       "make:ready/0c", "use:waiting/1c"},
      {"one count per scheduled producer", job("a", "", "x") + job("b", "", "y") +
       "job c\n    machine\n        h\n    inputs\n        x\n        y\n        z\n"
       "    output\n        o\n" +
       "project main\n    build\n        c\n        a\n        b\n", nullptr, true, "a:ready/0 b:ready/0",
       "c:waiting/2c"},
      {"the waiting list has the newest first", job("p", "", "x") + job("q", "x", "") +
       job("r", "x", "") + "project main\n    build\n        q\n        r\n        p\n", nullptr,
       true, "p:ready/0", "r:waiting/1 q:waiting/1"},
  };
  // Each row gets a fresh Scheduled, so each row has its own directory, script and scheduler.
  for (const Row& row : rows) {
    Scheduled scheduled(row.script);
    ASSERT_TRUE(scheduled.start(row.target, row.check_up_to_date))
        << row.what << ": " << scheduled.scheduler.error_text.text;
    EXPECT_EQ(walk(scheduled.scheduler.ready_head), row.ready) << row.what;
    EXPECT_EQ(walk(scheduled.scheduler.waiting_head), row.waiting) << row.what;
  }
}

// Here p.c is at 10 and p's output x is at 20, so p is up to date. q.c is at 30 and q's output y
// is at 20, so q must run. The output c.o does not exist, so c runs once it is released.
TEST(JobScheduler, TheFileCheckTakesOutUpToDateJobsAndAppendsWhatTheyRelease) {
  // p is up to date and releases c, which goes behind q; c2 still waits for q.
  Scheduled scheduled(job("p", "p.c", "x") + job("q", "q.c", "y") + job("c", "x", "c.o") +
                      "job c2\n    machine\n        h\n    inputs\n        x\n        y\n"
                      "    output\n        c2.o\n" +
                      "project main\n    build\n        c\n        c2\n        p\n        q\n");
  scheduled.file("p.c", 10);
  scheduled.file("x", 20);
  scheduled.file("q.c", 30);
  scheduled.file("y", 20);
  ASSERT_TRUE(scheduled.start(nullptr, true)) << scheduled.scheduler.error_text.text;
  ASSERT_TRUE(scheduler_check_files(&scheduled.scheduler)) << scheduled.scheduler.error_text.text;
  // Releasing x takes c's count from 1 to 0, and c is appended behind q, which was queued earlier.
  EXPECT_EQ(walk(scheduled.scheduler.ready_head), "q:ready/0c c:ready/0c");
  // c2 also read x, so its count falls from 2 to 1; it is now waiting only for y.
  EXPECT_EQ(walk(scheduled.scheduler.waiting_head), "c2:waiting/1c");
  // The output transfer announces y: c2 joins the end of the queue.
  EXPECT_TRUE(scheduler_release_output(&scheduled.scheduler, "y"));
  EXPECT_EQ(walk(scheduled.scheduler.ready_head), "q:ready/0c c:ready/0c c2:ready/0c");
  EXPECT_EQ(walk(scheduled.scheduler.waiting_head), "");
  // A second announcement of the same file changes nothing.
  EXPECT_TRUE(scheduler_release_output(&scheduled.scheduler, "y"));
  // Nothing changes because y's node is now released, and scheduler_release_node returns at once
  // for a node that is not linked.
  EXPECT_EQ(walk(scheduled.scheduler.ready_head), "q:ready/0c c:ready/0c c2:ready/0c");
}

// A chain of jobs large enough for the file check to read ahead on worker threads: each reads
// its source and the previous job's output.
std::string long_chain(int count) {
  // With a count of 2, this gives j0 reading s0.c and making o0, and j1 reading s1.c and o0 and
  // making o1. main builds them in number order.
  std::string text;
  std::string names;
  for (int n = 0; n < count; ++n) {
    const std::string number = std::to_string(n);
    text += job("j" + number, "s" + number + ".c" + (n > 0 ? "\n        o" + std::to_string(n - 1) : ""),
                "o" + number);
    names += "        j" + number + "\n";
  }
  return text + "project main\n    build\n" + names;
}

TEST(JobScheduler, ALargeCheckReportsAsItNeedsTheFiles) {
  constexpr int COUNT = 600;
  struct Row {
    const char* what;
    std::vector<int> missing_sources;
    int old_output;  // -1: none
    bool passes;
    std::string outcome;  // the ready queue's head, or the failure text
  };
  // In the second row, o450 at 5 is older than s450.c at 10, so j450 reruns. Jobs j451 and later
  // wait on its output, which leaves j450 at the head of the queue. In the third row, the sources
  // are given out of order, but the failure text lists them by job order: 7, 300, 523.
  const Row rows[] = {
      {"all up to date", {}, -1, true, ""},
      {"an old output reruns its job; the rest waits for it", {}, 450, true, "j450:ready/0c"},
      {"missing sources are listed in the order first needed", {523, 7, 300}, -1, false,
       "The file s7.c needed by j7 is missing\nThe file s300.c needed by j300 is missing\n"
       "The file s523.c needed by j523 is missing"},
  };
  for (const Row& row : rows) {
    Scheduled scheduled(long_chain(COUNT));
    for (int n = 0; n < COUNT; ++n) {
      const std::string source = "s" + std::to_string(n) + ".c";
      const std::string output = "o" + std::to_string(n);
      if (std::find(row.missing_sources.begin(), row.missing_sources.end(), n) ==
          row.missing_sources.end()) {
        scheduled.file(source.c_str(), 10);
      }
      // Every output is written, even one whose source is missing, so only the missing sources can
      // make the check fail.
      scheduled.file(output.c_str(), n == row.old_output ? 5 : 20);
    }
    ASSERT_TRUE(scheduled.start(nullptr, true)) << row.what;
    const bool passed = scheduler_check_files(&scheduled.scheduler);
    EXPECT_EQ(passed, row.passes) << row.what;
    if (passed) {
      const Job* head = scheduled.scheduler.ready_head;
      // An empty outcome stands for an empty ready queue.
      EXPECT_EQ(head != nullptr ? describe(head) : "", row.outcome) << row.what;
    } else {
      EXPECT_EQ(scheduled.scheduler.error_text.text, row.outcome) << row.what;
    }
  }
}

}  // namespace
}  // namespace quorl
