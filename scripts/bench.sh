#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark (or those named), each printing its
# ratios against the tool a user would pick instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release >/dev/null
for bench in build-release/bench/*_bench; do
  name=$(basename "$bench")
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  "$bench"
done
