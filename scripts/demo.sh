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
if [ "$status" -eq 0 ]; then
  exit 0
fi
# Until the client driver lands, quorl reads the script, schedules its jobs and then ends with
# this one known text (status 1). That end, and only that one, is what the demo can show today;
# a crash or any other failure fails the demo.
limitation="Cannot run the jobs, this version of quorl cannot run jobs on build machines yet"
if [ "$status" -eq 1 ] && grep -qx 'Scheduling jobs' "$work/.demo-output" &&
  [ "$(tail -n 1 "$work/.demo-output")" = "$limitation" ]; then
  echo "== the script was read and its jobs scheduled; remote runs are not built yet"
  exit 0
fi
echo "== demo failed: quorl ended with status $status" >&2
exit "$status"
