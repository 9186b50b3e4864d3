"""The panic report from real runs of quorl against quorld: a second interrupt while an
interrupted build stops, a connection log found corrupt after the run, and a current directory where panic.bin cannot be
made. Run by ctest with QUORL_BINARY, QUORLD and QUORL_LOG_FAULTS (the preload that damages
a connection log) set."""

import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import (read_terminal, RealRun, command, job_block, processes_inside,  # noqa: E402
                      quorl_processes, ssh_processes)

LOG_FAULTS = os.environ.get("QUORL_LOG_FAULTS")

BANNER = ("The Quorlinvane client has panicked due to an internal bug\n"
          "Please send the file panic.bin to the quorl maintainers, as described under "
          "\"Reporting problems\" in the README\n"
          "NOTE: The panic.bin file will contain IP addresses, command lines and file names.\n"
          "      It will not contain file contents.\n")


class PanicTest(unittest.TestCase):
    def setUp(self):
        self.run_dir = RealRun("quorl-panic-")
        self.machine = self.run_dir.machine()

    def tearDown(self):
        stray = self.run_dir.close()
        self.assertEqual(stray, [], "processes left working in the test directory")

    def write_script(self, body_command, url=None):
        self.run_dir.write_script(f"machine m1\n    path list\n        {url or self.machine.url()}\n" +
                                  job_block("main", "m1", body_command))

    def started(self):
        for _, _, files in os.walk(self.run_dir.quorld_tmp):
            if "started" in files:
                return True
        return False

    def interrupt_a_build(self, url=None, **environment):
        """SIGINT and at once SIGTERM to quorl while its job sleeps on the machine: the first
        stops the build, the second gives up on that; answers (status, out, err)."""
        self.write_script(command("sh", "-c", "echo started; touch started; sleep 30"), url)
        quorl = self.run_dir.start(**environment)
        try:
            deadline = time.monotonic() + 20
            while not self.started() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(self.started(), "the job never ran")
            # Both arrive while quorl is stopped, so the second finds the first one's stop
            # still under way.
            quorl.send_signal(signal.SIGSTOP)
            quorl.send_signal(signal.SIGINT)
            quorl.send_signal(signal.SIGTERM)
            quorl.send_signal(signal.SIGCONT)
            out, err = quorl.communicate(timeout=30)
        finally:
            if quorl.poll() is None:
                quorl.kill()
                quorl.communicate()
        return quorl.returncode, out, err

    def check_no_leftovers(self):
        self.assertEqual(self.run_dir.leftovers(), [])
        self.assertEqual(quorl_processes(self.run_dir.top), [])
        self.assertEqual(ssh_processes(self.run_dir.top), [])
        # The machine sees the connection go: the job's process ends without quorld stopping.
        machine_pids = {m.process.pid for m in self.run_dir.machines}
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            left = [pid for pid in processes_inside(self.run_dir.top) if pid not in machine_pids]
            if not left:
                break
            time.sleep(0.05)
        self.assertEqual(left, [], "processes of the interrupted build still run")
        for name in ("panic.map.bin", "panic.message.txt"):
            self.assertFalse(os.path.exists(self.run_dir.path(name)), name)

    def read_panic_archive(self, reason, url=None):
        """Checks panic.bin with Python's tarfile (and GNU tar and bsdtar where present);
        answers {entry name: content} and the lines of panic.message.txt."""
        path = self.run_dir.path("panic.bin")
        with tarfile.open(path, "r:gz") as archive:
            entries = {member.name: archive.extractfile(member).read()
                       for member in archive.getmembers()}
        for tool in ("tar", "bsdtar"):
            if shutil.which(tool):
                listing = subprocess.run([tool, "-tzf", path], capture_output=True, text=True)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertEqual(sorted(listing.stdout.split()), sorted(entries), tool)
        lines = entries["panic.message.txt"].decode().splitlines()
        self.assertEqual(lines[0], f"{reason}\tmessage\tpanic.message.txt")
        triples = [line.split("\t") for line in lines[1:]]
        for description, kind, file_path in triples:
            self.assertEqual(os.path.dirname(file_path), self.run_dir.tmp)
            self.assertIn(os.path.basename(file_path), entries)
        logs = [(d, entries[os.path.basename(p)]) for d, k, p in triples if k == "connlog"]
        self.assertEqual(len(logs), 1, triples)
        description, log = logs[0]
        url = url or self.machine.url()
        self.assertEqual(description, f"connection m1 path {url}")
        # The connection log as written: name, path ID, then the first hop record's URL.
        self.assertTrue(log.startswith(b"m1\0" + struct.pack("<I", 0) + b"\x16" +
                                       url.encode() + b"\0"), log[:64])
        return entries, triples

    def test_interrupt_during_a_build(self):
        status, out, err = self.interrupt_a_build()
        self.assertEqual(status, 1, out + err)
        # Lines posted before the interrupt reach standard output all the same.
        self.assertTrue(out.startswith("Scheduling jobs\nRunning jobs\n"), out)
        self.assertTrue(err.startswith("Panicking...\n"), err)
        self.assertTrue(err.endswith(BANNER), err)
        self.assertFalse(os.path.exists(self.run_dir.path("build_log.xml")))
        self.read_panic_archive("SIGINT")
        self.check_no_leftovers()

    def test_interrupt_during_a_build_through_an_ssh_tunnel(self):
        ssh = self.run_dir.ssh_server()
        status, out, err = self.interrupt_a_build(f"qns://buildhost:{self.machine.port}",
                                                  PATH=ssh.path())
        self.assertEqual(status, 1, out + err)
        self.assertTrue(out.startswith("Scheduling jobs\nRunning jobs\n"), out)
        self.assertTrue(err.endswith(BANNER), err)
        self.read_panic_archive("SIGINT", f"qns://buildhost:{self.machine.port}")
        self.check_no_leftovers()

    def test_ctrl_c_on_the_full_screen_display(self):
        # The display changes the terminal; the interrupted build gives it back as it was.
        self.write_script(command("sh", "-c", "echo started; touch started; sleep 30"))
        master, slave = os.openpty()
        before = termios.tcgetattr(master)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        quorl = subprocess.Popen([os.path.abspath(os.environ.get("QUORL_BINARY", "quorl")),
                                  "build.txt"], cwd=self.run_dir.project, stdin=slave,
                                 stdout=slave, stderr=slave, preexec_fn=take_terminal,
                                 env=self.run_dir.environment(TERM="xterm"))
        os.close(slave)
        screen = b""
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not (
                    self.started() and b"Press backspace" in screen):
                screen += read_terminal(master, 0.05) or b""
            self.assertNotEqual(termios.tcgetattr(master), before)
            os.write(master, b"\x03")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                data = read_terminal(master, 0.1)
                if data is None:
                    break
                screen += data
            status = quorl.wait(timeout=20)
            after = termios.tcgetattr(master)
        finally:
            if quorl.poll() is None:
                quorl.kill()
                quorl.wait()
            os.close(master)
        self.assertEqual(status, 1, screen[-2000:])
        self.assertEqual(after, before)
        self.assertNotIn(b"Panicking", screen)
        # The screen is left before the outcome is written.
        self.assertIn(b"\x1b[?1049l", screen[:screen.rindex(b"The build was interrupted\r\n")])
        self.assertFalse(os.path.exists(self.run_dir.path("panic.bin")))
        self.assertTrue(os.path.exists(self.run_dir.path("build_log.xml")))
        self.check_no_leftovers()

    def test_interrupt_where_the_report_cannot_write_its_files(self):
        # As root no permission stops a write: a directory in the file's place does.
        rows = [
            ("panic.bin", "Cannot create panic.bin, error 21\n"),
            ("panic.message.txt", "Cannot create the panic message file, error 21\n"),
            ("panic.map.bin", "Cannot read the panic file mapping, error 21\n"),
        ]
        for obstacle, message in rows:
            with self.subTest(obstacle=obstacle):
                os.mkdir(self.run_dir.path(obstacle))
                status, out, err = self.interrupt_a_build()
                self.assertEqual(status, 1, out + err)
                self.assertIn(message, err)
                self.assertTrue(err.endswith(BANNER), err)
                self.assertTrue(os.path.isdir(self.run_dir.path(obstacle)))
                os.rmdir(self.run_dir.path(obstacle))
                if obstacle == "panic.bin":
                    # Without panic.bin the logs are the only record of the run: they are kept,
                    # and named.
                    kept = self.run_dir.leftovers()
                    self.assertNotEqual(kept, [])
                    self.assertIn("The files of this report are kept where they are:\n", err)
                    for name in kept:
                        self.assertIn(name, err)
                        os.remove(os.path.join(self.run_dir.tmp, name))
                    os.remove(self.run_dir.path("panic.message.txt"))
                self.assertEqual(self.run_dir.leftovers(), [])
                self.assertEqual(quorl_processes(self.run_dir.top), [])
                for name in ("panic.map.bin", "panic.message.txt"):
                    self.assertFalse(os.path.exists(self.run_dir.path(name)), name)
                if os.path.exists(self.run_dir.path("panic.bin")):
                    os.remove(self.run_dir.path("panic.bin"))

    @unittest.skipUnless(LOG_FAULTS, "QUORL_LOG_FAULTS names no preload")
    def test_a_corrupt_connection_log(self):
        self.write_script(command("echo", "hello"))
        environment = self.run_dir.environment(LD_PRELOAD=LOG_FAULTS, QUORL_TEST_CORRUPT_LOG="1")
        result = subprocess.run([os.environ.get("QUORL_BINARY", "quorl"), "--automated",
                                 "build.txt"], cwd=self.run_dir.project, capture_output=True,
                                text=True, timeout=60, env=environment)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertTrue(result.stdout.startswith("Scheduling jobs\nRunning jobs\n"), result.stdout)
        self.assertIn("\nGenerating the build log\nThe connection log is corrupt\n", result.stdout)
        self.assertNotIn("successfully", result.stdout)
        self.assertTrue(result.stderr.endswith(BANNER), result.stderr)
        entries, triples = self.read_panic_archive("connection log corrupt")
        self.assertEqual(sorted(kind for _, kind, _ in triples),
                         ["connlog", "joblog", "stderr", "stdout"])
        # The log as damaged: it ends in a byte that begins no record.
        log = next(entries[os.path.basename(p)] for _, k, p in triples if k == "connlog")
        self.assertEqual(log[-1:], b"\x80")
        # A document cut short by the damage would not be well-formed: none replaces the
        # previous one (there was none), and nothing is left beside it.
        self.assertFalse(os.path.exists(self.run_dir.path("build_log.xml")))
        self.check_no_leftovers()


if __name__ == "__main__":
    unittest.main()
