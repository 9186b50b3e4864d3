# Helpers of the benchmark scripts (sourced): a work directory and the processes a script
# starts (add their IDs to `pids`), both gone when it exits; free ports, waiting for a listener,
# timing a command, ratios. `timed` writes into "$work".

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Prints N free loopback TCP ports.
free_ports() {
  python3 -c 'import socket
s=[socket.socket() for _ in range(int(__import__("sys").argv[1]))]
[x.bind(("127.0.0.1",0)) for x in s]
print(*(x.getsockname()[1] for x in s))' "$1"
}

# Waits until something listens on the loopback port.
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Runs a command and prints "SECONDS MAX_RSS_KIB"; its output goes to "$work/last.log".
timed() {
  /usr/bin/env time -f '%e %M' -o "$work/time.txt" "$@" >"$work/last.log" 2>&1 ||
    { cat "$work/last.log" >&2; return 1; }
  cat "$work/time.txt"
}

# A / B with two decimals. Times are in hundredths of a second at best: a zero stands for the
# smallest measurable time.
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / max(float(sys.argv[2]), 0.01):.2f}')" "$1" "$2"; }

# The median of the numbers given.
median() { python3 -c "import statistics, sys; print(f'{statistics.median(float(x) for x in sys.argv[1:]):g}')" "$@"; }
