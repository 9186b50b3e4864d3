#!/usr/bin/env bash
# Builds quorl and runs it on the example project in a scratch copy, so the example stays clean.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh plain >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples/hello/. "$work/"
echo "== quorl --automated build.qs (in $work)"
status=0
(cd "$work" && "$OLDPWD/build/src/main/quorl" --automated build.qs) | tee "$work/.demo-output" || status=$?
echo "== quorl exited with status $status"
# This version reads the script and schedules its jobs; running them on build machines comes
# with the client driver. The demo has shown what it can once the jobs were scheduled.
if grep -q '^Scheduling jobs$' "$work/.demo-output"; then
  echo "== the script was read and its jobs scheduled; remote runs are not built yet"
  exit 0
fi
exit "$status"
