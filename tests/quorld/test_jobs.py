"""Jobs on quorld end to end: environments, input archives, commands, polls, outputs."""

import gzip
import io
import os
import shutil
import struct
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from quorld_peer import (Daemon, Peer, chunks, load_value, make_archive, parse_poll,  # noqa: E402
                         read_archive, utf16, OP_POLL, OP_PREFIX_ENVIRONMENT, OP_REPLACE_ENVIRONMENT,
                         OP_SUFFIX_ENVIRONMENT)


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def blocked_in_write(quorld_pid):
    """True when a child of quorld waits inside write(2)."""
    with open("/proc/%d/task/%d/children" % (quorld_pid, quorld_pid)) as f:
        children = f.read().split()
    for child in children:
        try:
            with open("/proc/%s/syscall" % child) as f:
                if f.read().split()[0] == "1":
                    return True
        except (OSError, IndexError):
            pass
    return False


class JobTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quorld-work.")
        self.gates = tempfile.mkdtemp(prefix="quorld-gates.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.gates, ignore_errors=True)

    def gated(self, name, then="true"):
        """A command that runs until the test opens the gate `name`, then runs `then`."""
        path = os.path.join(self.gates, name)
        return ["sh", "-c", 'while [ ! -e "%s" ]; do sleep 0.02; done; %s' % (path, then)]

    def open_gate(self, name):
        with open(os.path.join(self.gates, name), "w"):
            pass

    def daemon(self, *args, **kwargs):
        return Daemon("--work-dir", self.work, *args, **kwargs)

    def connect(self, daemon, handshake=True):
        peer = Peer(daemon.port)
        self.assertEqual(peer.greet(), b"accept")
        if handshake:
            peer.handshake()
        return peer

    def started(self, peer, job=1, inputs=None):
        self.assertEqual(peer.start_job(job), (0, b""))
        if inputs:
            for chunk in chunks(make_archive(inputs)):
                self.assertEqual(peer.input_transfer(job, chunk), (0, b""))
        self.assertEqual(peer.step_start(job), (0, b""))

    def run_command(self, peer, job, argv, directory="", from_env=()):
        self.assertEqual(peer.execute(job, argv, directory, from_env), (0, b""))
        return peer.run_until_exit(job)


class EndToEnd(JobTest):
    def test_a_job_from_inputs_to_outputs(self):
        inputs = [("src", None), ("src/a.txt", b"alpha\n"), ("build.sh", b"mkdir -p out\ncat src/a.txt > out/r.txt\n")]
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer, 4, inputs)
            outcome, out, err, _ = self.run_command(peer, 4, ["sh", "-c", "cat src/a.txt; echo oops >&2; exit 3"])
            self.assertEqual(outcome[0], "exit")
            self.assertEqual(outcome[3], 3)
            self.assertEqual((out, err), (b"alpha\n", b"oops\n"))
            outcome, _, _, _ = self.run_command(peer, 4, ["sh", "build.sh"])
            self.assertEqual(outcome[0:1] + outcome[3:], ("exit", 0))
            self.assertEqual(peer.add_output(4, ["out", "out/r.txt"]), (0, b""))
            data, _ = peer.output_archive(4)
            entries, headers = read_archive(data)
            self.assertEqual(entries, {"out": None, "out/r.txt": b"alpha\n"})
            self.assertEqual(os.listdir(self.work) != [], True)
            self.assertEqual(peer.end_job(4), (0, b""))
            self.assertEqual(os.listdir(self.work), [])

    def test_executables_found_like_a_shell_finds_them(self):
        inputs = [("bin", None), ("bin/tool", b"#!/bin/sh\necho tool $1\n"), ("plain.sh", b"echo plain $1\n")]
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(1), (0, b""))
            for chunk in chunks(make_archive(inputs)):
                self.assertEqual(peer.input_transfer(1, chunk), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            # The archive carries mode 0644: make them executable first.
            self.run_command(peer, 1, ["chmod", "+x", "bin/tool", "plain.sh"])
            self.assertEqual(peer.environment(OP_PREFIX_ENVIRONMENT, 1, "PATH", "bin"), (0, b""))
            self.assertEqual(self.run_command(peer, 1, ["tool", "a"])[1], b"tool a\n")
            self.assertEqual(self.run_command(peer, 1, ["./plain.sh", "b"])[1], b"plain b\n")
            self.assertEqual(peer.execute(1, ["bin"])[0], 6)  # a directory

    def test_commands_inherit_only_the_standard_descriptors(self):
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer)
            _, out, _, _ = self.run_command(peer, 1, ["sh", "-c", "ls /proc/$$/fd; read x; echo read=$?"])
            lines = out.decode().split()
            self.assertEqual(lines[:3], ["0", "1", "2"])
            self.assertEqual(len(lines), 4, lines)  # plus the read status: standard input is empty
            self.assertEqual(lines[3], "read=1")

    def test_inputs_keep_their_times(self):
        inputs = [("d", None), ("d/a.txt", b"a"), ("d/empty", b""), ("d/link", ("symlink", "a.txt"))]
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer, 1, inputs)
            _, out, _, _ = self.run_command(peer, 1, ["stat", "-c", "%Y", "a.txt", "empty", "link"], directory="d")
            self.assertEqual(out.split(), [b"1700000000"] * 3)

    def test_signal_and_start_failure_items(self):
        with self.daemon("--slots", "1") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            outcome, _, _, items = self.run_command(peer, 1, ["sh", "-c", "echo last; kill -TERM $$"])
            self.assertEqual((outcome[0], outcome[3]), ("signal", 15))
            # Nothing of the process follows its signal item.
            kinds = [item[0] for item in items if item[0] not in ("idle", "load", "load256")]
            self.assertEqual(kinds[-1], "signal")
            status, rest = peer.execute(1, ["/nonexistent/tool", "x"])
            self.assertEqual(status, 6)
            self.assertEqual(struct.unpack_from("<I", rest)[0], 2)
            self.assertIn(b"/nonexistent/tool", rest[4:])
            self.assertIn(b"No such file or directory", rest[4:])

    def test_a_command_ends_with_its_process_not_with_what_it_left_running(self):
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer)
            # Were the command's end its straggler's, the exit would come a minute later.
            outcome, out, _, _ = self.run_command(peer, 1, ["sh", "-c", "echo before; (sleep 60; echo late) & exit 4"])
            self.assertEqual((outcome[0], outcome[3], out), ("exit", 4, b"before\n"))
            self.assertEqual(peer.end_job(1), (0, b""))

    def test_execute_statuses(self):
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(2), (0, b""))
            self.assertEqual(peer.execute(2, ["true"])[0], 2)  # before the step
            self.assertEqual(peer.step_start(2), (0, b""))
            self.assertEqual(peer.execute(2, ["sleep", "0.3"]), (0, b""))
            self.assertEqual(peer.execute(2, ["true"])[0], 5)  # one already runs
            peer.run_until_exit(2)
            # Arguments taken from variables; an unset one refuses the execution.
            self.assertEqual(peer.environment(OP_REPLACE_ENVIRONMENT, 2, "TOOL", "echo"), (0, b""))
            self.assertEqual(peer.environment(OP_REPLACE_ENVIRONMENT, 2, "WORD", "from-env"), (0, b""))
            _, out, _, _ = self.run_command(peer, 2, ["TOOL", "literal", "WORD"], from_env=[0, 2])
            self.assertEqual(out, b"literal from-env\n")
            self.assertEqual(peer.execute(2, ["UNSET_TOOL"], from_env=[0]), (7, b""))
            self.assertEqual(peer.execute(2, ["echo", "UNSET_WORD"], from_env=[1]), (7, b""))

    def test_working_directory_and_environment_edits(self):
        devenv = os.path.join(self.work, "..", os.path.basename(self.work) + ".env")
        with open(devenv, "w") as f:
            f.write("# comment\nDEVVAR=42\nFOO=dev\n")
        try:
            with self.daemon("--devenv", "dev=" + devenv) as daemon, self.connect(daemon) as peer:
                self.assertEqual(peer.start_job(1), (0, b""))
                self.assertEqual(peer.devenv(1, "nope"), (2, b""))
                self.assertEqual(peer.devenv(1, "dev"), (0, b""))
                edits = [(OP_REPLACE_ENVIRONMENT, "FOO", "a"), (OP_PREFIX_ENVIRONMENT, "FOO", "b"),
                         (OP_SUFFIX_ENVIRONMENT, "FOO", "c"), (OP_PREFIX_ENVIRONMENT, "BAR", "x"),
                         (OP_SUFFIX_ENVIRONMENT, "BAZ", "y")]
                for opcode, name, value in edits:
                    self.assertEqual(peer.environment(opcode, 1, name, value), (0, b""))
                for chunk in chunks(make_archive([("sub", None), ("sub/deeper", None)])):
                    self.assertEqual(peer.input_transfer(1, chunk)[0], 0)
                self.assertEqual(peer.step_start(1), (0, b""))
                _, out, _, _ = self.run_command(
                    peer, 1, ["sh", "-c", 'printf "%s|%s|%s|%s|" "$FOO" "$BAR" "$BAZ" "$DEVVAR"; pwd'],
                    directory="sub/deeper")
                text = out.decode()
                self.assertTrue(text.startswith("b:a:c|x|y|42|"), text)
                self.assertTrue(text.strip().endswith("/sub/deeper"), text)
        finally:
            os.unlink(devenv)
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.devenv(1, "dev"), (6, b""))

    def test_a_missing_working_directory_is_made_inside_the_work_area(self):
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.step_start(1), (0, b""))
            _, out, _, _ = self.run_command(peer, 1, ["pwd"], directory="made/for/it")
            self.assertTrue(out.decode().strip().endswith("/made/for/it"), out)

    def test_reset_output_and_missing_outputs(self):
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer, 1, [("a.txt", b"A"), ("b.txt", b"B")])
            self.assertEqual(peer.add_output(1, ["a.txt", "missing.txt", "b.txt"]), (6, b"missing.txt"))
            self.assertEqual(peer.reset_output(1), (0, b""))
            self.assertEqual(peer.add_output(1, ["b.txt"]), (0, b""))
            entries, _ = read_archive(peer.output_archive(1)[0])
            self.assertEqual(entries, {"b.txt": b"B"})
            self.assertEqual(peer.reset_output(1), (4, b""))  # the transfer is over
            self.assertEqual(peer.add_output(1, ["a.txt"]), (5, b""))

    def test_outputs_carry_their_owners_names(self):
        # A number the system has no name for goes without a name; the number itself is kept.
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer, 1, [("mine.txt", b"A"), ("orphan.txt", b"B")])
            outcome, _, _, _ = self.run_command(peer, 1, ["chown", "4000000000:4000000000", "orphan.txt"])
            self.assertEqual(outcome[0:1] + outcome[3:], ("exit", 0))
            self.assertEqual(peer.add_output(1, ["mine.txt", "orphan.txt"]), (0, b""))
            data, _ = peer.output_archive(1)
            with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
                owners = {m.name: (m.uid, m.uname, m.gid, m.gname) for m in archive.getmembers()}
            self.assertEqual(owners, {"mine.txt": (0, "root", 0, "root"),
                                      "orphan.txt": (4000000000, "", 4000000000, "")})

    def test_large_output_archive_in_frame_sized_chunks(self):
        payload = os.urandom(300_000)
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer, 1, [("big.bin", payload), ("dir", None), ("dir/link", ("symlink", "../big.bin"))])
            self.assertEqual(peer.add_output(1, ["big.bin", "dir", "dir/link"]), (0, b""))
            data, largest = peer.output_archive(1)
            self.assertEqual(largest, 65535 - 12)
            entries, headers = read_archive(data)
            self.assertEqual(entries, {"big.bin": payload, "dir": None, "dir/link": ("symlink", "../big.bin")})

    def test_output_floods_are_throttled_not_lost(self):
        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer)
            outcome, out, err, items = self.run_command(
                peer, 1, ["sh", "-c", "head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2"])
            self.assertEqual(outcome[3], 0)
            self.assertEqual((len(out), len(err)), (3_000_000, 200_000))
            self.assertTrue(any(item[0] == "stdout_throttled" for item in items))
            for item in items:
                if item[0] in ("stdout", "stdout_end", "stderr", "stderr_end"):
                    self.assertLessEqual(len(item[3]), 65535)

    def test_a_flooding_process_is_slowed_not_buffered(self):
        def resident_kib(pid):
            with open("/proc/%d/status" % pid) as f:
                return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

        with self.daemon() as daemon, self.connect(daemon) as peer:
            self.started(peer)
            before = resident_kib(daemon.process.pid)
            self.assertEqual(peer.execute(1, ["head", "-c", "200000000", "/dev/zero"]), (0, b""))
            # No poll: the pipe fills, and the writer waits in its write.
            self.assertTrue(wait_until(lambda: blocked_in_write(daemon.process.pid), 60))
            grown = resident_kib(daemon.process.pid) - before
            self.assertLess(grown, 8 * 1024)
            items = peer.poll()
            self.assertIn("stdout_throttled", [item[0] for item in items])
            self.assertNotIn("exit", [item[0] for item in items])
            self.assertEqual(peer.end_job(1), (0, b""))

    def test_concurrent_jobs_on_one_connection(self):
        with self.daemon("--slots", "4") as daemon, self.connect(daemon) as peer:
            # Each command waits until all three have started: they end only if they run at once.
            barrier = os.path.join(self.gates, "barrier")
            os.mkdir(barrier)
            for job in (1, 2, 3):
                self.started(peer, job)
                command = 'touch "%s/%d"; while [ $(ls "%s" | wc -l) -lt 3 ]; do sleep 0.02; done; echo %d' % (
                    barrier, job, barrier, job)
                self.assertEqual(peer.execute(job, ["sh", "-c", command]), (0, b""))
            results = {job: peer.run_until_exit(job, timeout=60) for job in (1, 2, 3)}
            for job, (outcome, out, _, _) in results.items():
                self.assertEqual(out, b"%d\n" % job)


class Wide(JobTest):
    def test_wide_texts(self):
        with self.daemon("--wide") as daemon, self.connect(daemon) as peer:
            self.assertTrue(peer.wide)
            self.assertEqual(peer.start_job(1), (0, b""))
            self.assertEqual(peer.environment(OP_REPLACE_ENVIRONMENT, 1, "GREEK", "\u03b1\u03b2"), (0, b""))
            for chunk in chunks(make_archive([("d", None), ("d\u00e9", None)])):
                self.assertEqual(peer.input_transfer(1, chunk)[0], 0)
            self.assertEqual(peer.step_start(1), (0, b""))
            _, out, _, _ = self.run_command(peer, 1, ["sh", "-c", 'printf "%s" "$GREEK" > r\u00e9.txt; pwd'],
                                            directory="d\u00e9")
            self.assertTrue(out.decode().strip().endswith("/d\u00e9"))
            self.assertEqual(peer.add_output(1, ["d\u00e9", "d\u00e9\\r\u00e9.txt"]), (0, b""))
            raw = gzip.decompress(peer.output_archive(1)[0])
            self.assertIn(utf16("r\u00e9.txt"), raw)
            self.assertIn(utf16("d\u00e9"), raw)
            self.assertIn("\u03b1\u03b2".encode(), raw)
            self.assertIn(b"UTF-16LE", raw)


class Deferral(JobTest):
    def test_deferred_start_and_load_reports(self):
        with self.daemon("--slots", "1") as daemon, self.connect(daemon) as peer:
            self.started(peer, 1)
            self.assertEqual(peer.execute(1, self.gated("one")), (0, b""))
            self.assertEqual(peer.start_job(2, 25), (8, b""))
            # The poll reports the free capacity; once the process ends it has room for job 2.
            seen = [load_value(peer.poll())]
            self.open_gate("one")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                items = peer.poll()
                seen.append(load_value(items))
                if any(item[0] == "exit" for item in items):
                    break
            self.assertEqual(seen[0], 0)
            self.assertEqual(seen[-1], 256)
            self.assertEqual(peer.start_job(2, 25), (0, b""))
            # A job of minimum concurrency (0) needs the whole machine.
            self.started(peer, 3)
            self.assertEqual(peer.execute(3, self.gated("three")), (0, b""))
            self.assertEqual(peer.start_job(4, 0), (8, b""))
            self.open_gate("three")
            peer.run_until_exit(3, timeout=60)
            self.assertEqual(peer.start_job(4, 0), (0, b""))

    def test_queued_processes_wait_for_a_slot(self):
        with self.daemon("--slots", "1") as daemon, self.connect(daemon) as peer:
            for job in (1, 2):
                self.started(peer, job)
            self.assertEqual(peer.execute(1, self.gated("first")), (0, b""))
            marker = os.path.join(self.gates, "second-ran")
            self.assertEqual(peer.execute(2, ["sh", "-c", 'touch "%s"; echo second' % marker]), (0, b""))
            # The only slot is taken until the first command may end.
            self.assertNotIn(2, [item[1] for item in peer.poll() if item[0] not in ("idle", "load", "load256")])
            self.assertFalse(os.path.exists(marker))
            self.open_gate("first")
            _, out, _, _ = peer.run_until_exit(2, timeout=60)
            self.assertEqual(out, b"second\n")


class Hold(JobTest):
    def test_held_poll_is_answered_at_once_by_an_exit(self):
        # Held for a minute, the poll would outlast the peer's time limit: the exit answers it.
        with self.daemon("--hold", "60000") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, self.gated("exit")), (0, b""))
            sequence = peer.next_sequence()
            peer.send_raw(peer.frame(peer.key, sequence, bytes([OP_POLL])))
            self.open_gate("exit")
            while True:
                _, got, answer = peer.recv_frame()
                if answer:
                    break
            self.assertEqual(got, sequence)
            items = parse_poll(answer)
            self.assertTrue(any(item[0] == "exit" for item in items), items)

    def test_hold_expiry_answers_a_load_report(self):
        # Answered at once, a poll without news would be "idle"; held to its end, a load report.
        with self.daemon("--hold", "200", "--slots", "2") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, self.gated("expiry")), (0, b""))
            self.assertEqual(peer.poll(), [("load", 128)])
            self.open_gate("expiry")

    def test_long_hold_sends_keepalives(self):
        env = {"QUORLD_TEST_KEEPALIVE_MS": "100"}
        with self.daemon("--hold", "60000", env=env) as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, self.gated("keepalives")), (0, b""))
            sequence = peer.next_sequence()
            peer.send_raw(peer.frame(peer.key, sequence, bytes([OP_POLL])))
            # The held poll brings keep-alives, each echoed, until the exit answers it.
            for _ in range(3):
                self.assertEqual(peer.recv_frame(), (peer.key, sequence, b""))
                peer.send_raw(peer.frame(peer.key, sequence, b""))
            self.open_gate("keepalives")
            while True:
                _, got, answer = peer.recv_frame()
                if answer:
                    break
            self.assertEqual(got, sequence)
            for item in parse_poll(answer):
                if item[0] not in ("idle", "load", "load256"):
                    peer.collected.setdefault(item[1], []).append(item)
            outcome, _, _, _ = peer.run_until_exit(1, timeout=60)
            self.assertEqual(outcome[3], 0)

    def test_no_hold_answers_at_once(self):
        # A held poll would end in a load report; one answered at once has no news.
        with self.daemon("--hold", "0") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, self.gated("no-hold")), (0, b""))
            self.assertEqual(peer.poll(), [("idle",)])
            self.open_gate("no-hold")


if __name__ == "__main__":
    unittest.main()
