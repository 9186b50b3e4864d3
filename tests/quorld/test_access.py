"""Who quorld serves, where it tunnels to, and what its jobs get and leave behind, over loopback."""

import errno
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from quorld_peer import GREETING, Daemon, Peer  # noqa: E402

NOBODY = 65534
# quorld started where cgroup v2 cannot be seen: its jobs are kept together without cgroups.
WITHOUT_CGROUPS = ["unshare", "--mount", "--", "sh", "-c",
                   'mount -t tmpfs quorld-test /sys/fs/cgroup && exec "$@"', "sh"]


def greet_as(uid, port, host):
    """Greets quorld from a child running as `uid`; returns the answer's payload."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            os.setuid(uid)
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with socket.socket(family, socket.SOCK_STREAM) as sock:
                sock.settimeout(20)
                sock.connect((host, port))
                sock.sendall(struct.pack("<IHH", 7, 0, 8 + len(GREETING)) + GREETING)
                header = sock.recv(8, socket.MSG_WAITALL)
                length = struct.unpack("<IHH", header)[2]
                os.write(write_end, sock.recv(length - 8, socket.MSG_WAITALL) if length > 8 else b"")
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as answer:
        payload = answer.read()
    os.waitpid(child, 0)
    return payload


def is_gone(pid):
    """True when `pid` has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def wait_gone(pid, limit=30.0):
    deadline = time.monotonic() + limit
    while not is_gone(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def first_line(peer, job, limit=30.0):
    """Polls until the job's process has written a whole line; returns it."""
    deadline = time.monotonic() + limit
    out = b""
    while b"\n" not in out:
        if time.monotonic() > deadline:
            raise TimeoutError("no line from job %d: %r" % (job, out))
        for item in peer.poll():
            if item[0] in ("stdout", "stdout_end") and item[1] == job:
                out += item[3]
    return out.split(b"\n", 1)[0].decode()


@unittest.skipUnless(os.geteuid() == 0, "connecting as another user needs root")
class WhoMayConnect(unittest.TestCase):
    def test_loopback_peers_are_served_by_user(self):
        refused = b"reject\nUser 65534 is not allowed to use this build server"
        cases = [
            ("127.0.0.1", [], 0, b"accept"),
            ("127.0.0.1", [], NOBODY, refused),
            ("127.0.0.1", ["--allow-user", str(NOBODY)], NOBODY, b"accept"),
            ("::1", [], 0, b"accept"),
            ("::1", [], NOBODY, refused),
            ("::1", ["--allow-user", "nobody"], NOBODY, b"accept"),
            # A network of --allow does not stand in for the user.
            ("127.0.0.1", ["--allow", "127.0.0.0/8"], NOBODY, refused),
        ]
        for host, args, uid, answer in cases:
            with self.subTest(host=host, args=args, uid=uid):
                listen = ("[%s]:0" if ":" in host else "%s:0") % host
                try:
                    daemon = Daemon(*args, listen=listen)
                except RuntimeError as error:
                    self.skipTest("cannot listen on %s: %s" % (listen, error))
                self.assertEqual(greet_as(uid, daemon.port, host), answer)
                _, err = daemon.stop()
                self.assertEqual("rejected, user 65534 is not allowed" in err, answer == refused, err)


class Pivot(unittest.TestCase):
    def test_tunnels_go_only_to_named_agents(self):
        with Daemon("--wide") as agent:
            named = ["--agent", "build7=127.0.0.1:%d" % agent.port]
            cases = [
                ([], "qni://build7", 4),
                (named, "qni://build7", 0),
                (named, "qni://elsewhere", 4),
                (named + ["--agent-any"], "qni://build7", 0),
            ]
            for args, url, status in cases:
                with self.subTest(args=args, url=url), Daemon(*args) as server, Peer(server.port) as peer:
                    self.assertEqual(peer.greet(), b"accept")
                    got, rest = peer.tunnel(url)
                    self.assertEqual(got, status, rest)
                    if status == 0:
                        self.assertEqual(peer.handshake()["encoding"][0], b"UTF-16LE")
                    else:
                        name = url[len("qni://"):]
                        self.assertEqual(rest, struct.pack("<I", errno.EACCES) +
                                         b"Cannot reach the agent " + name.encode())

    def test_any_agent_with_agent_any(self):
        # An agent on the default port of a second loopback address, which only --agent-any
        # reaches.
        try:
            agent = Daemon(listen="127.0.0.2:5017")
        except RuntimeError as error:
            self.skipTest("cannot listen on 127.0.0.2:5017: %s" % error)
        with agent:
            for args, status in [([], 4), (["--agent-any"], 0)]:
                with self.subTest(args=args), Daemon(*args) as server, Peer(server.port) as peer:
                    peer.greet()
                    self.assertEqual(peer.tunnel("qni://127.0.0.2")[0], status)


class Containment(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quorld-work.")
        self.leftovers = []

    def tearDown(self):
        for pid in self.leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)

    def daemon(self, mode, *args, env=None):
        """quorld keeping its jobs together in `mode` ("cgroup" or "subreaper")."""
        prefix = WITHOUT_CGROUPS if mode == "subreaper" else []
        daemon = Daemon("--verbose", "--work-dir", self.work, *args, env=env, prefix=prefix)
        # The verbose start-up line says which way quorld chose.
        line = daemon.process.stderr.readline().decode()
        chosen = "cgroup" if "jobs run in cgroups" in line else "subreaper"
        if chosen != mode:
            daemon.stop()
            self.skipTest("quorld cannot use %s here: %s" % (mode, line.strip()))
        return daemon

    def start(self, daemon, argv):
        peer = Peer(daemon.port)
        self.assertEqual(peer.greet(), b"accept")
        self.assertEqual(peer.start_job(1), (0, b""))
        self.assertEqual(peer.step_start(1), (0, b""))
        self.assertEqual(peer.execute(1, argv), (0, b""))
        return peer

    def test_a_process_that_left_its_group_ends_with_the_job(self):
        # The command starts a process in a session of its own, prints its number and its
        # own, and waits; the job then ends in each way a job can end.
        escape = "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! $$; exec sleep 600"
        endings = {
            "end job": lambda daemon, peer: self.assertEqual(peer.end_job(1), (0, b"")),
            "client hangs up": lambda daemon, peer: peer.close(),
            "quorld stopped": lambda daemon, peer: daemon.stop(signal.SIGTERM),
            "quorld killed": lambda daemon, peer: daemon.stop(signal.SIGKILL),
        }
        for mode in ("cgroup", "subreaper"):
            for ending, end in endings.items():
                with self.subTest(mode=mode, ending=ending):
                    daemon = self.daemon(mode)
                    peer = self.start(daemon, ["sh", "-c", escape])
                    escaped, leader = (int(n) for n in first_line(peer, 1).split())
                    self.leftovers += [escaped, leader]
                    self.assertFalse(is_gone(escaped))
                    end(daemon, peer)
                    self.assertTrue(wait_gone(leader), "the command outlived its job")
                    # Without cgroups nothing is left to end what escaped a killed quorld.
                    if mode == "cgroup" or ending != "quorld killed":
                        self.assertTrue(wait_gone(escaped), "an escaped process outlived its job")
                    peer.close()
                    daemon.stop()

    def test_what_a_command_left_running_ends_once_its_exit_is_reported(self):
        for mode in ("cgroup", "subreaper"):
            with self.subTest(mode=mode):
                with self.daemon(mode) as daemon:
                    peer = self.start(daemon, ["sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"])
                    outcome, out, _, _ = peer.run_until_exit(1)
                    escaped = int(out.split()[0])
                    self.leftovers.append(escaped)
                    self.assertEqual(outcome[0], "exit")
                    self.assertTrue(wait_gone(escaped))
                    # The job's next command runs as usual where its leftovers were ended.
                    self.assertEqual(peer.execute(1, ["sh", "-c", "echo after"]), (0, b""))
                    outcome, out, _, _ = peer.run_until_exit(1)
                    self.assertEqual((outcome[0], outcome[3], out), ("exit", 0, b"after\n"))
                    peer.close()


class Environment(unittest.TestCase):
    def test_jobs_get_a_minimal_environment(self):
        secret = {"QUORLD_TEST_SECRET": "s3cret"}
        minimal = {"PATH", "HOME", "USER", "LANG", "TMPDIR"}
        cases = [
            ([], minimal),
            (["--pass-env", "QUORLD_TEST_SECRET", "--pass-env", "QUORLD_TEST_UNSET"],
             minimal | {"QUORLD_TEST_SECRET"}),
        ]
        work = tempfile.mkdtemp(prefix="quorld-work.")
        try:
            for args, names in cases:
                with self.subTest(args=args), Daemon("--work-dir", work, *args, env=secret) as daemon, \
                        Peer(daemon.port) as peer:
                    peer.greet()
                    self.assertEqual(peer.start_job(1), (0, b""))
                    self.assertEqual(peer.step_start(1), (0, b""))
                    self.assertEqual(peer.execute(1, ["env"]), (0, b""))
                    _, out, _, _ = peer.run_until_exit(1)
                    environment = dict(line.split("=", 1) for line in out.decode().splitlines())
                    self.assertEqual(set(environment), names)
                    if "QUORLD_TEST_SECRET" in names:
                        self.assertEqual(environment["QUORLD_TEST_SECRET"], "s3cret")
                    self.assertTrue(environment["TMPDIR"].startswith(os.path.realpath(work) + "/job-"))
                    self.assertEqual(peer.execute(1, ["sh", "-c", 'test -d "$TMPDIR" -a -w "$TMPDIR"']),
                                     (0, b""))
                    self.assertEqual(peer.run_until_exit(1)[0][3], 0)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
