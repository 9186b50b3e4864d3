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
(cd "$work" && "$OLDPWD/build/src/main/quorl" --automated build.qs) || status=$?
echo "== quorl exited with status $status"
exit "$status"
