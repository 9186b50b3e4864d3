// Writing and reading a tree of 2000 files (about 200 MiB, mixed sizes, text-like content) as a
// paxgz archive, side by side with `tar --format=pax | gzip -6` and `gzip -dc | tar -x`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_reader_core.h"
#include "archive/paxgz_tree_source.h"
#include "ratio_reporter.h"
#include "text_tree.h"

namespace quorl::bench {
namespace {

constexpr int FILE_COUNT = 2000;
// 64 KiB for each buffer handed to the paxgz writer and reader.
constexpr uint32_t BUFFER = 65536;

struct Fixture {
  std::string base;  // holds src/, the archives and the extraction directories
};

// Set only once the tree exists, so main deletes the directory only then and never builds it just
// to remove it.
bool fixture_made = false;

Fixture& fixture() {
  // Built once, on first use: a temporary directory with 2000 generated files under src. Any
  // failure aborts.
  static Fixture f = [] {
    Fixture made;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/paxgz-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    made.base = pattern;
    if (make_text_tree(made.base + "/src", FILE_COUNT).empty()) std::abort();
    fixture_made = true;
    return made;
  }();
  return f;
}

// Returns std::system's raw status, which is nonzero on any failure, including a shell that could
// not be started.
int shell(const std::string& command) { return std::system(command.c_str()); }

bool write_ours(const std::string& src, const std::string& archive) {
  auto source = std::make_unique<TreeSource>();
  int error = 0;
  if (!tree_source_add(source.get(), src, ".", &error)) return false;
  auto writer = std::make_unique<PaxgzWriterCore>();
  std::vector<uint8_t> input(BUFFER), output(BUFFER);
  PaxgzWriterCoreSetup setup{nullptr, -1, tree_source_next, input.data(), BUFFER, output.data(), BUFFER,
                             "UTF-8", reinterpret_cast<const uint8_t*>("/"), 1, source.get()};
  int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Each step runs only if the one before it succeeded, yet finish is always called and the file
  // is closed after it.
  bool ok = fd >= 0 && paxgz_writer_core_start(writer.get(), setup) && paxgz_write_blocking(writer.get(), fd);
  paxgz_writer_core_finish(writer.get());
  if (fd >= 0) close(fd);
  return ok;
}

// The reader's owner is the extractor given as the setup's last field. This casts it back and lets
// the extractor create each entry.
bool extract_entry(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd, int* error) {
  return extractor_create_entry(static_cast<PaxgzExtractor*>(reader->owner), header, fd, error);
}

bool read_ours(const std::string& archive, const std::string& out) {
  PaxgzExtractor extractor;
  int error = 0;
  if (!extractor_open(&extractor, out.c_str(), nullptr, nullptr, &error)) return false;
  auto reader = std::make_unique<PaxgzReaderCore>();
  std::vector<uint8_t> window(BUFFER), input(BUFFER);
  PaxgzReaderCoreSetup setup{extract_entry, nullptr, window.data(), BUFFER, input.data(), BUFFER, &extractor};
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  // ok is true only when the archive opened, the reader started and the whole archive was read.
  bool ok = fd >= 0 && paxgz_reader_core_start(reader.get(), setup) && paxgz_read_blocking(reader.get(), fd);
  paxgz_reader_core_finish(reader.get());
  extractor_close(&extractor);
  if (fd >= 0) close(fd);
  return ok;
}

void BM_PaxgzWrite(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!write_ours(f.base + "/src", f.base + "/ours.tgz")) state.SkipWithError("write failed");
  }
}

void BM_TarGzipWrite(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // -C src with . stores each entry relative to src.
    if (shell("tar --format=pax -cf - -C " + f.base + "/src . | gzip -6 > " + f.base + "/theirs.tgz") != 0) {
      state.SkipWithError("tar | gzip failed");
    }
  }
}

// Empties an extraction target by deleting it and creating it again with mode 0755.
void fresh_directory(const std::string& dir) {
  (void)shell("rm -rf " + dir);
  mkdir(dir.c_str(), 0755);
}

void BM_PaxgzRead(benchmark::State& state) {
  Fixture& f = fixture();
  // Written once, untimed, by write_ours. Both read benchmarks decode this same archive, so gzip |
  // tar reads the paxgz output rather than its own.
  if (!write_ours(f.base + "/src", f.base + "/read.tgz")) state.SkipWithError("write failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Each run extracts into a fresh directory, and removing the old one is kept out of the
    // timing.
    fresh_directory(f.base + "/out-ours");
    state.ResumeTiming();
    if (!read_ours(f.base + "/read.tgz", f.base + "/out-ours")) state.SkipWithError("read failed");
  }
}

void BM_GzipTarRead(benchmark::State& state) {
  Fixture& f = fixture();
  if (!write_ours(f.base + "/src", f.base + "/read.tgz")) state.SkipWithError("write failed");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_directory(f.base + "/out-theirs");
    state.ResumeTiming();
    if (shell("gzip -dc " + f.base + "/read.tgz | tar -xf - -C " + f.base + "/out-theirs") != 0) {
      state.SkipWithError("gzip | tar failed");
    }
  }
}

// Writes run twice and reads three times; these counts reappear as suffixes in the pair names in
// main.
BENCHMARK(BM_PaxgzWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TarGzipWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PaxgzRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GzipTarRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  int status = quorl::bench::run_with_ratios(
      argc, argv, {{"BM_PaxgzWrite/iterations:2/real_time", "BM_TarGzipWrite/iterations:2/real_time"},
                   {"BM_PaxgzRead/iterations:3/real_time", "BM_GzipTarRead/iterations:3/real_time"}});
  // Removes the whole base directory, including the archives and the extraction directories.
  if (quorl::bench::fixture_made) (void)std::system(("rm -rf " + quorl::bench::fixture().base).c_str());
  return status;
}
