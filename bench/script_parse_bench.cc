// Parsing a large script spread over imported files: 20 000 jobs, each with a machine line, its
// own file list and data block, included data and files, outputs and a command block with
// expansions, against the floor of touching every byte once (`wc -l` on the same files). Jobs
// per second is the figure to watch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "script_timers.h"
#include "script/script.h"
#include "script/script_parser.h"
#include "text/segmented_path.h"

extern char** environ;

namespace quorl {
namespace {

// QUORL_BENCH_JOBS overrides the count, for profiling under a slow tool.
int job_count() {
  static const int count = [] {
    const char* text = std::getenv("QUORL_BENCH_JOBS");
    const int parsed = text != nullptr ? std::atoi(text) : 0;
    return parsed > 0 ? parsed : 20000;
  }();
  return count;
}
constexpr int PARTS = 4;

void write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("writing the benchmark script");
    std::exit(1);
  }
  close(fd);
}

// A machine line: the two declared machines, or one of a few hosts named inline.
std::string machine_line(int i) {
  switch (i % 4) {
    case 0:
      return "farm";
    case 1:
      return "lab";
    default:
      return "host" + std::to_string(i % 8) + ".example.com";
  }
}

// One job with the file list and data block it includes.
std::string job(int i) {
  const std::string n = std::to_string(i);
  return "# module " + n + "\n"
         "file list sources " + n + "\n"
         "    file\n"
         "        src/module" + n + "/main.c\n"
         "        src\\module" + n + "\\util.c\n"
         "    include\n"
         "        common headers\n"
         "data settings " + n + "\n"
         "    value\n"
         "        name = module" + n + "\n"
         "        flags = -O2 -DMODULE=" + n + "\n"
         "    path\n"
         "        output = out/module" + n + "/../module" + n + ".o\n"
         "    include\n"
         "        shared\n"
         "    include with name sources\n"
         "        sources " + n + "\n"
         "job compile " + n + "\n"
         "    machine\n"
         "        " + machine_line(i) + "\n"
         "    include data\n"
         "        settings " + n + "\n"
         "    inputs\n"
         "        src/module" + n + "/module.h\n"
         "    include input\n"
         "        sources " + n + "\n"
         "    outputs\n"
         "        out/module" + n + ".o\n"
         "    commands break on error\n"
         "        <cc> <flags> -I <include> -c <<enumerate>sources>\n"
         "            -o <<enumerate along, file name>sources>.o\n"
         "        echo built <name> into <<directory name>output>\n"
         "    include step archive\n"
         "        output\n\n";
}

std::string bench_directory;

void remove_script_files();

// Writes the main script and its imported parts once per process; returns the files.
const std::vector<std::string>& script_files() {
  static const std::vector<std::string> files = [] {
    char name[] = "/tmp/quorl-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    const std::string dir = name;
    mkdir((dir + "/parts").c_str(), 0755);
    std::vector<std::string> out = {dir + "/build.txt"};
    std::string main =
        "machine farm\n    path list\n        qn://farm1.example.com\n"
        "        qns://farm2.example.com:5018\n"
        "machine lab\n    path\n        qns://gateway.example.com\n        qni://lab-box\n"
        "data shared\n    value\n        cc = cc\n    path\n        include = include\n"
        "file list common headers\n    files\n        include/common.h\n"
        "step archive\n    parameter\n        object\n    command break on error\n"
        "        ar rcs out/all.a <object>\n\n";
    for (int part = 0; part < PARTS; ++part) {
      const std::string file = "parts/part" + std::to_string(part) + ".txt";
      std::string text;
      for (int i = part; i < job_count(); i += PARTS) text += job(i);
      write_text(dir + "/" + file, text);
      out.push_back(dir + "/" + file);
      // Each part is named twice; the second spelling is recognised and skipped.
      main += "import " + file + "\nimport ./parts/../" + file + "\n";
    }
    write_text(out[0], main);
    bench_directory = dir;
    std::atexit(remove_script_files);
    return out;
  }();
  return files;
}

// Runs at exit, after the file list itself is gone: the names are rebuilt here.
void remove_script_files() {
  unlink((bench_directory + "/build.txt").c_str());
  for (int part = 0; part < PARTS; ++part) {
    unlink((bench_directory + "/parts/part" + std::to_string(part) + ".txt").c_str());
  }
  rmdir((bench_directory + "/parts").c_str());
  rmdir(bench_directory.c_str());
}

// Each iteration parses the script with its imports and counts the same files' lines with
// wc; the reported time is the parser's, and ratio is parser time over wc time.
void BM_ParseScriptWithImportsAgainstWc(benchmark::State& state) {
  const std::vector<std::string>& files = script_files();
  segment_pool_reset();
  double parse_total = 0;
  double wc_total = 0;
  for (auto _ : state) {
    const double parse = quorl::bench::parse_seconds(files[0]);
    wc_total += quorl::bench::wc_seconds(files);
    parse_total += parse;
    state.SetIterationTime(parse);
  }
  state.counters["jobs"] = job_count();
  state.counters["jobs_per_second"] =
      static_cast<double>(job_count()) * static_cast<double>(state.iterations()) / parse_total;
  state.counters["ratio_to_wc_l"] = parse_total / wc_total;
}
BENCHMARK(BM_ParseScriptWithImportsAgainstWc)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace quorl

BENCHMARK_MAIN();
