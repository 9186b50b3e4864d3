#!/usr/bin/env python3
"""quorld benchmarks, driven over loopback by the protocol test client.

1. Throughput: 1 000 trivial jobs (start, step, execute `true`, poll to the exit, end) through
   quorld with two slots, against `make -j2` running the same 1 000 commands locally.
2. Completion latency: a command that sleeps 2 s, from its exit to the poll answer that reports
   it, with the client's poll back-off, with and without the held poll.
3. The price of the hold: polls per second and quorld's processor time while a command runs,
   for several hold bounds.

Run with QUORLD=path/to/quorld (scripts/bench.sh sets it).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from quorld_peer import Daemon, Peer  # noqa: E402

# The client's back-off after idle polls, in seconds.
BACKOFF = [0, 0.001, 0.01, 0.1, 1, 2, 3, 5, 10]


def is_idle(items):
    return ("idle",) in items


def run_job(peer, job, argv):
    assert peer.start_job(job) == (0, b"")
    assert peer.step_start(job) == (0, b"")
    assert peer.execute(job, argv) == (0, b"")
    step = 0
    ended = set()
    done = False
    while not (done and len(ended) == 2):
        items = peer.poll()
        for item in items:
            if item[0] in ("exit", "signal", "start_failed"):
                done = True
            if item[0] in ("stdout_end", "stderr_end"):
                ended.add(item[0])
        if is_idle(items):
            step = min(step + 1, len(BACKOFF) - 1)
            time.sleep(BACKOFF[step])
        else:
            step = 0
    assert peer.end_job(job) == (0, b"")


def quorld_jobs(count, connections, hold):
    with Daemon("--slots", "2", "--hold", str(hold)) as daemon:
        peers = []
        for _ in range(connections):
            peer = Peer(daemon.port)
            assert peer.greet() == b"accept"
            peer.handshake()
            peers.append(peer)
        share = [count // connections + (1 if i < count % connections else 0) for i in range(connections)]

        def work(peer, jobs):
            for n in range(jobs):
                run_job(peer, 1 + n % 254, ["true"])

        threads = [threading.Thread(target=work, args=(p, n)) for p, n in zip(peers, share)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        for p in peers:
            p.close()
    return elapsed


def make_jobs(count):
    directory = tempfile.mkdtemp(prefix="quorld-bench.")
    try:
        with open(os.path.join(directory, "Makefile"), "w") as f:
            names = " ".join("j%d" % i for i in range(count))
            f.write(".PHONY: all %s\nall: %s\n" % (names, names))
            for i in range(count):
                f.write("j%d:\n\t@true\n" % i)
        started = time.monotonic()
        subprocess.run(["make", "-s", "-j2", "-C", directory], check=True)
        return time.monotonic() - started
    finally:
        shutil.rmtree(directory)


def completion_latency(hold):
    with Daemon("--hold", str(hold)) as daemon:
        peer = Peer(daemon.port)
        peer.greet()
        peer.handshake()
        assert peer.start_job(1) == (0, b"")
        assert peer.step_start(1) == (0, b"")
        # The command's last act prints the wall clock; `date` ends within a millisecond.
        assert peer.execute(1, ["sh", "-c", "sleep 2; exec date +%s.%N"]) == (0, b"")
        step = 0
        out = b""
        polls = 0
        while True:
            items = peer.poll()
            polls += 1
            received = time.time()
            out += b"".join(i[3] for i in items if i[0] in ("stdout", "stdout_end"))
            if any(i[0] == "exit" for i in items):
                break
            if is_idle(items):
                step = min(step + 1, len(BACKOFF) - 1)
                time.sleep(BACKOFF[step])
            else:
                step = 0
        peer.close()
    return received - float(out), polls


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hold_price(hold, seconds=2.0):
    with Daemon("--hold", str(hold)) as daemon:
        peer = Peer(daemon.port)
        peer.greet()
        peer.handshake()
        assert peer.start_job(1) == (0, b"")
        assert peer.step_start(1) == (0, b"")
        assert peer.execute(1, ["sleep", str(seconds)]) == (0, b"")
        before = cpu_seconds(daemon.process.pid)
        polls = 0
        started = time.monotonic()
        while True:
            items = peer.poll()
            polls += 1
            if any(i[0] == "exit" for i in items):
                break
        elapsed = time.monotonic() - started
        used = cpu_seconds(daemon.process.pid) - before
        peer.close()
    return polls / elapsed, used / elapsed


def main():
    count = int(os.environ.get("QUORLD_BENCH_JOBS", "1000"))
    if shutil.which("make") is None:
        subprocess.run(["apt-get", "install", "-y", "-qq", "make"], check=True)
    theirs = make_jobs(count)
    print("make -j2, %d trivial commands: %.2f s (%.0f commands/s)" % (count, theirs, count / theirs))
    for connections in (1, 2):
        for hold in (100, 0):
            ours = quorld_jobs(count, connections, hold)
            print("quorld --slots 2 --hold %d, %d trivial jobs on %d connection(s): %.2f s (%.0f jobs/s), "
                  "ratio quorld / make: %.2f" % (hold, count, connections, ours, count / ours, ours / theirs))
    for hold in (100, 0):
        latency, polls = completion_latency(hold)
        print("completion latency of a 2 s command, --hold %d: %.3f s after its exit (%d polls)"
              % (hold, latency, polls))
    for hold in (10, 50, 100, 250, 1000):
        rate, cpu = hold_price(hold)
        print("while a command runs, --hold %d: %.1f polls/s, quorld uses %.3f%% of a processor"
              % (hold, rate, 100 * cpu))


if __name__ == "__main__":
    main()
