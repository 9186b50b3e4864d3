#!/usr/bin/env bash
# Fuzzes one target (or each in turn) under ASan and UBSan for a bounded time.
#   scripts/fuzz.sh [script|connection_log|paxgz|all] [seconds per target]   (default: all, 60)
#   scripts/fuzz.sh seeds    rewrites the seeds from what the tests read and the examples
# The seeds (build-fuzz/seeds/TARGET, made on the first run from the plain build's tests) are
# only read; the growing corpus stays in build-fuzz/corpus/TARGET, findings land in
# build-fuzz/findings/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(script connection_log paxgz)
binary_of() {
  case "$1" in
    script) echo build-fuzz/src/script/script_fuzz ;;
    connection_log) echo build-fuzz/src/log/connection_log_fuzz ;;
    paxgz) echo build-fuzz/src/archive/paxgz_fuzz ;;
  esac
}

make_seeds() {
  [ -d build ] || cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target quorl quorl_e2e_test quorl_log_test quorl_archive_test >/dev/null
  rm -rf build-fuzz/seeds
  for target in "${targets[@]}"; do mkdir -p "build-fuzz/seeds/$target"; done
  export QUORL_FUZZ_SEED_DIR=$PWD/build-fuzz/seeds
  # A test that fails here only means fewer seeds: say so and go on.
  seed_run() { "$@" >/dev/null 2>&1 || echo "fuzz: $1 failed; its seeds may be incomplete" >&2; }
  seed_run build/tests/quorl_e2e_test --gtest_filter='Script*'
  seed_run build/src/log/quorl_log_test
  seed_run build/src/archive/quorl_archive_test --gtest_filter='PaxgzReader.*:PaxgzExtract.*'
  unset QUORL_FUZZ_SEED_DIR
  # The example scripts, with nothing imported.
  find examples -name '*.qs' -exec cp {} build-fuzz/seeds/script/ \;
  for target in "${targets[@]}"; do echo "$target: $(ls "build-fuzz/seeds/$target" | wc -l) seeds"; done
}

if [ "${1:-}" = seeds ]; then
  make_seeds
  exit 0
fi

which=${1:-all}
seconds=${2:-60}
case "$which" in
  all) chosen=("${targets[@]}") ;;
  script|connection_log|paxgz) chosen=("$which") ;;
  *) echo "usage: scripts/fuzz.sh [script|connection_log|paxgz|all] [seconds] | seeds" >&2; exit 2 ;;
esac
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing: run scripts/setup.sh" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORL_FUZZ=ON -DQUORL_SANITIZE="address;undefined" \
  -DQUORL_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
names=()
for target in "${chosen[@]}"; do names+=("$(basename "$(binary_of "$target")")"); done
cmake --build build-fuzz -j "$(nproc)" --target "${names[@]}"

[ -d build-fuzz/seeds ] || make_seeds
status=0
for target in "${chosen[@]}"; do
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  echo "== $target for ${seconds}s"
  # New inputs go to the first directory; the seeds are only read. The archive target extracts
  # every input into a fresh tree: a memory file system keeps that off the disk.
  if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$(binary_of "$target")" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "build-fuzz/seeds/$target" || status=1
done
exit $status
