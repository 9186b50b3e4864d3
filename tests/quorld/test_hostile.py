"""Hostile and broken clients: nothing leaves the work area, faults end only their connection."""

import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
import uuid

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


def wait_until(predicate, timeout=5.0):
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
            deadline = time.monotonic() + 5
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


if __name__ == "__main__":
    unittest.main()
