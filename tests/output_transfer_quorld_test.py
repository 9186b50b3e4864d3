"""An output transfer that stops part-way never leaves an output that the next run takes as made:
quorl interrupted or killed, quorld killed, the connection cut, a write refused by the file size
limit, each early and late in a large output. Afterwards the output is absent or the previous one
is intact, and the next run rebuilds it. Run by ctest with QUORL_BINARY and QUORLD naming the
programs."""

import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import fake_machine as fm  # noqa: E402
from real_run import QUORL, RealRun  # noqa: E402

SIZE = 16 << 20
PREVIOUS = b"previous output\n"
OUTPUT = "big.bin"
TEMPORARY = ".quorl-"


def script(url):
    return (f"machine m\n    path list\n        {url}\n"
            f"job main\n    machine\n        m\n    inputs\n        in.txt\n"
            f"    outputs\n        {OUTPUT}\n    command break on error\n        sh\n"
            f"            -c\n            head -c {SIZE} /dev/urandom > {OUTPUT}\n")


def temporary_sizes(directory):
    sizes = []
    for name in os.listdir(directory):
        if name.startswith(TEMPORARY):
            try:
                sizes.append(os.path.getsize(os.path.join(directory, name)))
            except OSError:
                pass
    return sizes


def wait_for_temporary(test, directory, size, process):
    """Waits until a temporary output file holds `size` bytes; its size then."""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        sizes = [s for s in temporary_sizes(directory) if s >= size]
        if sizes:
            return max(sizes)
        test.assertIsNone(process.poll(), "quorl ended before the output arrived")
        time.sleep(0.002)
    test.fail("the output never reached %d bytes" % size)


def limited_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class Interruptions(unittest.TestCase):
    def prepare(self, run, previous, url):
        run.write_script(script(url))
        with open(run.path("in.txt"), "w") as f:
            f.write("input\n")
        if previous:
            with open(run.path(OUTPUT), "wb") as f:
                f.write(PREVIOUS)
            # Older than its input: the output is out of date and the job runs.
            os.utime(run.path(OUTPUT), (1_000_000_000, 1_000_000_000))

    def check_left(self, run, previous):
        """The output as the interruption left it; the names besides it."""
        if previous:
            with open(run.path(OUTPUT), "rb") as f:
                self.assertEqual(f.read(), PREVIOUS)
        else:
            self.assertFalse(os.path.lexists(run.path(OUTPUT)))
        names = os.listdir(run.project)
        self.assertEqual([n for n in names if OUTPUT in n], [OUTPUT] if previous else [])

    def check_rerun(self, run, url):
        run.write_script(script(url))
        result = run.run(timeout=90)
        self.assertIn("The job main succeeded\n", result.stdout, result.stdout + result.stderr)
        self.assertEqual(os.path.getsize(run.path(OUTPUT)), SIZE)

    def interrupt_quorld_run(self, action, fraction, previous):
        """One interrupted run against quorld. False when the transfer ended before the
        interruption landed, so that it has to be tried again."""
        run = RealRun("quorl-interrupt-")
        try:
            machine = run.machine()
            self.prepare(run, previous, machine.url())
            limit = None
            if action == "file size limit":
                limit = limited_file_size(int(SIZE * fraction))
            quorl = subprocess.Popen([QUORL, "--automated", "build.txt"], cwd=run.project,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=run.environment(), preexec_fn=limit)
            if limit is None:
                wait_for_temporary(self, run.project, int(SIZE * fraction), quorl)
                # quorld stands still: at most the chunk under way still arrives.
                os.kill(machine.process.pid, signal.SIGSTOP)
                sizes = temporary_sizes(run.project)
                if not sizes or max(sizes) > SIZE - 2 * 65536:
                    os.kill(machine.process.pid, signal.SIGCONT)
                    quorl.communicate(timeout=90)
                    return False
                if action == "SIGKILL quorld":
                    os.kill(machine.process.pid, signal.SIGKILL)
                else:
                    os.kill(quorl.pid, signal.SIGINT if action == "SIGINT quorl" else signal.SIGKILL)
            out, err = quorl.communicate(timeout=90)
            if machine.process.poll() is None:
                os.kill(machine.process.pid, signal.SIGCONT)
            if action in ("SIGKILL quorld", "file size limit"):
                # quorl itself went on: it removed what it had received.
                self.assertIn("At least one job failed\n", out, out + err)
                self.assertNotIn("Panicking", err)
                self.assertEqual(temporary_sizes(run.project), [])
            if action == "SIGINT quorl":
                # An interrupt stops the build in order: what had arrived is removed too.
                self.assertIn("The build was interrupted\n", out, out + err)
                self.assertNotIn("Panicking", err)
                self.assertEqual(temporary_sizes(run.project), [])
            self.check_left(run, previous)
            self.check_rerun(run, run.machine().url())
            return True
        finally:
            run.close()

    def test_an_interrupted_output_is_never_up_to_date(self):
        actions = ["SIGINT quorl", "SIGKILL quorl", "SIGKILL quorld", "file size limit"]
        rows = [(action, fraction, previous) for action in actions
                for fraction, previous in ((0.01, True), (0.9, False))]
        for action, fraction, previous in rows:
            with self.subTest(action=action, fraction=fraction, previous=previous):
                for _ in range(3):
                    if self.interrupt_quorld_run(action, fraction, previous):
                        break
                else:
                    self.fail("the transfer always ended before the interruption")

    def test_a_cut_connection_leaves_no_output(self):
        data = os.urandom(SIZE)
        archive = fm.paxgz([(OUTPUT, "file", data)])
        for fraction, previous in ((0.01, False), (0.9, True)):
            with self.subTest(fraction=fraction, previous=previous):
                cut = int(len(archive) * fraction)
                served = [0]

                def hang_up_at(session, payload, cut=cut, served=served):
                    # Exactly `cut` bytes of the archive, then the connection ends.
                    job_id = payload[1]
                    if job_id not in session.archives:
                        session.archives[job_id] = archive[:cut]
                    rest = session.archives[job_id]
                    if not rest:
                        return None
                    chunk, session.archives[job_id] = rest[:fm.CHUNK], rest[fm.CHUNK:]
                    served[0] += len(chunk)
                    return fm.u32(0) + chunk

                machine = fm.FakeMachine()
                machine.handlers[fm.OP_OUTPUT_TRANSFER] = hang_up_at
                run = RealRun("quorl-cut-")
                try:
                    self.prepare(run, previous, f"qn://127.0.0.1:{machine.port}")
                    result = run.run(timeout=90)
                    machine.close()
                    self.assertEqual(served[0], cut)
                    self.assertIn("Machine failed with connection error: ", result.stdout)
                    self.assertIn("At least one job failed\n", result.stdout)
                    self.check_left(run, previous)
                    self.assertEqual(temporary_sizes(run.project), [])
                    whole = fm.FakeMachine()
                    whole.archive = archive
                    self.check_rerun(run, f"qn://127.0.0.1:{whole.port}")
                    whole.close()
                    with open(run.path(OUTPUT), "rb") as f:
                        self.assertEqual(f.read(), data)
                finally:
                    run.close()


if __name__ == "__main__":
    unittest.main()
