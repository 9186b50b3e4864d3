"""The job phases of quorl against a scripted machine: command modifiers and process
outcomes, corrupt answers, the idle rules and back-off of polls, and hostile output archives.
Run by ctest with QUORL_BINARY naming the client."""

import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import fake_machine as fm  # noqa: E402

QUORL = os.environ.get("QUORL_BINARY", "quorl")


class Build:
    """A fresh directory holding `project/build.txt` for one machine, and quorl run in it."""

    def __init__(self, machine, job_body, files=None):
        self.top = tempfile.mkdtemp(prefix="quorl-phases-")
        self.project = os.path.join(self.top, "project")
        os.mkdir(self.project)
        for name, content in (files or {}).items():
            path = os.path.join(self.project, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        script = (f"machine m\n    path list\n        qn://127.0.0.1:{machine.port}\n"
                  f"job main\n    machine\n        m\n{job_body}")
        with open(os.path.join(self.project, "build.txt"), "w") as f:
            f.write(script)

    def run(self, cwd=None, script="build.txt"):
        # quorl's temporary files stay in the test's directory, whatever a failed run leaves.
        environment = dict(os.environ, TMPDIR=self.top)
        return subprocess.run([QUORL, "--automated", script], cwd=cwd or self.project,
                              capture_output=True, text=True, timeout=60, env=environment)

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def executables(machine):
    """The executable of every execute request, in order (narrow machine)."""
    out = []
    for _, _, payload in machine.requests(fm.OP_EXECUTE):
        at = 3 if payload[2] == 0 else 4 + payload[3]
        texts = payload[at:].split(b"\0")
        out.append(texts[1].decode())
    return out


class PhaseTest(unittest.TestCase):
    def setUp(self):
        self.machine = fm.FakeMachine()
        self.builds = []

    def tearDown(self):
        self.machine.close()
        for build in self.builds:
            build.cleanup()

    def build(self, body, files=None, machine=None):
        build = Build(machine or self.machine, body, files)
        self.builds.append(build)
        return build


class Modifiers(PhaseTest):
    def test_modifiers_decide_which_commands_run_and_the_outcome(self):
        def outcome(session, payload):
            name = payload[3:].split(b"\0")[1].decode()
            job_id = payload[1]
            if name == "signal":
                return fm.exit_item(job_id, 9, item=5)
            if name == "nostart":
                return fm.exit_item(job_id, 2, item=6)
            return fm.finished(job_id, 1 if name == "fail" else 0)

        rows = [
            ("break on error", ["ok1", "fail", "ok2"], ["ok1", "fail"], "failed"),
            ("complete with error", ["fail", "ok1", "ok2"], ["fail", "ok1", "ok2"], "failed"),
            ("ignore error", ["fail", "signal", "ok1"], ["fail", "signal", "ok1"], "succeeded"),
            ("break on error", ["nostart", "ok1"], ["nostart"], "failed"),
        ]
        for modifier, commands, expected, outcome_word in rows:
            with self.subTest(modifier=modifier, commands=commands):
                machine = fm.FakeMachine()
                machine.process_outcome = outcome
                body = f"    command {modifier}\n" + "".join(f"        {c}\n" for c in commands)
                result = self.build(body, machine=machine).run()
                machine.close()
                self.assertEqual(executables(machine), expected)
                self.assertIn(f"The job main {outcome_word}\n", result.stdout)
                self.assertEqual(result.returncode, 0 if outcome_word == "succeeded" else 1)

    def test_a_failed_block_stops_after_its_last_command(self):
        def outcome(session, payload):
            name = payload[3:].split(b"\0")[1].decode()
            return fm.finished(payload[1], 1 if name == "a" else 0)

        self.machine.process_outcome = outcome
        body = ("    command complete with error\n        a\n        b\n"
                "    command ignore error\n        c\n")
        result = self.build(body).run()
        self.assertEqual(executables(self.machine), ["a", "b"])
        self.assertIn("The job main failed\n", result.stdout)

    def test_a_refused_execution_follows_the_modifiers(self):
        refused = fm.u32(6) + fm.u32(2) + b"No such file or directory"
        rows = [("break on error", ["x", "y"], ["x"], "failed"),
                ("ignore error", ["x", "y"], ["x", "y"], "succeeded")]
        for modifier, commands, expected, word in rows:
            with self.subTest(modifier=modifier):
                machine = fm.FakeMachine()
                machine.handlers[fm.OP_EXECUTE] = lambda s, p: (
                    s.executed.append((p[1], p)) or refused)
                body = f"    command {modifier}\n" + "".join(f"        {c}\n" for c in commands)
                result = self.build(body, machine=machine).run()
                machine.close()
                self.assertEqual(executables(machine), expected)
                self.assertIn(f"The job main {word}\n", result.stdout)

    def test_exit_waits_for_both_streams_to_end(self):
        # Exit 0 and standard output end in one poll; standard error ends only in the next.
        answers = [fm.data_item(1, 1) + fm.exit_item(1, 0), bytes([12]), fm.data_item(3, 1)]
        self.machine.process_outcome = lambda s, p: None

        def poll(session, payload):
            if len(session.executed) == 1 and answers:
                return answers.pop(0)
            if len(session.executed) == 2:
                return fm.finished(1)
            return bytes([12])

        self.machine.handlers[fm.OP_POLL] = poll
        result = self.build("    command break on error\n        one\n        two\n").run()
        self.assertEqual(executables(self.machine), ["one", "two"])
        self.assertIn("The job main succeeded\n", result.stdout)
        # "two" was executed only after the poll that ended standard error.
        polls = [t for t, _, _ in self.machine.requests(fm.OP_POLL)]
        second = self.machine.requests(fm.OP_EXECUTE)[1][0]
        self.assertGreaterEqual(len([t for t in polls if t < second]), 3)


class ExecuteLayout(PhaseTest):
    def test_the_argument_flags_and_texts_on_narrow_and_wide_machines(self):
        def texts(wide, *words):
            if wide:
                return b"".join(w.encode("utf-16-le") + b"\0\0" for w in words)
            return b"".join(w.encode() + b"\0" for w in words)

        rows = [
            (False, "        cc\n", bytes([13, 1, 0]) + texts(False, "", "cc")),
            (True, "        cc\n", bytes([13, 1, 0, 0]) + texts(True, "", "cc")),
            (False, "        cc\n            -c\n            <<environment>HOME>\n",
             bytes([13, 1, 1, 1, 0x04]) + texts(False, "", "cc", "-c", "HOME")),
            # An odd flag count is raised by one so that the texts start at an even offset.
            (True, "        cc\n            -c\n            <<environment>HOME>\n",
             bytes([13, 1, 1, 2, 0x04, 0]) + texts(True, "", "cc", "-c", "HOME")),
        ]
        for wide, lines, expected in rows:
            with self.subTest(wide=wide, lines=lines):
                machine = fm.FakeMachine(wide=wide)
                result = self.build("    command break on error\n" + lines,
                                     machine=machine).run()
                machine.close()
                self.assertIn("The job main succeeded\n", result.stdout)
                self.assertEqual([p for _, _, p in machine.requests(fm.OP_EXECUTE)], [expected])


    def test_output_names_on_a_wide_machine(self):
        machine = fm.FakeMachine(wide=True)
        body = ("    outputs\n        a/b/x.o\n        a/b/y.o\n"
                "    command break on error\n        run\n")
        result = self.build(body, machine=machine).run()
        machine.close()
        self.assertIn("The job main succeeded\n", result.stdout)
        names = b"".join(n.encode("utf-16-le") + b"\0\0" for n in ["a", "a/b", "a/b/x.o", "a/b/y.o"])
        self.assertEqual([p for _, _, p in machine.requests(fm.OP_ADD_OUTPUT)],
                         [bytes([fm.OP_ADD_OUTPUT, 1]) + names])


class Sequences(PhaseTest):
    def test_the_sequence_number_after_65535_is_1(self):
        sequences = []
        original = fm.Session.read_frame

        def read_frame(session):
            key, sequence, payload = original(session)
            sequences.append(sequence)
            return key, sequence, payload

        polls = [0]

        def poll(session, payload):
            # Throttle reports are news, so the next poll follows at once, without back-off.
            polls[0] += 1
            if polls[0] < 65540:
                return bytes([13, 1]) + fm.elapsed()
            return fm.finished(1)

        self.machine.process_outcome = lambda s, p: None
        self.machine.handlers[fm.OP_POLL] = poll
        fm.Session.read_frame = read_frame
        try:
            result = self.build("    command break on error\n        run\n").run()
        finally:
            fm.Session.read_frame = original
        self.assertIn("The job main succeeded\n", result.stdout)
        # The greeting alone has sequence 0; the requests count from 1 and wrap from 65535 to 1.
        self.assertEqual(sequences[0], 0)
        expected = [(n - 1) % 65535 + 1 for n in range(1, len(sequences))]
        self.assertEqual(sequences[1:], expected)
        self.assertGreater(len(sequences), 65540)


class CommandsThatCannotBeSent(PhaseTest):
    def test_a_command_longer_than_a_frame_fails_the_connection(self):
        result = self.build("    command break on error\n        echo " + "x" * 70000 + "\n").run()
        # The machine's notice comes first; the failure summary follows it.
        self.assertTrue(result.stderr.startswith("***************** long command lines not "
                                                 "implemented ********************\n"),
                        result.stderr)
        self.assertIn(f"Machine failed with connection error: Connection to "
                      f"qn://127.0.0.1:{self.machine.port} timed out\n", result.stdout)
        self.assertEqual(self.machine.requests(fm.OP_EXECUTE), [])

    def test_a_required_expansion_without_a_value_fails_the_job(self):
        result = self.build("    command break on error\n        cc <<required>flags>\n").run()
        self.assertIn("The job main failed: The command parameter flags has no value\n",
                      result.stdout)
        self.assertEqual(self.machine.requests(fm.OP_EXECUTE), [])
        self.assertEqual(len(self.machine.requests(fm.OP_END_JOB)), 1)


class CorruptAnswers(PhaseTest):
    def test_each_corrupt_answer_ends_the_connection(self):
        job_items_bad = fm.data_item(1, 77)  # stream end of a job that is not executing
        rows = [
            (fm.OP_STEP_START, b"\0\0", fm.OP_EXECUTE),
            (fm.OP_STEP_START, fm.u32(6), fm.OP_EXECUTE),
            (fm.OP_STEP_START, fm.u32(2), fm.OP_EXECUTE),         # needs an error code
            (fm.OP_STEP_START, fm.u32(2) + fm.u32(5) + b"x", fm.OP_EXECUTE),  # only the code
            (fm.OP_STEP_START, fm.u32(3) + fm.u32(5), fm.OP_EXECUTE),  # needs a text too
            (fm.OP_STEP_START, b"\0", fm.OP_EXECUTE),
            (fm.OP_POLL, bytes([12, 15]), fm.OP_ADD_OUTPUT),    # items after 12 still count
            (fm.OP_EXECUTE, b"\0", fm.OP_POLL),
            (fm.OP_EXECUTE, fm.u32(10), fm.OP_POLL),
            (fm.OP_EXECUTE, fm.u32(6) + b"\1", fm.OP_POLL),      # needs a code and a text
            (fm.OP_POLL, bytes([15]), fm.OP_ADD_OUTPUT),
            (fm.OP_POLL, bytes([18]), fm.OP_ADD_OUTPUT),
            (fm.OP_POLL, bytes([4, 1, 0]), fm.OP_ADD_OUTPUT),    # cut short
            (fm.OP_POLL, job_items_bad, fm.OP_ADD_OUTPUT),
            (fm.OP_INPUT_TRANSFER, b"\0", fm.OP_STEP_START),
            (fm.OP_INPUT_TRANSFER, fm.u32(7), fm.OP_STEP_START),
            (fm.OP_ADD_OUTPUT, fm.u32(9), fm.OP_OUTPUT_TRANSFER),
            (fm.OP_ADD_OUTPUT, fm.u32(0) + b"x", fm.OP_OUTPUT_TRANSFER),
            (fm.OP_OUTPUT_TRANSFER, b"\0\0", fm.OP_END_JOB),
            (fm.OP_OUTPUT_TRANSFER, fm.u32(9), fm.OP_END_JOB),
        ]
        for opcode, answer, never in rows:
            with self.subTest(opcode=opcode, answer=answer):
                machine = fm.FakeMachine()
                machine.handlers[opcode] = lambda s, p, answer=answer: answer
                body = ("    inputs\n        in.txt\n    outputs\n        out.txt\n"
                        "    command break on error\n        run\n")
                build = self.build(body, {"in.txt": b"x"}, machine=machine)
                result = build.run()
                machine.close()
                # A protocol error ends in the panic report, which packs the logs.
                self.assertIn("Panicking...", result.stderr)
                self.assertEqual(result.returncode, 1)
                with tarfile.open(os.path.join(build.project, "panic.bin")) as archive:
                    message = archive.extractfile("panic.message.txt").read().decode()
                self.assertTrue(message.startswith("protocol error\tmessage\t"), message)
                self.assertEqual(machine.requests(never), [])


class StepStartRefusals(PhaseTest):
    def test_a_refused_step_start_fails_the_job_and_ends_it_at_once(self):
        for answer in [fm.u32(1), fm.u32(2) + fm.u32(5), fm.u32(3) + fm.u32(5) + b"no room",
                       fm.u32(4), fm.u32(5), fm.u32(1) + b"extra"]:
            with self.subTest(answer=answer):
                machine = fm.FakeMachine()
                machine.handlers[fm.OP_STEP_START] = lambda s, p, answer=answer: answer
                body = ("    outputs\n        out.txt\n"
                        "    command break on error\n        run\n")
                result = self.build(body, machine=machine).run()
                machine.close()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "Scheduling jobs\nRunning jobs\nThe job main failed\n"
                                 "Generating the build log\nAt least one job failed\n")
                self.assertEqual(machine.requests(fm.OP_EXECUTE), [])
                self.assertEqual(machine.requests(fm.OP_ADD_OUTPUT), [])
                self.assertEqual(len(machine.requests(fm.OP_END_JOB)), 1)


class HangUps(PhaseTest):
    def test_a_machine_that_hangs_up_mid_phase_ends_the_run_cleanly(self):
        big = os.urandom(4 * 65536)
        for opcode, nth in [(fm.OP_INPUT_TRANSFER, 2), (fm.OP_POLL, 1), (fm.OP_OUTPUT_TRANSFER, 2),
                            (fm.OP_EXECUTE, 1), (fm.OP_ADD_OUTPUT, 1)]:
            with self.subTest(opcode=opcode):
                machine = fm.FakeMachine()
                machine.archive = fm.paxgz([("out.bin", "file", big)])
                count = [0]

                def hang_up(session, payload, count=count, nth=nth, opcode=opcode):
                    count[0] += 1
                    if count[0] >= nth:
                        return None
                    return fm.default_handler(session, payload)

                machine.handlers[opcode] = hang_up
                result = self.build("    inputs\n        in.bin\n    outputs\n        out.bin\n"
                                    "    command break on error\n        run\n",
                                    {"in.bin": big}, machine=machine).run()
                machine.close()
                self.assertIn("Machine failed with connection error: ", result.stdout)
                self.assertIn("At least one job failed\n", result.stdout)
                self.assertEqual(result.returncode, 1)
                self.assertIn("FAILED: main on m ", result.stderr)
                self.assertNotIn("panicked", result.stderr)


class PollPacing(PhaseTest):
    def poll_gaps(self, answers, body="    command break on error\n        run\n"):
        """Answers polls from `answers` once the command runs; the gaps between polls."""
        self.machine.process_outcome = lambda s, p: None

        def poll(session, payload):
            if not session.executed:
                return bytes([12])
            if answers:
                return answers.pop(0)
            return fm.finished(1)

        self.machine.handlers[fm.OP_POLL] = poll
        result = self.build(body).run()
        self.assertIn("The job main succeeded\n", result.stdout)
        execute_time = self.machine.requests(fm.OP_EXECUTE)[0][0]
        times = [t for t, _, _ in self.machine.requests(fm.OP_POLL) if t > execute_time]
        return [b - a for a, b in zip(times, times[1:])]

    def assertGap(self, gap, expected, index):
        # Timers never fire early; loopback and scheduling add a little.
        self.assertGreaterEqual(gap, expected * 0.95, f"gap {index}")
        self.assertLess(gap, expected + 0.08, f"gap {index}")

    def test_backoff_grows_on_idle_polls_and_resets_on_news(self):
        idle = bytes([12])
        news = fm.data_item(0, 1, b"hello")
        answers = [idle, idle, idle, idle, news, idle, idle + fm.data_item(2, 1, b"e"), idle]
        gaps = self.poll_gaps(answers)
        expected = [0.001, 0.010, 0.100, 1.0, 0.0, 0.001, 0.010, 0.100]
        for i, value in enumerate(expected):
            self.assertGap(gaps[i], value, i)

    def test_load_reports_release_a_deferred_start(self):
        starts = []

        def start(session, payload):
            starts.append(payload)
            return fm.u32(8 if len(starts) == 1 else 0)

        reports = [bytes([16, 10]), bytes([16, 10]), bytes([16, 25])]

        def poll(session, payload):
            if reports:
                return reports.pop(0)
            if session.executed:
                return fm.finished(1)
            return bytes([12])

        self.machine.handlers[fm.OP_START_JOB] = start
        self.machine.handlers[fm.OP_POLL] = poll
        self.machine.process_outcome = lambda s, p: None
        result = self.build("    command break on error\n        run\n").run()
        self.assertIn("The job main succeeded\n", result.stdout)
        self.assertEqual(len(starts), 2)
        self.assertEqual(starts[0], starts[1])  # sent again with the same job ID
        polls = [t for t, _, _ in self.machine.requests(fm.OP_POLL)]
        start_times = [t for t, _, _ in self.machine.requests(fm.OP_START_JOB)]
        before = [t for t in polls if t < start_times[1]]
        # Below the factor the polls are idle (1 ms, then 10 ms); the releasing report is news.
        self.assertGap(before[1] - before[0], 0.001, 0)
        self.assertGap(before[2] - before[1], 0.010, 1)
        self.assertLess(start_times[1] - before[2], 0.05)

    def test_a_load_report_without_a_deferred_start_is_news(self):
        reports = [bytes([17, 1])] * 3
        gaps = self.poll_gaps(reports)
        for i in range(3):
            self.assertLess(gaps[i], 0.05, f"gap {i}")


class HostileArchives(PhaseTest):
    def test_entries_outside_the_root_are_refused(self):
        # The outputs are asked for, so that the extraction's own refusals are what stops them.
        cannot = "which cannot be created"
        not_asked = "which is not one of the outputs asked for"
        rows = [
            ("dotdot", ["out.txt"], [("../escape.txt", "file", b"x")],
             f"../escape.txt, {not_asked}"),
            ("absolute", ["abs.txt"], [("/abs.txt", "file", b"x")],
             f"/abs.txt, {cannot}: Operation not permitted"),
            ("through a link", ["link", "link/x.txt"],
             [("link", "symlink", "../outside"), ("link/x.txt", "file", b"x")],
             f"link/x.txt, {cannot}: Too many levels of symbolic links"),
            ("hard link out", ["h"], [("h", "hardlink", "../outside/secret.txt")],
             f"h, a hard link to ../outside/secret.txt, {not_asked}"),
        ]
        for name, outputs, entries, refused in rows:
            with self.subTest(name=name):
                machine = fm.FakeMachine()
                machine.archive = fm.paxgz(entries)
                build = self.build("    outputs\n" + "".join(f"        {o}\n" for o in outputs) +
                                   "    command break on error\n        run\n", machine=machine)
                outside = os.path.join(build.top, "outside")
                os.mkdir(outside)
                with open(os.path.join(outside, "secret.txt"), "w") as f:
                    f.write("secret")
                before = sorted(os.listdir(build.top)), sorted(os.listdir(outside))
                result = build.run()
                machine.close()
                self.assertIn("Failed to extract the output archive for job main, "
                              "file create failed\n", result.stdout)
                self.assertIn(f"holds the entry {refused}\n", result.stdout)
                self.assertIn("The job main failed\n", result.stdout)
                self.assertEqual((sorted(os.listdir(build.top)), sorted(os.listdir(outside))),
                                 before)
                self.assertFalse(os.path.exists("/abs.txt"))
                self.assertEqual(read(os.path.join(outside, "secret.txt")), "secret")
                self.assertFalse(os.path.exists(os.path.join(build.project, "h")))

    def test_corrupt_and_truncated_archives_fail_the_job(self):
        whole = fm.paxgz([("out.txt", "file", os.urandom(200000))])
        rows = [
            ("not gzip", b"this is not an archive at all", "decompression failed"),
            ("truncated", whole[: len(whole) // 2], "unexpected end of file"),
        ]
        for name, archive, reason in rows:
            with self.subTest(name=name):
                machine = fm.FakeMachine()
                machine.archive = archive
                result = self.build("    outputs\n        out.txt\n"
                                    "    command break on error\n        run\n",
                                    machine=machine).run()
                machine.close()
                self.assertIn(f"Failed to extract the output archive for job main, {reason}\n",
                              result.stdout)
                self.assertIn("The job main failed\n", result.stdout)
                self.assertEqual(len(machine.requests(fm.OP_END_JOB)), 1)


class Transfers(PhaseTest):
    def test_inputs_in_order_and_outputs_in_place_across_many_chunks(self):
        big = os.urandom(3 * 65536 + 17)
        files = {"a/b/c.txt": b"c", "a/d.txt": b"d", "e f.txt": b"", "big.bin": big}
        self.machine.archive = fm.paxgz([("out", "dir", None), ("out/big.bin", "file", big),
                                         ("out/empty", "file", b""),
                                         ("out/l", "symlink", "big.bin")])
        body = ("    inputs\n        a/b/c.txt\n        a/d.txt\n        e f.txt\n        big.bin\n"
                "    outputs\n        out/big.bin\n        out/empty\n        out/l\n"
                "    command break on error\n        run\n")
        build = self.build(body, files)
        result = build.run()
        self.assertIn("The job main succeeded\n", result.stdout)
        session = self.machine.sessions[0]
        import gzip
        import io
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(session.inputs[1]))) as archive:
            names = [m.name for m in archive.getmembers()]
            self.assertEqual(names, ["a", "a/b", "a/b/c.txt", "a/d.txt", "big.bin", "e f.txt"])
            self.assertEqual(archive.extractfile("big.bin").read(), big)
        self.assertGreater(len(self.machine.requests(fm.OP_INPUT_TRANSFER)), 1)
        self.assertEqual(read(os.path.join(build.project, "out/big.bin"), "rb"), big)
        self.assertEqual(os.path.getsize(os.path.join(build.project, "out/empty")), 0)
        self.assertEqual(os.readlink(os.path.join(build.project, "out/l")), "big.bin")
        names = self.machine.requests(fm.OP_ADD_OUTPUT)[0][2][2:]
        self.assertEqual(names, b"out\0out/big.bin\0out/empty\0out/l\0")
        # Chunks follow each other without waiting out a poll back-off.
        for opcode in (fm.OP_INPUT_TRANSFER, fm.OP_OUTPUT_TRANSFER):
            times = [t for t, _, _ in self.machine.requests(opcode)]
            self.assertGreater(len(times), 1)
            self.assertLess(max(b - a for a, b in zip(times, times[1:])), 0.05)

    def test_an_input_that_cannot_be_archived_fails_the_job(self):
        rows = [
            # The first entry fails on its path; a later one fails the archive being written.
            ("0pipe", "The job main failed when it could not process {dir}/0pipe, "
                      "The file is an unsupported type\n"),
            ("pipe", "Failed to create the input archive for job main, file open failed\n"),
        ]
        for fifo, message in rows:
            with self.subTest(fifo=fifo):
                machine = fm.FakeMachine()
                build = self.build(f"    inputs\n        a.txt\n        {fifo}\n"
                                   "    command break on error\n        run\n",
                                   {"a.txt": b"a"}, machine=machine)
                os.mkfifo(os.path.join(build.project, fifo))
                result = build.run()
                machine.close()
                directory = os.path.realpath(build.project)
                self.assertIn(message.format(dir=directory), result.stdout)
                self.assertIn("The job main failed\n", result.stdout)
                self.assertEqual(machine.requests(fm.OP_STEP_START), [])
                self.assertEqual(len(machine.requests(fm.OP_END_JOB)), 1)

    def test_many_outputs_are_named_in_frames_that_fit(self):
        names = [f"out/{i:03d}-" + "n" * 240 for i in range(300)]
        body = ("    outputs\n" + "".join(f"        {n}\n" for n in names) +
                "    command break on error\n        run\n")
        result = self.build(body).run()
        self.assertIn("The job main succeeded\n", result.stdout)
        requests = self.machine.requests(fm.OP_ADD_OUTPUT)
        self.assertEqual(len(requests), 2)
        for _, _, payload in requests:
            self.assertLess(len(payload), 65526)
        sent = b"".join(p[2:] for _, _, p in requests).split(b"\0")[:-1]
        self.assertEqual(sent, [b"out"] + [n.encode() for n in names])

    def test_owners_without_a_name_are_sent_by_number(self):
        build = self.build("    inputs\n        mine.txt\n    command break on error\n        run\n",
                           {"mine.txt": b"x"})
        os.chown(os.path.join(build.project, "mine.txt"), 54321, 54322)
        result = build.run()
        self.assertIn("The job main succeeded\n", result.stdout)
        import gzip
        import io
        data = gzip.decompress(self.machine.sessions[0].inputs[1])
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            member = archive.getmember("mine.txt")
            self.assertEqual((member.uid, member.gid), (54321, 54322))
            self.assertEqual((member.uname, member.gname), ("54321", "54322"))

    def test_a_failed_job_fetches_its_failed_outputs_after_a_reset(self):
        self.machine.handlers[fm.OP_ADD_OUTPUT] = lambda s, p: (
            fm.u32(6) + b"out.txt\0" if p[2:] == b"out.txt\0" else fm.u32(0))
        self.machine.archive = fm.paxgz([("log.txt", "file", b"why")])
        body = ("    outputs\n        out.txt\n    failed outputs\n        log.txt\n"
                "    command break on error\n        run\n")
        build = self.build(body)
        result = build.run()
        self.assertIn("The job main failed\n", result.stdout)
        opcodes = [op for _, op, _ in self.machine.log if op in (9, 10, 11)]
        self.assertEqual(opcodes, [9, 10, 9, 11])
        self.assertEqual(read(os.path.join(build.project, "log.txt")), "why")

    def test_an_arrived_output_releases_its_reader_before_the_archive_ends(self):
        # Job "make" sends back "gen/one.txt" first and then a file spanning many chunks;
        # "use" reads "gen/one.txt" and starts while the rest is still arriving. The build runs
        # from the directory above the script, so keys are relative to there.
        big = os.urandom(8 * 65536)
        archives = {}

        def output_archive(session, job_id):
            asked = b"".join(session.outputs[job_id])
            if b"gen/one.txt" in asked and b"gen/big.bin" in asked:
                return fm.paxgz([("gen/one.txt", "file", b"1"), ("gen/big.bin", "file", big)])
            return fm.paxgz([("used.txt", "file", b"u")])

        self.machine.output_archive = output_archive
        script_body = ("    outputs\n        gen/one.txt\n        gen/big.bin\n"
                       "    command break on error\n        make\n"
                       "job use\n    machine\n        m\n    inputs\n        gen/one.txt\n"
                       "    outputs\n        used.txt\n    command break on error\n        use\n"
                       "project main\n    build\n        make\n        use\n")
        build = self.build(script_body)
        script = os.path.join(build.project, "build.txt")
        with open(script) as f:
            text = f.read().replace("job main\n", "job make\n")
        with open(script, "w") as f:
            f.write(text)
        result = build.run(build.top, "project/build.txt")
        self.assertIn("The job make succeeded\n", result.stdout)
        self.assertIn("The job use succeeded\n", result.stdout)
        self.assertEqual(read(os.path.join(build.project, "gen/big.bin"), "rb"), big)
        self.assertEqual(read(os.path.join(build.project, "used.txt")), "u")
        starts = self.machine.requests(fm.OP_START_JOB)
        transfers = [t for t, _, p in self.machine.requests(fm.OP_OUTPUT_TRANSFER) if p[1] == 1]
        self.assertEqual(len(starts), 2)
        self.assertLess(starts[1][0], transfers[-1])


if __name__ == "__main__":
    unittest.main()
