#!/usr/bin/env bash
# The whole suite: installs what is missing, builds plain and sanitized, runs every test in both,
# and builds the tree with clang too, which catches what only one compiler refuses.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
for flavour in plain sanitize; do
  echo "== $flavour build"
  scripts/build.sh "$flavour"
  dir=build
  [ "$flavour" = sanitize ] && dir=build-sanitize
  echo "== $flavour tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp":print_suppressions=0 \
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
done
# The programs and libraries only: the tests are built and run by the two flavours above.
echo "== clang build"
QUORL_BUILD_TESTS=OFF scripts/build.sh clang
