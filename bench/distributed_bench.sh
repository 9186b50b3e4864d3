#!/usr/bin/env bash
# Distributed builds side by side, each reported as a ratio:
#  - 200 C compile jobs on two local quorld build machines through quorl, against distcc with two
#    local distccd daemons driven by make -j, and against plain local make -j2 (the floor);
#  - 1 000 trivial jobs (true) through quorl, on one quorld of two slots and spread over two
#    quorlds of one slot each, against make -j2 running `true` here once per job (two at once
#    either way), reported as the milliseconds per job above make.
# Peak memory (maximum resident set) of quorl and quorld is printed beside each. The compile
# times are medians of QUORL_BENCH_RUNS (3 unless set) rounds, each running the three in turn.
#
# usage: bench/distributed_bench.sh BUILD_DIR   (the release build: build-release)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
quorl=$build/src/main/quorl
quorld=$build/src/server/quorld
files=${QUORL_BENCH_FILES:-200}
trivial=${QUORL_BENCH_TRIVIAL:-1000}
rounds=${QUORL_BENCH_RUNS:-3}

missing=()
command -v distccd >/dev/null || missing+=(distcc)
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
  echo "distributed_bench: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

. "$(dirname "$0")/bench_lib.sh"

read -r port1 port2 dport1 dport2 < <(free_ports 4)
for n in 1 2; do
  port_var=port$n
  mkdir -p "$work/machine$n"
  "$quorld" --listen "127.0.0.1:${!port_var}" --work-dir "$work/machine$n" --slots 1 \
    >/dev/null 2>"$work/quorld$n.log" &
  pids+=($!)
done
for dport in "$dport1" "$dport2"; do
  distccd --daemon --no-detach --listen 127.0.0.1 --port "$dport" --allow 127.0.0.1 --jobs 1 \
    --log-stderr 2>>"$work/distccd.log" &
  pids+=($!)
done
for port in "$port1" "$port2" "$dport1" "$dport2"; do wait_port "$port"; done

# The generated project: FILES small C files, each with its own header and a shared one.
project=$work/project
mkdir -p "$project/src" "$project/include"
printf '#pragma once\n#define SCALE 3\n' >"$project/include/common.h"
{
  printf 'machine one\n    path\n        qn://127.0.0.1:%s\n\n' "$port1"
  printf 'machine two\n    path\n        qn://127.0.0.1:%s\n\n' "$port2"
} >"$project/build.qs"
objects=()
for i in $(seq "$files"); do
  printf '#pragma once\nint f%d(int);\n' "$i" >"$project/src/f$i.h"
  cat >"$project/src/f$i.c" <<C
#include "common.h"
#include "f$i.h"
static int table[64];
int f$i(int x) {
  for (int k = 0; k < 64; ++k) table[k] = (x + k) * SCALE + $i;
  int sum = 0;
  for (int k = 0; k < 64; ++k) sum += table[k] % 7;
  return sum;
}
C
  machine=one
  [ $((i % 2)) -eq 0 ] && machine=two
  cat >>"$project/build.qs" <<QS
job f$i
    machine
        $machine
    inputs
        src/f$i.c
        src/f$i.h
        include/common.h
    outputs
        out/f$i.o
    commands break on error
        mkdir
            -p
            out
        cc
            -O2
            -Iinclude
            -c
            src/f$i.c
            -o
            out/f$i.o

QS
  objects+=("out/f$i.o")
done
{
  printf 'project main\n    build\n'
  for i in $(seq "$files"); do printf '        f%d\n' "$i"; done
} >>"$project/build.qs"
cat >"$project/Makefile" <<'MK'
CC ?= cc
SOURCES := $(wildcard src/*.c)
OBJECTS := $(SOURCES:src/%.c=out/%.o)
all: $(OBJECTS)
out/%.o: src/%.c src/%.h include/common.h
	@mkdir -p out
	$(CC) -O2 -Iinclude -c $< -o $@
MK

echo "== $files C compile jobs (median of $rounds paired rounds)"
make_times=() distcc_times=() quorl_times=() quorl_rss=0
for _ in $(seq "$rounds"); do
  rm -rf "$project/out"
  read -r t _ < <(cd "$project" && timed make -j2)
  make_times+=("$t")
  rm -rf "$project/out"
  read -r t _ < <(cd "$project" && DISTCC_HOSTS="127.0.0.1:$dport1/1 127.0.0.1:$dport2/1" \
    timed make -j2 CC="distcc cc")
  distcc_times+=("$t")
  rm -rf "$project/out"
  read -r t rss < <(cd "$project" && timed "$quorl" --automated build.qs)
  grep -qx "All jobs successfully completed" "$work/last.log" || { cat "$work/last.log"; exit 1; }
  quorl_times+=("$t")
  ((rss > quorl_rss)) && quorl_rss=$rss
done
make_time=$(median "${make_times[@]}")
distcc_time=$(median "${distcc_times[@]}")
quorl_time=$(median "${quorl_times[@]}")
echo "make -j2 (local): ${make_time}s; distcc (2 distccd): ${distcc_time}s; quorl (2 quorld): ${quorl_time}s, quorl peak ${quorl_rss} KiB"
echo "ratio quorl / distcc: $(ratio "$quorl_time" "$distcc_time")"
echo "ratio quorl / make -j2: $(ratio "$quorl_time" "$make_time")"

echo "== $trivial trivial jobs"
read -r port3 < <(free_ports 1)
mkdir -p "$work/machine3"
"$quorld" --listen "127.0.0.1:$port3" --work-dir "$work/machine3" --slots 2 \
  >/dev/null 2>"$work/quorld3.log" &
pids+=($!)
wait_port "$port3"
trivial_dir=$work/trivial
mkdir -p "$trivial_dir"
# make runs `true` for every target: an explicit rule applies to phony targets (a pattern rule
# would not, and make would run nothing at all).
{
  printf 'TARGETS :='
  for i in $(seq "$trivial"); do printf ' t%d' "$i"; done
  printf '\nall: $(TARGETS)\n.PHONY: all $(TARGETS)\n$(TARGETS):\n\t@true\n'
} >"$trivial_dir/Makefile"
read -r tmake_time _ < <(cd "$trivial_dir" && timed make -j2)
# Writes the script of the trivial jobs, each on the machine that `machine_of I` names.
trivial_script() {
  printf 'machine one\n    path\n        qn://127.0.0.1:%s\n\n' "$port3"
  printf 'machine left\n    path\n        qn://127.0.0.1:%s\n\n' "$port1"
  printf 'machine right\n    path\n        qn://127.0.0.1:%s\n\n' "$port2"
  for i in $(seq "$trivial"); do
    printf 'job t%d\n    machine\n        %s\n    commands break on error\n        true\n\n' \
      "$i" "$("$1" "$i")"
  done
  printf 'project main\n    build\n'
  for i in $(seq "$trivial"); do printf '        t%d\n' "$i"; done
}
on_one() { echo one; }
on_two() { if (($1 % 2)); then echo left; else echo right; fi; }
per_job() {
  python3 -c "import sys; print(f'{(float(sys.argv[1]) - float(sys.argv[2])) * 1000 / int(sys.argv[3]):.2f}')" \
    "$1" "$tmake_time" "$trivial"
}
echo "make -j2 (runs true $trivial times): ${tmake_time}s"
for layout in one two; do
  trivial_script "on_$layout" >"$trivial_dir/build.qs"
  read -r tquorl_time tquorl_rss < <(cd "$trivial_dir" && timed "$quorl" --automated --rebuild build.qs)
  grep -qx "All jobs successfully completed" "$work/last.log" || { cat "$work/last.log"; exit 1; }
  case $layout in
    one) where="one quorld of 2 slots" ;;
    two) where="two quorlds of 1 slot" ;;
  esac
  echo "quorl on $where: ${tquorl_time}s (peak ${tquorl_rss} KiB); $(per_job "$tquorl_time") ms per job above make"
  echo "ratio quorl ($where) / make -j2: $(ratio "$tquorl_time" "$tmake_time")"
done

peak() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null; }
echo "quorld peak memory: $(peak "${pids[0]}") KiB, $(peak "${pids[1]}") KiB and $(peak "${pids[4]}") KiB"
