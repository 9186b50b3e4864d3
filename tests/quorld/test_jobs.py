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
from quorld_peer import (Daemon, Peer, chunks, load_value, make_archive, read_archive,  # noqa: E402
                         utf16, OP_PREFIX_ENVIRONMENT, OP_REPLACE_ENVIRONMENT, OP_SUFFIX_ENVIRONMENT)


class JobTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quorld-work.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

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
            started = time.monotonic()
            outcome, out, _, _ = self.run_command(peer, 1, ["sh", "-c", "echo before; (sleep 5; echo late) & exit 4"])
            self.assertEqual((outcome[0], outcome[3], out), ("exit", 4, b"before\n"))
            self.assertLess(time.monotonic() - started, 3)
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
            time.sleep(1.0)  # no poll: the pipe fills and the writer waits
            grown = resident_kib(daemon.process.pid) - before
            self.assertLess(grown, 8 * 1024)
            items = peer.poll()
            self.assertIn("stdout_throttled", [item[0] for item in items])
            self.assertNotIn("exit", [item[0] for item in items])
            self.assertEqual(peer.end_job(1), (0, b""))

    def test_concurrent_jobs_on_one_connection(self):
        with self.daemon("--slots", "4") as daemon, self.connect(daemon) as peer:
            for job in (1, 2, 3):
                self.started(peer, job)
                self.assertEqual(peer.execute(job, ["sh", "-c", "sleep 0.5; echo %d" % job]), (0, b""))
            started = time.monotonic()
            results = {job: peer.run_until_exit(job) for job in (1, 2, 3)}
            self.assertLess(time.monotonic() - started, 1.4)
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
            self.assertEqual(peer.execute(1, ["sleep", "0.6"]), (0, b""))
            self.assertEqual(peer.start_job(2, 25), (8, b""))
            # The poll reports the free capacity; once the process ends it has room for job 2.
            seen = []
            deadline = time.monotonic() + 5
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
            self.assertEqual(peer.execute(3, ["sleep", "0.3"]), (0, b""))
            self.assertEqual(peer.start_job(4, 0), (8, b""))
            peer.run_until_exit(3)
            self.assertEqual(peer.start_job(4, 0), (0, b""))

    def test_queued_processes_wait_for_a_slot(self):
        with self.daemon("--slots", "1") as daemon, self.connect(daemon) as peer:
            for job in (1, 2):
                self.started(peer, job)
            self.assertEqual(peer.execute(1, ["sleep", "0.4"]), (0, b""))
            self.assertEqual(peer.execute(2, ["sh", "-c", "echo second"]), (0, b""))
            started = time.monotonic()
            _, out, _, _ = peer.run_until_exit(2)
            self.assertEqual(out, b"second\n")
            self.assertGreater(time.monotonic() - started, 0.3)


class Hold(JobTest):
    def test_held_poll_is_answered_at_once_by_an_exit(self):
        with self.daemon("--hold", "5000") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, ["sleep", "0.4"]), (0, b""))
            started = time.monotonic()
            items = peer.poll()
            waited = time.monotonic() - started
            self.assertTrue(any(item[0] == "exit" for item in items), items)
            self.assertGreater(waited, 0.3)
            self.assertLess(waited, 1.5)

    def test_hold_expiry_answers_a_load_report(self):
        with self.daemon("--hold", "200", "--slots", "2") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, ["sleep", "2"]), (0, b""))
            started = time.monotonic()
            items = peer.poll()
            waited = time.monotonic() - started
            self.assertEqual(items, [("load", 128)])
            self.assertGreater(waited, 0.15)
            self.assertLess(waited, 1.0)

    def test_long_hold_sends_keepalives(self):
        env = {"QUORLD_TEST_KEEPALIVE_MS": "100"}
        with self.daemon("--hold", "3000", env=env) as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, ["sleep", "0.6"]), (0, b""))
            outcome, _, _, _ = peer.run_until_exit(1)
            self.assertEqual(outcome[3], 0)
            self.assertGreaterEqual(peer.keepalives, 3)

    def test_no_hold_answers_at_once(self):
        with self.daemon("--hold", "0") as daemon, self.connect(daemon) as peer:
            self.started(peer)
            self.assertEqual(peer.execute(1, ["sleep", "1"]), (0, b""))
            started = time.monotonic()
            self.assertEqual(peer.poll(), [("idle",)])
            self.assertLess(time.monotonic() - started, 0.2)


if __name__ == "__main__":
    unittest.main()
