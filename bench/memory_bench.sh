#!/usr/bin/env bash
# Memory in flight: JOBS ready jobs (QUORL_BENCH_JOBS, 10 000 unless set), each sending one
# small input file and running `true`, spread over four machines (four local quorlds of two
# slots). Every job is ready at once, so the client holds them all in flight; its peak memory
# is reported as a ratio to the 64 MiB it should stay within, beside make -j2 running `true`
# once per job.
#
# usage: bench/memory_bench.sh BUILD_DIR   (the release build: build-release)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
quorl=$build/src/main/quorl
quorld=$build/src/server/quorld
jobs=${QUORL_BENCH_JOBS:-10000}
budget_kib=$((64 * 1024))

[ -x /usr/bin/time ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time >/dev/null

. "$(dirname "$0")/bench_lib.sh"

read -r -a ports < <(free_ports 4)
for port in "${ports[@]}"; do
  mkdir -p "$work/machine$port"
  "$quorld" --listen "127.0.0.1:$port" --work-dir "$work/machine$port" --slots 2 \
    >/dev/null 2>"$work/quorld$port.log" &
  pids+=($!)
done
for port in "${ports[@]}"; do wait_port "$port"; done

project=$work/project
mkdir -p "$project/in"
{
  for m in 0 1 2 3; do printf 'machine m%d\n    path\n        qn://127.0.0.1:%s\n\n' "$m" "${ports[$m]}"; done
  for i in $(seq "$jobs"); do
    printf 'job j%d\n    machine\n        m%d\n    inputs\n        in/f%d\n' "$i" $((i % 4)) "$i"
    printf '    commands break on error\n        true\n\n'
  done
  printf 'project main\n    build\n'
  for i in $(seq "$jobs"); do printf '        j%d\n' "$i"; done
} >"$project/build.qs"
(cd "$project/in" && for i in $(seq "$jobs"); do printf 'input %d\n' "$i" >"f$i"; done)
{
  printf 'TARGETS :='
  for i in $(seq "$jobs"); do printf ' t%d' "$i"; done
  printf '\nall: $(TARGETS)\n.PHONY: all $(TARGETS)\n$(TARGETS):\n\t@true\n'
} >"$project/Makefile"

read -r make_time make_rss < <(cd "$project" && timed make -j2)
read -r quorl_time quorl_rss < <(cd "$project" && timed "$quorl" --automated --rebuild build.qs)
grep -qx "All jobs successfully completed" "$work/last.log" || { cat "$work/last.log"; exit 1; }
echo "make -j2: ${make_time}s, peak ${make_rss} KiB"
echo "quorl ($jobs jobs over 4 quorlds): ${quorl_time}s, peak ${quorl_rss} KiB"
echo "peak memory ratio quorl / 64 MiB: $(ratio "$quorl_rss" "$budget_kib")"
