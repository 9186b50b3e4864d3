#!/usr/bin/env bash
# Placement over a pooled machine: one machine of three paths, three local quorlds.
#  - six 3-second jobs, the quorlds with one slot each;
#  - twelve 3-second jobs of concurrency low (half a machine), the quorlds with two slots each.
# Either way the ideal is 6 s: every slot busy from start to end. Each is run RUNS times
# (QUORL_BENCH_RUNS, 10 unless set); the median wall time is reported as a ratio to the ideal,
# with the slowest run beside it (a lopsided placement shows there first).
#
# usage: bench/placement_bench.sh BUILD_DIR   (the release build: build-release)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
quorl=$build/src/main/quorl
quorld=$build/src/server/quorld
runs=${QUORL_BENCH_RUNS:-10}
seconds=3
ideal=6

[ -x /usr/bin/time ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time >/dev/null

. "$(dirname "$0")/bench_lib.sh"

# Starts three quorlds with `slots` slots; prints their ports. Runs in this shell (not in a
# command substitution), so that their process IDs reach `pids` and the clean-up stops them.
start_pool() {
  local slots=$1 ports port
  read -r -a ports < <(free_ports 3)
  for port in "${ports[@]}"; do
    mkdir -p "$work/machine$port"
    "$quorld" --listen "127.0.0.1:$port" --work-dir "$work/machine$port" --slots "$slots" \
      >/dev/null 2>"$work/quorld$port.log" &
    pids+=($!)
  done
  for port in "${ports[@]}"; do wait_port "$port" >&2; done
  echo "${ports[@]}"
}

# Writes a script of `count` jobs that sleep, with `body` as further lines of each job.
pool_script() {
  local count=$1 body=$2 port
  shift 2
  printf 'machine pool\n    path list\n'
  for port in "$@"; do printf '        qn://127.0.0.1:%s\n' "$port"; done
  for i in $(seq "$count"); do
    printf 'job s%d\n    machine\n        pool\n%s    commands break on error\n        sleep\n            %s\n\n' \
      "$i" "$body" "$seconds"
  done
  printf 'project main\n    build\n'
  for i in $(seq "$count"); do printf '        s%d\n' "$i"; done
}

median_and_max() {
  python3 -c 'import statistics, sys
times = [float(t) for t in sys.argv[1:]]
print(f"{statistics.median(times):.2f} {max(times):.2f}")' "$@"
}

run_case() {
  local label=$1 count=$2 slots=$3 body=$4 ports times=() time
  start_pool "$slots" >"$work/ports"
  read -r -a ports <"$work/ports"
  mkdir -p "$work/$count"
  pool_script "$count" "$body" "${ports[@]}" >"$work/$count/build.qs"
  for _ in $(seq "$runs"); do
    read -r time _ < <(cd "$work/$count" && timed "$quorl" --automated --rebuild build.qs)
    grep -qx "All jobs successfully completed" "$work/last.log" || { cat "$work/last.log"; exit 1; }
    times+=("$time")
  done
  read -r median slowest < <(median_and_max "${times[@]}")
  echo "$label: median ${median}s over $runs runs (slowest ${slowest}s); ideal ${ideal}s"
  echo "ratio quorl / ideal: $(ratio "$median" "$ideal")"
}

echo "== six ${seconds}-second jobs, three paths of one slot"
run_case "quorl" 6 1 ""
echo "== twelve ${seconds}-second jobs of concurrency low, three paths of two slots"
run_case "quorl" 12 2 "    concurrency low
"
