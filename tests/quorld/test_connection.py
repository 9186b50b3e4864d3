"""quorld's command line, greeting, handshake, tunnels and framing faults, over loopback."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from quorld_peer import Daemon, Peer, quorld_binary, OP_CLOSE, OP_POLL  # noqa: E402


def local_address():
    """A non-loopback address of this machine, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(("192.0.2.1", 9))
            address = probe.getsockname()[0]
        return None if address.startswith("127.") else address
    except OSError:
        return None


class CommandLine(unittest.TestCase):
    def run_quorld(self, *args):
        return subprocess.run([quorld_binary()] + list(args), capture_output=True, text=True, timeout=10)

    def test_help_version_and_errors(self):
        cases = [
            (["--help"], 0, "Usage: quorld [options]", "stdout"),
            (["--version"], 0, "quorld 0.1.0\n", "stdout"),
            (["--bogus"], 1, "quorld: unknown argument --bogus", "stderr"),
            (["--slots", "0"], 1, "invalid count", "stderr"),
            (["--listen", "nowhere"], 1, "invalid address", "stderr"),
            (["--allow", "10.0.0.0/33"], 1, "invalid network", "stderr"),
            (["--agent", "a7"], 1, "invalid agent", "stderr"),
            (["--devenv", "x=/nonexistent/file"], 1, "cannot read development environment x", "stderr"),
            (["--slots"], 1, "option --slots needs a value", "stderr"),
        ]
        for args, status, text, where in cases:
            with self.subTest(args=args):
                result = self.run_quorld(*args)
                self.assertEqual(result.returncode, status)
                self.assertIn(text, getattr(result, where))

    def test_verbose_lines(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        gone_port = closed.getsockname()[1]
        closed.close()
        with Daemon() as agent:
            daemon = Daemon("--verbose", "--slots", "1", "--agent", "build7=127.0.0.1:%d" % agent.port,
                            "--agent", "gone=127.0.0.1:%d" % gone_port)
            with Peer(daemon.port) as peer:
                peer.greet()
                self.assertEqual(peer.start_job(7), (0, b""))
                self.assertEqual(peer.end_job(7), (0, b""))
                self.assertEqual(peer.tunnel("qn://elsewhere/")[0], 1)
                self.assertEqual(peer.tunnel("qni://gone")[0], 4)
                peer.request(bytes([OP_CLOSE]))
            with Peer(daemon.port) as peer:
                peer.greet()
                self.assertEqual(peer.tunnel("qni://build7")[0], 0)
            status, err = daemon.stop()
        self.assertEqual(status, 0)
        lines = err.decode().splitlines() if isinstance(err, bytes) else err.splitlines()
        for text in ("work areas in ", ": opened", "job 7: started in ", "job 7: ended", "closed by the client"):
            self.assertTrue(any(text in line for line in lines), text)
        self.assertTrue(any(line.endswith(", 1 slot") for line in lines), lines)
        # Every line about a tunnel names its connection, like the other connection lines.
        tunnel_lines = [line for line in lines if "tunnel to" in line]
        self.assertEqual(len(tunnel_lines), 3, lines)
        for line, number in zip(tunnel_lines, ("1", "1", "2")):
            self.assertRegex(line, "^quorld: connection %s from 127.0.0.1:[0-9]+: tunnel to " % number)



class StartAndStop(unittest.TestCase):
    """What quorld leaves in its work directory when it starts and when it stops."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="quorld-start.")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_every_stop_signal_removes_the_private_work_directory(self):
        tmp = os.path.join(self.base, "tmp")
        os.mkdir(tmp)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                    signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGPWR):
            with self.subTest(sig=sig):
                daemon = Daemon(env={"TMPDIR": tmp})
                with Peer(daemon.port) as peer:
                    self.assertEqual(peer.greet(), b"accept")
                    self.assertEqual(peer.start_job(1), (0, b""))
                    self.assertEqual(len(os.listdir(tmp)), 1)
                status, err = daemon.stop(sig)
                self.assertEqual(status, 0, err)
                self.assertEqual(os.listdir(tmp), [])
        # A start that fails removes it too.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            result = subprocess.run([quorld_binary(), "--listen", "127.0.0.1:%d" % taken.getsockname()[1]],
                                    capture_output=True, text=True, timeout=30, env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot listen", result.stderr)
        self.assertEqual(os.listdir(tmp), [])

    def test_areas_an_earlier_quorld_left_are_removed_at_start(self):
        stale = "job-4-2-AbCdEf"

        def prepare(work):
            os.makedirs(os.path.join(work, stale, "deep", "er"))
            with open(os.path.join(work, "notes.txt"), "w") as f:
                f.write("the operator's")

        cases = [
            # (name, extra arguments, another quorld holds the directory, the stale area stays)
            ("a stale area", [], False, False),
            ("--keep-work", ["--keep-work"], False, True),
            ("the directory of a running quorld", [], True, True),
        ]
        for name, extra, held, stays in cases:
            with self.subTest(name):
                work = os.path.join(self.base, "work")
                shutil.rmtree(work, ignore_errors=True)
                os.mkdir(work)
                holder = Daemon("--work-dir", work) if held else None
                try:
                    prepare(work)
                    with Daemon("--work-dir", work, *extra) as daemon:
                        # quorld listens once it has cleared its directory.
                        self.assertEqual(os.path.isdir(os.path.join(work, stale)), stays)
                        self.assertTrue(os.path.isfile(os.path.join(work, "notes.txt")))
                        with Peer(daemon.port) as peer:
                            self.assertEqual(peer.greet(), b"accept")
                            self.assertEqual(peer.start_job(1), (0, b""))
                    _, err = daemon.stop()
                    self.assertEqual("in use by another quorld" in err, held, err)
                finally:
                    if holder is not None:
                        holder.stop()


class Greeting(unittest.TestCase):
    def test_accept_and_handshake_narrow(self):
        with Daemon() as daemon, Peer(daemon.port) as peer:
            self.assertEqual(peer.greet(), b"accept")
            shake = peer.handshake()
            self.assertEqual(shake["encoding"][0], b"UTF-8")
            self.assertEqual(shake["encoding"][1], os.uname().sysname.encode())
            self.assertTrue(all(shake["encoding"]))
            self.assertEqual(shake["encoding"][4], b"quorld 0.1.0")
            self.assertEqual(shake["separators"], b"/\0")
            # Loopback only: secure connections only.
            self.assertEqual(shake["capabilities"], b"\0\0\x01")
            self.assertEqual(shake["version"], (0, 1, 0, 0))

    def test_handshake_wide(self):
        with Daemon("--wide") as daemon, Peer(daemon.port) as peer:
            self.assertEqual(peer.greet(), b"accept")
            shake = peer.handshake()
            self.assertEqual(shake["encoding"][0], b"UTF-16LE")
            self.assertTrue(peer.wide)
            self.assertEqual(shake["separators"], "\\".encode("utf-16-le") + b"\0\0" + "/".encode("utf-16-le") + b"\0\0")

    def test_insecure_listener_clears_the_secure_bit(self):
        with Daemon(listen="0.0.0.0:0") as daemon, Peer(daemon.port) as peer:
            self.assertEqual(peer.greet(), b"accept")
            self.assertEqual(peer.handshake()["capabilities"], b"\0\0\x00")

    def test_recalculate_over_the_connection_limit(self):
        with Daemon("--max-connections", "1") as daemon:
            first = Peer(daemon.port)
            self.assertEqual(first.greet(), b"accept")
            with Peer(daemon.port) as second:
                self.assertEqual(second.greet(), b"recalculate")
                self.assertEqual(second.greet(key=12345), b"recalculate")
                first.close()
                # As a client does, greet again until the place quorld frees is taken.
                deadline = time.monotonic() + 60
                answer = second.greet(key=777)
                while answer == b"recalculate" and time.monotonic() < deadline:
                    answer = second.greet(key=777)
                self.assertEqual(answer, b"accept")
                self.assertEqual(second.handshake()["encoding"][0], b"UTF-8")

    def test_reject_outside_allow(self):
        address = local_address()
        if address is None:
            self.skipTest("no address besides loopback")
        with Daemon(listen=address + ":0") as daemon:
            with Peer(daemon.port, host=address) as peer:
                answer = peer.greet()
                self.assertEqual(answer, b"reject\nThe address %s is not allowed to use this build server"
                                 % address.encode())
                self.assertTrue(peer.closed_by_peer())
            status, err = daemon.stop()
            self.assertIn("rejected", err)
        with Daemon("--allow", address + "/24", listen=address + ":0") as daemon:
            with Peer(daemon.port, host=address) as peer:
                self.assertEqual(peer.greet(), b"accept")

    def test_close_is_answered_then_the_connection_ends(self):
        with Daemon() as daemon, Peer(daemon.port) as peer:
            peer.greet()
            self.assertEqual(peer.request(bytes([OP_CLOSE])), b"\0\0\0\0")
            self.assertTrue(peer.closed_by_peer())

    def test_idle_poll_without_processes_is_answered_at_once(self):
        # Held for a minute, the poll would outlast the peer's time limit.
        with Daemon("--hold", "60000") as daemon, Peer(daemon.port) as peer:
            peer.greet()
            self.assertEqual(peer.request(bytes([OP_POLL])), bytes([12]))


class Tunnel(unittest.TestCase):
    def test_tunnel_to_an_agent(self):
        with Daemon("--wide") as agent:
            with Daemon("--agent", "build7=127.0.0.1:%d" % agent.port) as server, Peer(server.port) as peer:
                self.assertEqual(peer.greet(), b"accept")
                status, rest = peer.tunnel("qni://build7/")
                self.assertEqual(status, 0)
                count = struct.unpack_from("<I", rest)[0]
                self.assertEqual(len(rest), 4 + count)
                family, port = struct.unpack_from("<HH", rest, 4)
                self.assertEqual(family, socket.AF_INET)
                self.assertEqual(socket.ntohs(port), agent.port)
                # The agent answers from now on: it speaks UTF-16LE, the server does not.
                self.assertEqual(peer.handshake()["encoding"][0], b"UTF-16LE")
                self.assertEqual(peer.request(bytes([OP_POLL])), bytes([12]))
                self.assertEqual(peer.start_job(3), (0, b""))

    def test_two_tunnels_reach_an_agent_behind_an_agent(self):
        with Daemon("--wide") as inner, Daemon("--agent", "inner=127.0.0.1:%d" % inner.port) as middle, \
                Daemon("--agent", "middle=127.0.0.1:%d" % middle.port) as server, Peer(server.port) as peer:
            self.assertEqual(peer.greet(), b"accept")
            self.assertEqual(peer.tunnel("qni://middle")[0], 0)
            self.assertEqual(peer.tunnel("qni://inner/")[0], 0)
            self.assertEqual(peer.handshake()["encoding"][0], b"UTF-16LE")
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            self.assertEqual(peer.execute(1, ["echo", "deep"]), (0, b""))
            self.assertEqual(peer.run_until_exit(1)[1], b"deep\n")

    def test_a_slow_name_lookup_holds_up_no_other_connection(self):
        # quorld alone sees a name server that never answers: its own mount namespace holds a
        # resolv.conf that names a loopback address where nothing replies.
        with tempfile.TemporaryDirectory() as directory, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            try:
                silent.bind(("127.83.83.83", 53))
            except OSError as error:
                self.skipTest("cannot take port 53 on loopback: %s" % error)
            resolv = os.path.join(directory, "resolv.conf")
            with open(resolv, "w") as f:
                f.write("nameserver 127.83.83.83\noptions timeout:30 attempts:1\n")
            prefix = ["unshare", "--mount", "--", "sh", "-c",
                      'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv]
            probe = subprocess.run(prefix + ["true"], capture_output=True, text=True)
            if probe.returncode != 0:
                self.skipTest("no mount namespace here: " + probe.stderr.strip())
            with Daemon("--agent", "slow=slow-agent.example:5017", prefix=prefix) as server:
                answers = {}

                def open_tunnel():
                    with Peer(server.port, timeout=30) as waiting:
                        waiting.greet()
                        answers["tunnel"] = waiting.tunnel("qni://slow")

                opener = threading.Thread(target=open_tunnel)
                opener.start()
                # The look-up is under way once its question reaches the silent name server.
                silent.settimeout(30)
                questions = [silent.recvfrom(512)]
                with Peer(server.port, timeout=30) as peer:
                    self.assertEqual(peer.greet(), b"accept")
                    self.assertEqual(peer.request(bytes([OP_POLL])), bytes([12]))
                self.assertNotIn("tunnel", answers)
                # Now the name server answers that there is no such name.
                silent.settimeout(0.5)
                while True:
                    for question, sender in questions:
                        silent.sendto(question[:2] + b"\x81\x83" + question[4:6] + b"\0" * 6 + question[12:], sender)
                    try:
                        questions = [silent.recvfrom(512)]
                    except socket.timeout:
                        if not opener.is_alive() or "tunnel" in answers:
                            break
                        questions = []
                opener.join(30)
                status, rest = answers["tunnel"]
                self.assertEqual(status, 4)
                self.assertEqual(rest[4:], b"Cannot reach the agent slow")

    def test_tunnel_failures(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        free_port = closed.getsockname()[1]
        closed.close()
        with Daemon("--agent", "gone=127.0.0.1:%d" % free_port) as server:
            cases = [
                ("qn://elsewhere/", 1, None),
                ("qni://", 1, None),
                ("qni://gone", 4, 111),
            ]
            for url, status, error in cases:
                with self.subTest(url=url), Peer(server.port) as peer:
                    peer.greet()
                    got, rest = peer.tunnel(url)
                    self.assertEqual(got, status)
                    if status == 1:
                        self.assertEqual(rest, b"")
                    else:
                        self.assertEqual(struct.unpack_from("<I", rest)[0], error)
                        self.assertIn(b"gone", rest[4:])
                        self.assertNotIn(b"\0", rest[4:])
                    # The connection still serves requests.
                    self.assertEqual(peer.request(bytes([OP_POLL])), bytes([12]))


class Faults(unittest.TestCase):
    def assert_closed_and_still_serving(self, daemon, send, greet=True):
        with Peer(daemon.port) as peer:
            if greet:
                self.assertEqual(peer.greet(), b"accept")
            send(peer)
            self.assertTrue(peer.closed_by_peer())
        with Peer(daemon.port) as other:
            self.assertEqual(other.greet(), b"accept")

    def test_malformed_input_closes_only_that_connection(self):
        cases = [
            ("short length", lambda p: p.send_raw(struct.pack("<IHH", p.key, 1, 4)), True),
            ("wrong key", lambda p: p.send_raw(Peer.frame(p.key ^ 1, 1, bytes([OP_POLL]))), True),
            ("unknown opcode", lambda p: p.send_raw(Peer.frame(p.key, 1, bytes([99]))), True),
            ("no greeting", lambda p: p.send_raw(Peer.frame(p.key, 1, bytes([OP_POLL]))), False),
            ("header only first", lambda p: p.send_raw(Peer.frame(p.key, 0, b"")), False),
            ("garbage", lambda p: p.send_raw(b"\xff" * 64), False),
        ]
        with Daemon() as daemon:
            for name, send, greet in cases:
                with self.subTest(name):
                    self.assert_closed_and_still_serving(daemon, send, greet)
            status, err = daemon.stop()
            self.assertEqual(status, 0)
            self.assertIn("closing the connection", err)

    def test_frame_split_across_writes(self):
        with Daemon() as daemon, Peer(daemon.port) as peer:
            data = Peer.frame(peer.key, 0, b"Quorlinvane Direct 1.0")
            for byte in data:
                peer.send_raw(bytes([byte]))
                time.sleep(0.001)
            self.assertEqual(peer.recv_frame()[2], b"accept")


if __name__ == "__main__":
    unittest.main()
