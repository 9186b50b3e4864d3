"""What a user sees when a build does not succeed, from real runs of quorl against quorld: the
exit status, standard output, the failure summary on standard error and the jobs that never ran
in build_log.xml; interrupts that stop a build in order; the automated idle limit; progress
lines through a pipe; write failures while other requests are out. Run by ctest with
QUORL_BINARY and QUORLD naming the programs."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import (QN, QUORL, RealRun, command, job_block, machine_block,  # noqa: E402
                      parse_build_log, running)

START = "Scheduling jobs\nRunning jobs\n"
SUCCEEDED = "Generating the build log\nAll jobs successfully completed\n"
FAILED = "Generating the build log\nAt least one job failed\n"
INTERRUPTED = "Generating the build log\nThe build was interrupted\n"


def link_job(machine):
    """A job that waits for the compile job's object."""
    return job_block("link", machine, "    inputs\n        main.o\n    outputs\n        app\n" +
                     command("sh", "-c", "cat main.o > app"))


def compile_job(machine, *command_lines):
    return job_block("compile", machine, "    outputs\n        main.o\n" + command(*command_lines))


def project(*names):
    return "project main\n    build\n" + "".join(f"        {name}\n" for name in names)


def refusing_port(test):
    """A URL whose port refuses connections for the whole test: bound, never listening, so no
    other test's server can take the port meanwhile."""
    bound = socket.socket()
    test.addCleanup(bound.close)
    bound.bind(("127.0.0.1", 0))
    return f"qn://127.0.0.1:{bound.getsockname()[1]}"


class FailureTest(unittest.TestCase):
    def start_run(self):
        run_dir = RealRun("quorl-failures-")
        self.addCleanup(self.close_run, run_dir)
        return run_dir

    def close_run(self, run_dir):
        self.assertEqual(run_dir.close(), [], "processes left working in the test directory")

    def wait_for_file(self, path, process, limit=60):
        deadline = time.monotonic() + limit
        while not os.path.exists(path):
            self.assertIsNone(process.poll(), "quorl ended before the job started")
            self.assertLess(time.monotonic(), deadline, "the job never started")
            time.sleep(0.02)


class WhatTheUserSees(FailureTest):
    def test_each_way_a_build_ends(self):
        started = "touch {marker}; sleep 60"  # the job tells the test it runs
        rows = [
            # (name, compile command, what happens, status, standard output after START,
            #  texts of standard error, jobs not run)
            ("every job succeeds", ("sh", "-c", "echo made > main.o"), None, 0,
             "The job compile succeeded\nThe job link succeeded\n" + SUCCEEDED, [], []),
            ("a compile error",
             ("sh", "-c", "echo 'main.c:3:5: error: expected ; before }' >&2; exit 1"), None, 1,
             "The job compile failed\n" + FAILED,
             ["FAILED: compile on m1 (@): the command exited with status 1\n"
              "sh -c 'echo '\\''main.c:3:5: error: expected ; before }'\\'' >&2; exit 1'\n"
              "main.c:3:5: error: expected ; before }\n",
              "Not run:\n  link (waits for compile)\n"], ["link"]),
            ("a command that cannot start", ("no-such-compiler-here", "main.c"), None, 1,
             "The job compile failed\n" + FAILED,
             ["FAILED: compile on m1 (@): the command could not be run: ",
              "no-such-compiler-here main.c\n", "  link (waits for compile)\n"], ["link"]),
            ("a missing output", ("true",), None, 1,
             "The job compile failed\n" + FAILED,
             ["FAILED: compile on m1 (@): An output file was missing; missing file: main.o\n"],
             ["link"]),
            ("a machine killed mid-job", ("sh", "-c", started), "kill machine", 1,
             None, ["FAILED: compile on m1 (@): the connection to the machine was lost",
                    "  link (waits for compile)\n"], ["link"]),
            ("an unreachable machine", ("true",), "unreachable", 1,
             "Machine failed with connection error: Connection to @ failed, error 111\n" + FAILED,
             ["Machines that failed:\n  m1 (@): Connection to @ failed, error 111\n",
              "  compile (No machine path could take the job)\n",
              "  link (waits for compile)\n"], ["compile", "link"]),
        ]
        rows += [(f"{signal.Signals(number).name}", ("sh", "-c", started), number, 1,
                  INTERRUPTED, ["Stopped by the interrupt:\n  compile\n"], ["link"])
                 for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
        for name, compile_command, action, status, out, err_texts, not_run in rows:
            with self.subTest(name):
                run_dir = self.start_run()
                machine = run_dir.machine()
                url = refusing_port(self) if action == "unreachable" else machine.url()
                script = (f"machine m1\n    path list\n        {url}\n" +
                          compile_job("m1", *compile_command) + link_job("m1") +
                          project("compile", "link"))
                marker = os.path.join(run_dir.top, "started")
                run_dir.write_script(script.replace("{marker}", marker))
                with running(run_dir.start()) as quorl:
                    if action == "kill machine" or isinstance(action, signal.Signals):
                        self.wait_for_file(marker, quorl)
                        if action == "kill machine":
                            machine.process.kill()
                        else:
                            quorl.send_signal(action)
                    result_out, result_err = quorl.communicate(timeout=90)
                self.assertEqual(quorl.returncode, status, result_out + result_err)
                if out is not None:
                    self.assertEqual(result_out, START + out.replace("@", url))
                else:
                    self.assertIn("The job compile failed\n", result_out)
                for text in err_texts:
                    self.assertIn(text.replace("@", url), result_err)
                self.assertNotIn("panicked", result_err)
                if status == 0:
                    self.assertEqual(result_err, "")
                else:
                    self.assertIn("Build log: " + run_dir.path("build_log.xml") + "\n", result_err)
                root = parse_build_log(self, run_dir.path("build_log.xml"))
                self.assertEqual(sorted(e.get("name") for e in root.findall(QN + "NotRun")),
                                 not_run)
                self.assertEqual(run_dir.leftovers(), [])

    @unittest.skipUnless(shutil.which("cc"), "no C compiler")
    def test_a_real_compiler_error_reaches_the_terminal(self):
        run_dir = self.start_run()
        machine = run_dir.machine()
        with open(run_dir.path("main.c"), "w") as f:
            f.write("int main(void) {\n  return 0\n}\n")
        run_dir.write_script(machine_block("m1", machine) + job_block(
            "compile", "m1", "    inputs\n        main.c\n    outputs\n        main.o\n" +
            command("cc", "-c", "main.c", "-o", "main.o")) + project("compile"))
        result = run_dir.run()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("FAILED: compile on m1 (" + machine.url() +
                      "): the command exited with status 1\ncc -c main.c -o main.o\n",
                      result.stderr)
        # The compiler's own line, with its file and line number.
        self.assertRegex(result.stderr, r"\nmain\.c:2:\d+: error: ")


class StoppingABuild(FailureTest):
    def test_an_automated_build_without_progress_stops_at_the_idle_limit(self):
        run_dir = self.start_run()
        machine = run_dir.machine()  # its defaults: held polls that end in load reports
        # The command's first line is progress: the idle time starts once it runs.
        run_dir.write_script(machine_block("m1", machine) + job_block(
            "main", "m1", command("sh", "-c", "echo started; exec sleep 600")))
        with running(run_dir.start(QUORL_TEST_IDLE_LIMIT_S="2")) as quorl:
            out, err = quorl.communicate(timeout=120)
        self.assertEqual(quorl.returncode, 1, out + err)
        self.assertIn("No job made progress for 2 seconds: the automated build stops\n", out)
        self.assertTrue(out.endswith("The job main failed\n" + FAILED), out)
        self.assertNotIn("Machine failed", out)
        self.assertNotIn("panicked", err)
        self.assertIn("FAILED: main on m1 (" + machine.url() +
                      "): stopped by the automated idle limit\n"
                      "sh -c 'echo started; exec sleep 600'\nstarted\n", err)
        parse_build_log(self, run_dir.path("build_log.xml"))

    def test_progress_lines_reach_a_pipe_as_jobs_end(self):
        run_dir = self.start_run()
        machine = run_dir.machine()
        go = os.path.join(run_dir.top, "go")
        # The second job ends only once the test has read the first job's line from the pipe.
        run_dir.write_script(
            machine_block("m1", machine) +
            job_block("first", "m1", command("true")) +
            job_block("second", "m1", command("sh", "-c", f"while [ ! -e {go} ]; do sleep 0.05; done")) +
            project("first", "second"))
        lines = []
        with running(run_dir.start()) as quorl:
            for line in quorl.stdout:
                lines.append(line)
                if line == "The job first succeeded\n":
                    open(go, "w").close()
            quorl.wait(timeout=60)
        self.assertEqual(quorl.returncode, 0, "".join(lines))
        self.assertIn("The job second succeeded\n", lines)

    def test_write_failures_while_other_requests_are_out(self):
        # Outputs larger than the file size limit fail as they are written, while the polls of
        # the other jobs are out: each job fails, the logs stay readable, no panic.
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                run_dir = self.start_run()
                machine = run_dir.machine()
                names = [f"j{k}" for k in range(jobs)]
                script = machine_block("m1", machine)
                for name in names:
                    script += job_block(name, "m1", f"    outputs\n        {name}.bin\n" + command(
                        "sh", "-c", f"head -c 4194304 /dev/urandom > {name}.bin"))
                run_dir.write_script(script + project(*names))

                def limited():
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

                result = subprocess.run([QUORL, "--automated", "build.txt"], cwd=run_dir.project,
                                        capture_output=True, text=True, timeout=120,
                                        env=run_dir.environment(), preexec_fn=limited)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertNotIn("panicked", result.stderr)
                for name in names:
                    self.assertIn(f"The job {name} failed\n", result.stdout)
                    self.assertFalse(os.path.exists(run_dir.path(f"{name}.bin")))
                root = parse_build_log(self, run_dir.path("build_log.xml"))
                self.assertEqual(len(root.findall(QN + "job")), jobs)

    def test_a_log_that_cannot_be_written_keeps_the_previous_build_log(self):
        # The command's output makes the connection log larger than the file size limit, but not
        # larger than what its stream buffers: the write fails only when the log is handed over.
        # That failure is reported as such, not as damage, and the previous build log stays.
        run_dir = self.start_run()
        machine = run_dir.machine()
        run_dir.write_script(machine_block("m1", machine) + job_block("main", "m1", command(
            "sh", "-c", "head -c 2000 /dev/zero | tr '\\0' x")))
        previous = '<?xml version="1.0" encoding="UTF-8"?>\n<qn:BuildLog/>\n'
        with open(run_dir.path("build_log.xml"), "w") as f:
            f.write(previous)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

        result = subprocess.run([QUORL, "--automated", "build.txt"], cwd=run_dir.project,
                                capture_output=True, text=True, timeout=120,
                                env=run_dir.environment(), preexec_fn=limited)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Cannot write to the log for connection m1, error 27\n", result.stdout)
        self.assertIn("The build log could not be completed; build_log.xml was left as it was\n",
                      result.stdout)
        self.assertNotIn("corrupt", result.stdout)
        self.assertNotIn("panicked", result.stderr)
        with open(run_dir.path("build_log.xml")) as f:
            self.assertEqual(f.read(), previous)
        self.assertEqual(run_dir.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
