// format_message (measure pass plus fill pass) against snprintf producing the same text.
#include <cstdio>
#include <cstring>

#include "ratio_reporter.h"
#include "text/format.h"

namespace {

const char* const PATH = "src/compiler/very/deep/directory/object_file.o";
const int32_t LINE = 4711;
const int32_t ERROR_NUMBER = 2;

// The argument list is built inside the loop, so its cost is timed as well.
void BM_format_message(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    std::initializer_list<quorl::FormatArg> args = {quorl::text_arg(PATH), quorl::int32_arg(LINE),
                                                    quorl::int32_arg(ERROR_NUMBER)};
    // A null buffer with zero size only measures; the second call then fills buffer using the
    // measured size.
    uint32_t size = quorl::format_message(nullptr, 0, "Cannot open {0}, line {1}, error {2}", args);
    quorl::format_message(buffer, size, "Cannot open {0}, line {1}, error {2}", args);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_format_message);

void BM_snprintf(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    // snprintf's count excludes the terminating NUL, hence size + 1 in the filling call. This
    // gives the same measure-then-fill pair as format_message.
    int size = std::snprintf(nullptr, 0, "Cannot open %s, line %d, error %d", PATH, LINE, ERROR_NUMBER);
    std::snprintf(buffer, static_cast<size_t>(size) + 1, "Cannot open %s, line %d, error %d", PATH,
                  LINE, ERROR_NUMBER);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_snprintf);

}  // namespace

// After the table, prints format_message's time over snprintf's.
int main(int argc, char** argv) {
  return quorl::bench::run_with_ratios(argc, argv, {{"BM_format_message", "BM_snprintf"}});
}
