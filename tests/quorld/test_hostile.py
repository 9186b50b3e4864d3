"""Hostile and broken clients: nothing leaves the work area, faults end only their connection."""

import ctypes
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import uuid
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from quorld_peer import (Daemon, Peer, chunks, make_archive, read_archive,  # noqa: E402
                         OP_END_JOB, OP_EXECUTE, OP_INPUT_TRANSFER, OP_OUTPUT_TRANSFER, OP_POLL,
                         OP_REPLACE_ENVIRONMENT, OP_START_JOB, OP_STEP_START, OP_TUNNEL)


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def wait_until(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class Hostile(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="quorld-hostile.")
        self.work = os.path.join(self.base, "work")
        os.mkdir(self.work)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def daemon(self, *args, **kwargs):
        return Daemon("--work-dir", self.work, *args, **kwargs)

    def connect(self, daemon):
        peer = Peer(daemon.port)
        self.assertEqual(peer.greet(), b"accept")
        peer.handshake()
        return peer

    def assert_nothing_outside(self):
        self.assertEqual(sorted(os.listdir(self.base)), ["work"])

    def test_archive_entries_that_leave_the_work_area(self):
        tag = uuid.uuid4().hex
        cases = [
            ("dot-dot", [("../escape-%s.txt" % tag, b"x")], "/" + "escape-%s.txt" % tag),
            ("deep dot-dot", [("a", None), ("a/../../escape2-%s.txt" % tag, b"x")], None),
            ("through a link", [("lnk", ("symlink", self.base)), ("lnk/evil-%s.txt" % tag, b"x")], None),
            ("link to root", [("root", ("symlink", "/")), ("root/tmp/evil-%s.txt" % tag, b"x")],
             "/tmp/evil-%s.txt" % tag),
            ("hard link out", [("hl", ("hardlink", "../../../etc/hostname"))], None),
        ]
        with self.daemon() as daemon:
            with self.connect(daemon) as peer:
                for job, (name, entries, outside) in enumerate(cases, start=1):
                    with self.subTest(name):
                        self.assertEqual(peer.start_job(job), (0, b""))
                        statuses = [peer.input_transfer(job, chunk) for chunk in chunks(make_archive(entries))]
                        status, rest = statuses[-1]
                        self.assertEqual(status, 5)
                        code = struct.unpack_from("<I", rest)[0]
                        self.assertIn(code, (1, 40))  # EPERM, ELOOP
                        self.assertNotIn(b"\0", rest[4:])
                        self.assertGreater(len(rest), 4)
                        self.assert_nothing_outside()
                        if outside:
                            self.assertFalse(os.path.exists(outside))
                        # The job cannot go on with its input; the connection serves on.
                        self.assertEqual(peer.input_transfer(job, b"more")[0], 5)
                        self.assertEqual(peer.end_job(job), (0, b""))
            _, err = daemon.stop()
            self.assertIn("input archive refused", err)
        self.assertEqual(os.listdir(self.work), [])

    def test_absolute_entries_land_inside(self):
        tag = uuid.uuid4().hex
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(1), (0, b""))
            for chunk in chunks(make_archive([("/abs-%s.txt" % tag, b"in")])):
                self.assertEqual(peer.input_transfer(1, chunk), (0, b""))
            self.assertFalse(os.path.exists("/abs-%s.txt" % tag))
            self.assertEqual(peer.step_start(1), (0, b""))
            _, out, _, _ = self.run_in(peer, ["cat", "abs-%s.txt" % tag])
            self.assertEqual(out, b"in")

    def run_in(self, peer, argv, directory=""):
        self.assertEqual(peer.execute(1, argv, directory), (0, b""))
        return peer.run_until_exit(1)

    def test_working_directories_and_outputs_stay_inside(self):
        inputs = [("sub", None), ("lnk", ("symlink", self.base)), ("file.txt", b"F"),
                  ("sub/ok.txt", b"ok")]
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(1), (0, b""))
            for chunk in chunks(make_archive(inputs)):
                self.assertEqual(peer.input_transfer(1, chunk), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            directories = [("..", 1), ("/", 1), (self.base, 1), ("sub/../..", 1), ("lnk", 40),
                           ("file.txt", 20)]
            for directory, code in directories:
                with self.subTest(directory=directory):
                    status, rest = peer.execute(1, ["touch", "marker"], directory)
                    self.assertEqual(status, 6)
                    self.assertEqual(struct.unpack_from("<I", rest)[0], code)
            self.assert_nothing_outside()
            self.assertFalse(os.path.exists(os.path.join(self.base, "marker")))
            outputs = [(["../work"], 7, b"../work"), (["/etc/passwd"], 7, b"/etc/passwd"),
                       (["lnk/x"], 7, b"lnk/x"), (["sub/../../x"], 7, b"sub/../../x"),
                       (["nothere/x"], 6, b"nothere/x")]
            for names, status, text in outputs:
                with self.subTest(names=names):
                    self.assertEqual(peer.add_output(1, names), (status, text))
            self.assertEqual(peer.reset_output(1), (0, b""))
            self.assertEqual(peer.add_output(1, ["lnk", "sub", "sub/ok.txt"]), (0, b""))
            entries, _ = read_archive(peer.output_archive(1)[0])
            self.assertEqual(entries, {"lnk": ("symlink", self.base), "sub": None, "sub/ok.txt": b"ok"})

    def test_unknown_jobs_and_corrupt_requests(self):
        cases = [
            ("step start, unknown job", bytes([OP_STEP_START, 9]), 1),
            ("execute, unknown job", bytes([OP_EXECUTE, 9, 0]) + b"\0true\0", 1),
            ("input, unknown job", bytes([OP_INPUT_TRANSFER, 9]) + b"data", 1),
            ("output transfer, unknown job", bytes([OP_OUTPUT_TRANSFER, 9]), 2),
            ("end, unknown job", bytes([OP_END_JOB, 9]), 1),
            ("start, too long", bytes([OP_START_JOB, 9, 25, 0]), 7),
            ("start, ID 0", bytes([OP_START_JOB, 0, 25]), 7),
            ("start, ID 255", bytes([OP_START_JOB, 255, 25]), 7),
            ("start, job 1 again", bytes([OP_START_JOB, 1, 25]), 2),
            ("replace, no terminator", bytes([OP_REPLACE_ENVIRONMENT, 1]) + b"NAME\0value", 3),
            ("replace, empty name", bytes([OP_REPLACE_ENVIRONMENT, 1]) + b"\0value\0", 3),
            ("replace, name with =", bytes([OP_REPLACE_ENVIRONMENT, 1]) + b"A=B\0value\0", 3),
            ("execute, bad mode", bytes([OP_EXECUTE, 1, 5]) + b"\0true\0", 3),
            ("execute, no executable", bytes([OP_EXECUTE, 1, 0]) + b"\0", 3),
            ("execute, zero flag count", bytes([OP_EXECUTE, 1, 1, 0]) + b"\0true\0", 3),
            ("execute, no job ID", bytes([OP_EXECUTE]), 3),
            ("end, extra byte", bytes([OP_END_JOB, 1, 0]), 2),
            ("step start, extra byte", bytes([OP_STEP_START, 1, 0]), 5),
            ("input, not gzip", bytes([OP_INPUT_TRANSFER, 2]) + b"\xff" * 65525, 5),
            ("input, after the step", bytes([OP_INPUT_TRANSFER, 1]) + b"x", 2),
        ]
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            self.assertEqual(peer.start_job(2), (0, b""))
            for name, payload, status in cases:
                with self.subTest(name):
                    self.assertEqual(peer.status_request(payload)[0], status)
            self.assertEqual(peer.end_job(1), (0, b""))
            _, err = daemon.stop()
            self.assertIn("unknown job 9", err)

    def test_a_client_that_disconnects_mid_job(self):
        with self.daemon() as daemon:
            peer = self.connect(daemon)
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            self.assertEqual(peer.execute(1, ["sh", "-c", "echo $$; sleep 30 & sleep 30; wait"]), (0, b""))
            out = b""
            deadline = time.monotonic() + 60
            while b"\n" not in out and time.monotonic() < deadline:
                out += b"".join(i[3] for i in peer.poll() if i[0] == "stdout")
            pid = int(out)
            self.assertTrue(wait_until(lambda: len(group_members(pid)) >= 3))
            self.assertEqual(len(os.listdir(self.work)), 1)
            peer.close()
            self.assertTrue(wait_until(lambda: not group_members(pid)))
            self.assertTrue(wait_until(lambda: os.listdir(self.work) == []))
            self.assertFalse(os.path.exists("/proc/%d" % pid))
            # Still serving.
            with self.connect(daemon) as other:
                self.assertEqual(other.start_job(1), (0, b""))

    def test_stop_ends_processes_and_removes_work_areas(self):
        tmp = os.path.join(self.base, "tmp")
        os.mkdir(tmp)
        daemon = Daemon(env={"TMPDIR": tmp})
        try:
            peer = self.connect(daemon)
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            self.assertEqual(peer.execute(1, ["sh", "-c", "echo $$; exec sleep 30"]), (0, b""))
            out = b""
            while b"\n" not in out:
                out += b"".join(i[3] for i in peer.poll() if i[0] == "stdout")
            pid = int(out)
            self.assertEqual(len(os.listdir(tmp)), 1)
            status, _ = daemon.stop(signal.SIGTERM)
            self.assertEqual(status, 0)
            self.assertEqual(os.listdir(tmp), [])
            self.assertFalse(os.path.exists("/proc/%d" % pid))
            peer.close()
        finally:
            daemon.stop()


class ScriptedAgent:
    """A listener in the place of an agent: it reads the greeting, sends what `answer` makes of
    the greeting's key, and hangs up. `hung_up` is set once it has."""

    def __init__(self, answer):
        self.answer = answer
        self.hung_up = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(30)
            greeting = b""
            while len(greeting) < 30:
                chunk = connection.recv(30 - len(greeting))
                if not chunk:
                    break
                greeting += chunk
            key = struct.unpack_from("<I", greeting)[0] if len(greeting) >= 4 else 0
            connection.sendall(self.answer(key))
        self.hung_up.set()

    def close(self):
        self.listener.close()
        self.thread.join(30)


class HostileAgents(unittest.TestCase):
    def test_an_agent_that_hangs_up_fails_only_its_tunnel(self):
        frame = Peer.frame
        cases = [
            ("nothing", lambda key: b""),
            ("a few bytes", lambda key: b"abc"),
            ("a cut frame", lambda key: frame(key, 0, b"accept")[:10]),
            ("an ssh banner", lambda key: b"SSH-2.0-OpenSSH_9.6\r\n"),
            ("a web server's error", lambda key: b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
            ("an answer under another key", lambda key: frame(key ^ 1, 0, b"accept")),
        ]
        for name, answer in cases:
            with self.subTest(name):
                agent = ScriptedAgent(answer)
                try:
                    with Daemon("--agent", "hostile=127.0.0.1:%d" % agent.port) as server, \
                            Peer(server.port, timeout=30) as waiting:
                        self.assertEqual(waiting.greet(), b"accept")
                        waiting.send_raw(Peer.frame(waiting.key, 1, bytes([OP_TUNNEL]) + b"qni://hostile\0"))
                        self.assertTrue(agent.hung_up.wait(30))
                        # Everyone else is still served.
                        with Peer(server.port, timeout=30) as other:
                            self.assertEqual(other.greet(), b"accept")
                            self.assertEqual(other.request(bytes([OP_POLL])), bytes([12]))
                        key, sequence, payload = waiting.recv_frame()
                        self.assertEqual((key, sequence), (waiting.key, 1))
                        self.assertEqual(struct.unpack_from("<I", payload)[0], 4)
                        self.assertGreater(len(payload), 8)
                        self.assertIn(b"hostile", payload[8:])
                        # The tunnel failed, not the connection.
                        self.assertEqual(waiting.request(bytes([OP_POLL])), bytes([12]))
                finally:
                    agent.close()


def read_until(stream, end, timeout):
    """What `stream` (a pipe) brings until `end` appears or `timeout` seconds pass."""
    data = b""
    deadline = time.monotonic() + timeout
    while end not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        data += chunk
    return data


def socket_count(pid):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Exhaustion(unittest.TestCase):
    """Peers that hold what they can of quorld end only their own connections."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="quorld-exhaustion.")
        self.work = os.path.join(self.base, "work")
        os.mkdir(self.work)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_silent_sockets_over_the_limit_leave_room_for_a_client(self):
        with Daemon("--max-connections", "4") as daemon:
            silent = [socket.create_connection(("127.0.0.1", daemon.port)) for _ in range(12)]
            try:
                # The client is queued behind every silent socket, and still served.
                with Peer(daemon.port, timeout=60) as peer:
                    self.assertEqual(peer.greet(), b"accept")
                    self.assertEqual(peer.request(bytes([OP_POLL])), bytes([12]))
                    # The listener, the client, and at most four sockets waiting to greet.
                    self.assertLessEqual(socket_count(daemon.process.pid), 1 + 2 + 4 * 2)
                for sock in silent:
                    sock.settimeout(60)
                    self.assertEqual(sock.recv(1), b"")
            finally:
                for sock in silent:
                    sock.close()
            _, err = daemon.stop()
            self.assertIn("no greeting", err)

    def test_a_peer_queued_while_descriptors_ran_out_is_served_when_one_frees(self):
        # Each client takes two descriptors: of two limits, one leaves none free once the
        # clients have taken what they can.
        for limit in (40, 41):
            if self.queued_peer_is_served(limit):
                return
        self.fail("clients never took every descriptor")

    def queued_peer_is_served(self, limit):
        """False when the clients left a descriptor free under `limit`."""
        with Daemon("--work-dir", self.work, prefix=["prlimit", "--nofile=%d:%d" % (limit, limit), "--"]) as daemon:
            pid = daemon.process.pid
            peers = []
            try:
                while limit - descriptor_count(pid) >= 2:
                    peers.append(Peer(daemon.port))
                    self.assertEqual(peers[-1].greet(), b"accept")
                if descriptor_count(pid) != limit:
                    return False
                with Peer(daemon.port, timeout=60) as queued:
                    queued.send_raw(Peer.frame(queued.key, 0, b"Quorlinvane Direct 1.0"))
                    self.assertIn(b"cannot accept a connection: Too many open files",
                                  read_until(daemon.process.stderr, b"\n", 60))
                    peers.pop().close()
                    key, sequence, payload = queued.recv_frame()
                    self.assertEqual(payload, b"accept")
                return True
            finally:
                for peer in peers:
                    peer.close()

    def test_an_idle_client_is_dropped_but_not_one_whose_process_runs(self):
        with Daemon("--work-dir", self.work, "--idle-limit", "1") as daemon:
            with Peer(daemon.port, timeout=60) as busy, Peer(daemon.port, timeout=60) as idle:
                self.assertEqual(busy.greet(), b"accept")
                self.assertEqual(busy.start_job(1), (0, b""))
                self.assertEqual(busy.step_start(1), (0, b""))
                self.assertEqual(busy.execute(1, ["sleep", "60"]), (0, b""))
                self.assertEqual(idle.greet(), b"accept")
                self.assertEqual(idle.start_job(1), (0, b""))
                self.assertEqual(len(os.listdir(self.work)), 2)
                # Both have been silent since; only the one without a process goes.
                self.assertTrue(idle.closed_by_peer(timeout=60))
                self.assertTrue(wait_until(lambda: len(os.listdir(self.work)) == 1, 30))
                self.assertEqual(busy.end_job(1), (0, b""))
                self.assertEqual(os.listdir(self.work), [])
            _, err = daemon.stop()
            self.assertIn("the client is taken as gone", err)

    def test_pax_path_records_cost_a_bounded_amount_of_memory(self):
        def peak_kib(pid):
            with open("/proc/%d/status" % pid) as f:
                return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

        def held_archive(path_length):
            # A pax header whose path record is complete, and nothing after it: the parsed
            # record stays in the job while the client keeps the rest back.
            header = tarfile.TarInfo._create_pax_generic_header(
                {"path": ("a/" * path_length)[:path_length]}, tarfile.XHDTYPE, "utf-8")
            packer = zlib.compressobj(wbits=31)
            return packer.compress(header) + packer.flush(zlib.Z_SYNC_FLUSH)

        cases = [
            # (name, path length, jobs, status of the last chunk)
            ("paths of a real tree", 3000, 20, 0),
            ("a record beyond the budget", 1 << 20, 40, 5),
            ("a record of 16 MiB", 16 << 20, 4, 5),
        ]
        with Daemon("--work-dir", self.work) as daemon, Peer(daemon.port, timeout=60) as peer:
            self.assertEqual(peer.greet(), b"accept")
            before = peak_kib(daemon.process.pid)
            job = 0
            for name, length, jobs, status in cases:
                with self.subTest(name):
                    data = held_archive(length)
                    for _ in range(jobs):
                        job += 1
                        self.assertEqual(peer.start_job(job), (0, b""))
                        answers = [peer.input_transfer(job, chunk)[0] for chunk in chunks(data)]
                        self.assertEqual(answers[-1], status)
            # Every job is still open.
            self.assertLess(peak_kib(daemon.process.pid) - before, 32 * 1024)


CLONE_NEWNET = 0x40000000


class NetworkNamespace:
    """Makes sockets in the network namespace of process `pid` while the object is entered."""

    def __init__(self, pid):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.target = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
        self.own = os.open("/proc/self/ns/net", os.O_RDONLY)

    def enter(self, fd):
        if self.libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")

    def __enter__(self):
        self.enter(self.target)
        return self

    def __exit__(self, *exc):
        self.enter(self.own)
        os.close(self.target)
        os.close(self.own)


class SilentCut(unittest.TestCase):
    def test_a_client_cut_off_silently_loses_its_processes_and_work_areas(self):
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no network namespaces here")
        base = tempfile.mkdtemp(prefix="quorld-cut.")
        work = os.path.join(base, "work")
        os.mkdir(work)
        # quorld in a network namespace of its own, where taking loopback down cuts every
        # connection without a word to either side.
        prefix = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
        try:
            with Daemon("--work-dir", work, prefix=prefix, env={"QUORLD_TEST_PROBE_SECONDS": "1"}) as daemon:
                with NetworkNamespace(daemon.process.pid):
                    peer = Peer(daemon.port, timeout=60)
                with peer:
                    self.assertEqual(peer.greet(), b"accept")
                    self.assertEqual(peer.start_job(1), (0, b""))
                    self.assertEqual(peer.step_start(1), (0, b""))
                    self.assertEqual(peer.execute(1, ["sh", "-c", "echo $$; exec sleep 60"]), (0, b""))
                    out = b""
                    while b"\n" not in out:
                        out += b"".join(i[3] for i in peer.poll() if i[0] == "stdout")
                    pid = int(out)
                    subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % daemon.process.pid,
                                    "ip", "link", "set", "lo", "down"], check=True)
                    self.assertTrue(wait_until(lambda: os.listdir(work) == [], 60))
                    self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pid), 30))
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
