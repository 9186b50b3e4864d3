#!/usr/bin/env bash
# A real distributed build on this machine: starts three quorld on free loopback ports, the
# servers "first" and "second" and an agent that only "second" reaches (it tunnels to it; quorl
# cannot reach the agent by itself), runs quorl on the C project in examples/demo, runs the
# program it built, and stops every quorld it started, also when interrupted. Exits non-zero
# when the build fails (quorl's status is not 0, or a job failed).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

echo "== installing the packages the demo needs, where missing"
scripts/setup.sh demo
# Only the two programs: the tests and benchmarks are left for scripts/test.sh. Ninja shows
# each step as [n/N].
echo "== building quorl and quorld in build/"
scripts/build.sh plain quorl quorld
quorl=$top/build/src/main/quorl
quorld=$top/build/src/server/quorld

demo=$top/build/demo
rm -rf "$demo"
mkdir -p "$demo/machines"
pids=()
stop_machines() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_machines EXIT
trap 'echo "== interrupted"; exit 130' INT TERM

# Three free loopback ports, chosen by the kernel.
read -r first_port second_port agent_port < <(python3 - <<'PY'
import socket
sockets = [socket.socket() for _ in range(3)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))
PY
)

start_machine() {  # name port [quorld options...]
  local name=$1 port=$2
  shift 2
  mkdir -p "$demo/machines/$name"
  "$quorld" --listen "127.0.0.1:$port" --work-dir "$demo/machines/$name" "$@" \
    2>"$demo/machines/$name.log" &
  pids+=($!)
}
wait_for_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()" "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "== a build machine did not start on port $1; see $demo/machines/*.log" >&2
  return 1
}

echo "== starting build machines: server first on port $first_port, server second on port" \
  "$second_port, and an agent on port $agent_port that is reached only through second"
start_machine agent "$agent_port"
start_machine second "$second_port" --agent "agent=127.0.0.1:$agent_port"
start_machine first "$first_port"
for port in "$agent_port" "$second_port" "$first_port"; do wait_for_port "$port"; done

mkdir -p "$demo/project"
cp -r examples/demo/src "$demo/project/"
sed -e "s/@FIRST_PORT@/$first_port/" -e "s/@SECOND_PORT@/$second_port/" \
  examples/demo/build.qs.in >"$demo/project/build.qs"

echo "== quorl --automated build.qs (in $demo/project)"
status=0
(cd "$demo/project" && "$quorl" --automated build.qs) | tee "$demo/quorl-output.txt" || status=$?
stop_machines

if [ "$status" -ne 0 ] || grep -qx 'At least one job failed' "$demo/quorl-output.txt" ||
  [ ! -x "$demo/project/out/demo" ]; then
  echo "== the build failed (quorl exited with status $status); see the lines above and"
  echo "   $demo/project/build_log.xml when it exists"
  exit 1
fi
echo "== the program built on the build machines, run here:"
"$demo/project/out/demo" quorl
echo "== its test, run on the agent: $(cat "$demo/project/out/test-report.txt")"
echo "== everything that happened on each machine is in $demo/project/build_log.xml"
