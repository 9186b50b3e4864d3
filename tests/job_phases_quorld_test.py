"""quorl's job phases against real quorld machines on loopback: commands and their outcomes,
arguments as the machine runs them, a chain of jobs over two machines that consume each
other's outputs, more transfers than a connection runs at once, missing and failed outputs,
and a wide machine. Run by ctest with
QUORL_BINARY and QUORLD naming the programs."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import Machine  # noqa: E402

QUORL = os.environ.get("QUORL_BINARY", "quorl")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class QuorldTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="quorl-jobs-")
        self.project = os.path.join(self.top, "project")
        os.mkdir(self.project)
        self.machines = []

    def tearDown(self):
        for machine in self.machines:
            machine.stop()
        shutil.rmtree(self.top, ignore_errors=True)

    def machine(self, *options):
        # Work areas where they always were: the temporary directory of the test itself.
        machine = Machine(tempfile.gettempdir(), *options)
        self.machines.append(machine)
        return machine

    def script(self, text, machines):
        head = "".join(f"machine m{i + 1}\n    path list\n        {m.url()}\n"
                       for i, m in enumerate(machines))
        with open(os.path.join(self.project, "build.txt"), "w") as f:
            f.write(head + text)

    def run_quorl(self, where=None, script="build.txt"):
        # quorl's temporary files stay in the test's directory, whatever a failed run leaves.
        environment = dict(os.environ, TMPDIR=self.top)
        return subprocess.run([QUORL, "--automated", script], cwd=where or self.project,
                              capture_output=True, text=True, timeout=90, env=environment)

    def path(self, name):
        return os.path.join(self.project, name)


# A command that appends its arguments, one bracketed per argument, as a line of args.txt.
RECORD = "    command break on error\n        sh\n            -c\n" \
         "            printf '[%s]' \"$@\" >> args.txt; echo >> args.txt\n            x\n"


class Commands(QuorldTest):
    def test_outcomes_and_modifiers(self):
        machine = self.machine()
        rows = [
            # (modifier, commands, ran, outcome)
            ("break on error", ["echo out; echo err >&2; exit 0", "exit 3", "true"],
             ["1", "2"], "failed"),
            ("complete with error", ["exit 1", "true", "true"], ["1", "2", "3"], "failed"),
            ("ignore error", ["kill -9 $$", "exit 2", "true"], ["1", "2", "3"], "succeeded"),
            ("break on error", ["kill -TERM $$", "true"], ["1"], "failed"),
        ]
        for modifier, commands, ran, outcome in rows:
            with self.subTest(modifier=modifier, commands=commands):
                body = f"    failed outputs\n        ran.txt\n    outputs\n        ran.txt\n" \
                       f"    command {modifier}\n"
                for number, command in enumerate(commands, 1):
                    body += (f"        sh\n            -c\n"
                             f"            echo {number} >> ran.txt; {command}\n")
                if os.path.exists(self.path("ran.txt")):
                    os.remove(self.path("ran.txt"))
                self.script("job main\n    machine\n        m1\n" + body, [machine])
                result = self.run_quorl()
                self.assertEqual(result.returncode, 0 if outcome == "succeeded" else 1,
                                 result.stdout + result.stderr)
                self.assertIn(f"The job main {outcome}\n", result.stdout)
                self.assertEqual(read(self.path("ran.txt")).split(), ran)

    def test_commands_that_cannot_start(self):
        machine = self.machine()
        rows = [
            # A missing executable and one named by an unset environment variable.
            ("        no-such-program-here\n", "failed"),
            ("        <<environment>QUORL_TEST_UNSET_VARIABLE>\n", "failed"),
        ]
        for command, outcome in rows:
            with self.subTest(command=command):
                body = ("    outputs\n        after.txt\n    command break on error\n" + command +
                        "        sh\n            -c\n            touch after.txt\n")
                self.script("job main\n    machine\n        m1\n" + body, [machine])
                result = self.run_quorl()
                self.assertIn(f"The job main {outcome}\n", result.stdout)
                self.assertFalse(os.path.exists(self.path("after.txt")))

    def test_environment_arguments_are_taken_on_the_machine(self):
        machine = self.machine()
        body = ("    environment replace\n        GREETING = hello there\n"
                "    outputs\n        args.txt\n"
                "    command break on error\n        sh\n            -c\n"
                "            printf '[%s]' \"$@\" > args.txt\n            x\n"
                "            <<environment>GREETING>\n            GREETING\n")
        self.script("job main\n    machine\n        m1\n" + body, [machine])
        result = self.run_quorl()
        self.assertIn("The job main succeeded\n", result.stdout)
        self.assertEqual(read(self.path("args.txt")), "[hello there][GREETING]")

    def test_enumerations_and_repeated_members_as_the_machine_receives_them(self):
        machine = self.machine()
        body = ("    value\n        inc = a\n        inc = b c\n        x = 1\n        x = 2\n"
                "        y = p\n        y = q\n"
                "    path\n        src = sub/one.c\n        src = sub/two.c\n"
                "    outputs\n        args.txt\n" + RECORD +
                "            -I<inc>\n            <<enumerate>x>\n            <<enumerate within x>y>\n"
                "            <<enumerate within y>src>\n"
                "            <<enumerate along, base name>src>.o\n            <<file name>src>\n")
        self.script("job main\n    machine\n        m1\n" + body, [machine])
        result = self.run_quorl()
        self.assertIn("The job main succeeded\n", result.stdout)
        # The chain x, y, src runs like an odometer, src fastest; "along" follows src; the
        # multi-valued members repeat their arguments in every execution.
        expected = [f"[-Ia][-Ib c][{x}][{y}][sub/{s}.c][sub/{s}.o][one.c][two.c]"
                    for x in ("1", "2") for y in ("p", "q") for s in ("one", "two")]
        self.assertEqual(read(self.path("args.txt")).splitlines(), expected)


class Chain(QuorldTest):
    BIG = 20 * 1024 * 1024

    def chain_script(self):
        return (
            "job one\n    machine\n        m1\n    inputs\n        src/seed.txt\n"
            "    outputs\n        gen/a file.txt\n        gen/\u00fcber.txt\n        gen/empty\n"
            "        gen/big.bin\n        gen/link\n        gen/dir\n"
            "    command break on error\n        sh\n            -c\n"
            "            mkdir -p gen/dir && cp src/seed.txt 'gen/a file.txt' && "
            "echo \u00fc > gen/\u00fcber.txt && : > gen/empty && "
            f"head -c {self.BIG} /dev/zero | tr '\\0' 'z' > gen/big.bin && "
            "ln -s 'a file.txt' gen/link\n"
            "job two\n    machine\n        m2\n    inputs\n        gen/a file.txt\n"
            "        gen/\u00fcber.txt\n        gen/empty\n        gen/big.bin\n        gen/link\n"
            "        gen/dir\n    outputs\n        stage/summary.txt\n"
            "    command break on error\n        sh\n            -c\n"
            "            mkdir -p stage && { cat gen/link gen/\u00fcber.txt; stat -c %s gen/big.bin; "
            "stat -c %s gen/empty; test -d gen/dir && echo dir; } > stage/summary.txt\n"
            "job three\n    machine\n        m1\n    inputs\n        stage/summary.txt\n"
            "    outputs\n        final.txt\n"
            "    command break on error\n        sh\n            -c\n"
            "            { echo final; cat stage/summary.txt; } > final.txt\n"
            "project main\n    build\n        one\n        two\n        three\n")

    def check_chain(self, where, script):
        os.makedirs(self.path("src"), exist_ok=True)
        with open(self.path("src/seed.txt"), "w") as f:
            f.write("seed\n")
        result = self.run_quorl(where, script)
        for job in ("one", "two", "three"):
            self.assertIn(f"The job {job} succeeded\n", result.stdout)
        self.assertEqual(read(self.path("final.txt")),
                         f"final\nseed\n\u00fc\n{self.BIG}\n0\ndir\n")
        self.assertEqual(os.readlink(self.path("gen/link")), "a file.txt")
        self.assertEqual(os.path.getsize(self.path("gen/big.bin")), self.BIG)
        self.assertEqual(hashlib.sha256(read(self.path("gen/big.bin"), "rb")).hexdigest(),
                         hashlib.sha256(b"z" * self.BIG).hexdigest())
        self.assertTrue(os.path.isdir(self.path("gen/dir")))

    def test_chain_over_two_machines_from_the_script_directory(self):
        self.script(self.chain_script(), [self.machine(), self.machine()])
        self.check_chain(self.project, "build.txt")

    def test_chain_from_a_parent_directory(self):
        self.script(self.chain_script(), [self.machine(), self.machine()])
        self.check_chain(self.top, "project/build.txt")


class ManyTransfers(QuorldTest):
    # More jobs with inputs and outputs on one connection than it runs transfers at once:
    # the others wait for their turn, and every job still sends its input and brings back
    # its output.
    def test_jobs_beyond_the_transfers_at_once_take_their_turn(self):
        count = 12
        os.makedirs(self.path("in"))
        jobs = ""
        for i in range(count):
            with open(self.path(f"in/f{i}"), "w") as f:
                f.write(f"input {i}\n")
            jobs += (f"job j{i}\n    machine\n        m1\n    inputs\n        in/f{i}\n"
                     f"    outputs\n        out/f{i}\n    command break on error\n"
                     f"        sh\n            -c\n            mkdir -p out && cp in/f{i} out/f{i}\n")
        project = "project main\n    build\n" + "".join(f"        j{i}\n" for i in range(count))
        self.script(jobs + project, [self.machine("--slots", "2")])
        result = self.run_quorl()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for i in range(count):
            self.assertIn(f"The job j{i} succeeded\n", result.stdout)
            self.assertEqual(read(self.path(f"out/f{i}")), f"input {i}\n")


class WorkingDirectory(QuorldTest):
    def test_a_job_whose_files_reach_above_its_script_runs_in_the_script_directory(self):
        machine = self.machine()
        os.makedirs(self.path("common"))
        os.makedirs(self.path("sub"))
        with open(self.path("common/h.h"), "w") as f:
            f.write("header\n")
        with open(self.path("sub/local.txt"), "w") as f:
            f.write("local\n")
        with open(self.path("sub/build.txt"), "w") as f:
            f.write(f"machine m1\n    path list\n        {machine.url()}\n"
                    "job main\n    machine\n        m1\n    inputs\n        ../common/h.h\n"
                    "        local.txt\n    path\n        header = ../common/h.h\n"
                    "    outputs\n        out.txt\n    command break on error\n        sh\n"
                    "            -c\n            { pwd; cat \"$1\"; } > out.txt\n            x\n"
                    "            <header>\n")
        result = self.run_quorl(self.path("sub"))
        self.assertIn("The job main succeeded\n", result.stdout)
        where, header = read(self.path("sub/out.txt")).split("\n", 1)
        self.assertEqual(os.path.basename(where), "sub")
        self.assertEqual(header, "header\n")


class LinkedDirectories(QuorldTest):
    def test_inputs_reached_through_links_to_directories(self):
        machine = self.machine()
        os.makedirs(self.path("real/lib"))
        os.makedirs(os.path.join(self.top, "outside"))
        with open(self.path("real/lib/x.h"), "w") as f:
            f.write("x\n")
        with open(os.path.join(self.top, "outside/y.h"), "w") as f:
            f.write("y\n")
        os.symlink("real", self.path("vendor"))
        os.symlink(os.path.join(self.top, "outside"), self.path("ext"))
        rows = [
            # (inputs, what the machine shows of them)
            # The directories on the way are followed where the user's path goes through a
            # link, and arrive as directories.
            (["vendor/lib/x.h"], "test -d vendor && test ! -L vendor && cat vendor/lib/x.h",
             "x\n"),
            (["ext/y.h", "real/lib/x.h"], "test ! -L ext && cat ext/y.h real/lib/x.h", "y\nx\n"),
            # A link that is itself an input arrives as the link.
            (["vendor"], "test -L vendor && readlink vendor", "real\n"),
        ]
        for inputs, show, expected in rows:
            with self.subTest(inputs=inputs):
                if os.path.exists(self.path("shown.txt")):
                    os.remove(self.path("shown.txt"))
                listed = "".join(f"        {name}\n" for name in inputs)
                self.script("job main\n    machine\n        m1\n    inputs\n" + listed +
                            "    outputs\n        shown.txt\n    command break on error\n"
                            f"        sh\n            -c\n            {{ {show}; }} > shown.txt\n",
                            [machine])
                result = self.run_quorl()
                self.assertIn("The job main succeeded\n", result.stdout,
                              result.stdout + result.stderr)
                self.assertEqual(read(self.path("shown.txt")), expected)


class InlineMachine(QuorldTest):
    def test_a_machine_named_host_colon_port_is_reached_on_that_port(self):
        machine = self.machine()
        with open(self.path("build.txt"), "w") as f:
            f.write(f"job main\n    machine\n        127.0.0.1:{machine.port}\n"
                    "    outputs\n        out.txt\n    command break on error\n"
                    "        touch\n            out.txt\n")
        result = self.run_quorl()
        self.assertIn("The job main succeeded\n", result.stdout, result.stdout + result.stderr)
        self.assertTrue(os.path.exists(self.path("out.txt")))


class Outputs(QuorldTest):
    def test_a_missing_output_fails_the_job(self):
        machine = self.machine()
        self.script("job main\n    machine\n        m1\n    outputs\n        never.txt\n"
                    "    command break on error\n        true\n", [machine])
        result = self.run_quorl()
        self.assertIn("The job main failed\n", result.stdout)
        self.assertFalse(os.path.exists(self.path("never.txt")))

    def test_a_failed_job_brings_back_its_failed_outputs(self):
        machine = self.machine()
        self.script("job main\n    machine\n        m1\n    outputs\n        good.txt\n"
                    "    failed outputs\n        why.txt\n"
                    "    command break on error\n        sh\n            -c\n"
                    "            echo because > why.txt; exit 1\n", [machine])
        result = self.run_quorl()
        self.assertIn("The job main failed\n", result.stdout)
        self.assertEqual(read(self.path("why.txt")), "because\n")
        self.assertFalse(os.path.exists(self.path("good.txt")))


class Wide(QuorldTest):
    def test_a_wide_machine_gets_utf16_texts_and_its_separator(self):
        machine = self.machine("--wide")
        os.makedirs(self.path("d"))
        with open(self.path("d/f\u00e9.c"), "w") as f:
            f.write("input\n")
        body = ("    value\n        v = \u00e9t\u00e9 \U0001F600\n"
                "    path\n        p = d/f\u00e9.c\n"
                "    inputs\n        d/f\u00e9.c\n    outputs\n        args.txt\n        d/copy.c\n"
                "    command break on error\n        sh\n            -c\n"
                "            printf '[%s]' \"$@\" > args.txt; mkdir -p d; cat d/f\u00e9.c > d/copy.c\n"
                "            x\n            <v>\n            <p>\n")
        self.script("job main\n    machine\n        m1\n" + body, [machine])
        result = self.run_quorl()
        self.assertIn("The job main succeeded\n", result.stdout)
        self.assertEqual(read(self.path("args.txt")), "[\u00e9t\u00e9 \U0001F600][d\\f\u00e9.c]")
        self.assertEqual(read(self.path("d/copy.c")), "input\n")


if __name__ == "__main__":
    unittest.main()
