#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark (or those named), each printing its
# ratios against the tool a user would pick instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release >/dev/null
if ! compgen -G 'build-release/bench/*_bench' >/dev/null; then
  echo "bench: the benchmark library is missing (Debian package libbenchmark-dev), so no" \
    "benchmark was built: run scripts/setup.sh" >&2
  exit 1
fi
for bench in build-release/bench/*_bench; do
  name=$(basename "$bench")
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  "$bench"
done
for bench in bench/*_bench.py; do
  name=$(basename "$bench" .py)
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  QUORLD=build-release/src/server/quorld python3 "$bench"
done
for bench in bench/*_bench.sh; do
  name=$(basename "$bench" .sh)
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  "$bench" build-release
done
