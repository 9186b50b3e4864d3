"""build_log.xml from real runs of quorl against quorld: every document checked with xmllint
and Python's parser, and element by element against what the run did. Run by ctest with
QUORL_BINARY and QUORLD naming the programs."""

import os
import pty
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import (read_terminal, QN, RealRun, command, job_block, jobs_by_name, lines_of,  # noqa: E402
                      machine_block, parse_build_log, project_block, seconds)


LOG_FAULTS = os.environ.get("QUORL_LOG_FAULTS")


class BuildLogTest(unittest.TestCase):
    def setUp(self):
        self.run_dir = RealRun("quorl-buildlog-")

    def tearDown(self):
        stray = self.run_dir.close()
        self.assertEqual(stray, [], "processes left working in the test directory")

    def machine(self, *options):
        return self.run_dir.machine(*options)

    def build(self, script, expect_status=0):
        """Runs quorl on `script`; answers (result, root of build_log.xml)."""
        self.run_dir.write_script(script)
        result = self.run_dir.run()
        self.assertEqual(result.returncode, expect_status, result.stdout + result.stderr)
        self.assertEqual(self.run_dir.leftovers(), [])
        root = parse_build_log(self, self.run_dir.path("build_log.xml"))
        self.check_root(root)
        return result, root

    def check_root(self, root):
        self.assertEqual(list(root.attrib), ["version", "StartTime", "BuildHost", "RunningTime"])
        self.assertEqual(root.get("version"), "0.1.2024")
        self.assertEqual(root.get("BuildHost"), socket.gethostname())
        self.assertRegex(root.get("StartTime"),
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+[-+]\d\d:\d\d$")
        self.assertRegex(root.get("RunningTime"), r"^\d+\.\d+$")
        for job in root.iter(QN + "job"):
            self.assertLessEqual(root.get("StartTime"), job.get("StartTime"))

    def check_machine(self, element, name, machine):
        self.assertEqual(element.get("name"), name)
        self.assertEqual(element.get("PathID"), "0")
        hops = element.findall(QN + "hop")
        self.assertEqual(len(hops), 1)
        self.assertEqual(hops[0].get("url"), machine.url())
        self.assertEqual(hops[0].get("to"), f"127.0.0.1:{machine.port}")
        self.assertEqual([hops[0].get(a) for a in ("MajorVersion", "MinorVersion", "build")],
                         ["0", "1", "0"])
        self.assertEqual(list(hops[0]), [])

    def check_job(self, job, machine, status, commands, outputs=(), attributes=None):
        """`commands`: per command (attributes, parameters, out lines, err lines, end
        element and its attributes); lines are texts, an end of None means none."""
        self.assertEqual(job.get("machine"), machine)
        self.assertEqual(job.get("PathID"), "0")
        self.assertEqual(job.get("status"), status)
        self.assertIsNotNone(job.get("StartTime"))
        self.assertGreater(seconds(job.get("RunningTime")), 0)
        for name, value in (attributes or {}).items():
            self.assertEqual(job.get(name), value, name)
        found = job.findall(QN + "command")
        self.assertEqual(len(found), len(commands))
        for element, (attrs, parameters, out, err, end) in zip(found, commands):
            self.assertEqual(dict(element.attrib), attrs)
            self.assertEqual([(p.get("value"), p.get("environment"))
                              for p in element.findall(QN + "parameter")], parameters)
            self.assertEqual([text for text, _ in lines_of(element, "out") if text], out)
            self.assertEqual([text for text, _ in lines_of(element, "err") if text], err)
            ends = [child for child in element
                    if child.tag not in (QN + "parameter", QN + "out", QN + "err")]
            if end is None:
                self.assertEqual(ends, [])
            else:
                self.assertEqual(len(ends), 1)
                self.assertEqual(ends[0].tag, QN + end[0])
                for name, value in end[1].items():
                    self.assertEqual(ends[0].get(name), value)
                self.assertGreater(seconds(ends[0].get("elapsed")), 0)
        self.assertEqual([o.text for o in job.findall(QN + "output")], list(outputs))

    def test_outcomes_of_one_machine(self):
        tools = os.path.join(self.run_dir.top, "tools.env")
        with open(tools, "w") as f:
            f.write("TOOL_GREETING=from tools\n")
        machine = self.machine("--devenv", f"tools={tools}")
        script = machine_block("m1", machine)
        script += job_block("good", "m1", "    development environment tools\n"
                            "    environment replace\n        GREETING = hi & <there>\n"
                            "    outputs\n        a.txt\n" +
                            command("sh", "-c", "echo hello > a.txt; echo \"$GREETING\"; "
                                    "echo \"$TOOL_GREETING\" >&2; printf 'x\\001y'") +
                            command("echo", "second"))
        script += job_block("exit3", "m1", command("sh", "-c", "echo before; exit 3") +
                            command("echo", "never"))
        script += job_block("missing", "m1", command("no-such-program-here", "arg"))
        script += job_block("unset", "m1",
                            command("<<environment>QUORL_TEST_UNSET_VARIABLE>", "arg"))
        script += job_block("refused", "m1", "    development environment nosuch\n" +
                            command("echo", "refused"))
        script += project_block(["good", "exit3", "missing", "unset", "refused"])
        result, root = self.build(script, expect_status=1)
        for name, outcome in (("good", "succeeded"), ("exit3", "failed"), ("missing", "failed"),
                              ("unset", "failed"), ("refused", "failed")):
            self.assertIn(f"The job {name} {outcome}\n", result.stdout)
        self.assertIn("Generating the build log\nAt least one job failed\n", result.stdout)

        machines = root.findall(QN + "machine")
        self.assertEqual(len(machines), 1)
        self.check_machine(machines[0], "m1", machine)
        self.assertEqual([child.tag for child in root],
                         [QN + "machine"] + [QN + "job"] * 5)
        jobs = jobs_by_name(self, root)
        self.assertEqual(sorted(jobs), ["exit3", "good", "missing", "refused", "unset"])
        starts = [job.get("StartTime") for job in root.findall(QN + "job")]
        self.assertEqual(starts, sorted(starts))

        good = jobs["good"]
        self.check_job(good, "m1", "succeeded", [
            ({"executable": "sh"},
             [("-c", None), ("echo hello > a.txt; echo \"$GREETING\"; echo \"$TOOL_GREETING\" "
                            ">&2; printf 'x\\001y'", None)],
             ["hi & <there>", "x\x01y"], ["from tools"], ("return", {"value": "0"})),
            ({"executable": "echo"}, [("second", None)], ["second"], [],
             ("return", {"value": "0"})),
        ], outputs=["a.txt"], attributes={"concurrency": "medium",
                                          "DevelopmentEnvironment": "tools"})
        self.assertEqual([(e.tag, dict(e.attrib)) for e in good.findall(QN + "ReplaceEnvironment")],
                         [(QN + "ReplaceEnvironment", {"name": "GREETING",
                                                       "value": "hi & <there>"})])
        out = lines_of(good.find(QN + "command"), "out")
        self.assertEqual([eol for text, eol in out if text], ["NL", None])
        for name in ("ErrorReason", "ErrorCode", "DelayTime", "ErrorPath"):
            self.assertIsNone(good.get(name))

        # Break on error: the second command of a failed one never runs.
        self.check_job(jobs["exit3"], "m1", "failed", [
            ({"executable": "sh"}, [("-c", None), ("echo before; exit 3", None)], ["before"], [],
             ("return", {"value": "3"}))])
        missing = jobs["missing"].find(QN + "command")
        self.assertEqual(missing.get("executable"), "no-such-program-here")
        self.assertEqual(missing.get("ErrorCode"), "2")
        self.assertTrue(missing.get("ErrorMessage"))
        self.check_job(jobs["missing"], "m1", "failed", [
            (dict(missing.attrib), [("arg", None)], [], [], None)])
        self.check_job(jobs["unset"], "m1", "failed", [
            ({"ExecutableFromEnvironment": "QUORL_TEST_UNSET_VARIABLE",
              "ErrorMessage": "Executable specified by an environment variable that is not set"},
             [("arg", None)], [], [], None)])
        self.check_job(jobs["refused"], "m1", "failed", [], attributes={
            "DevelopmentEnvironment": "nosuch",
            "ErrorReason": "The development environment is not known by the server"})
        for name in ("exit3", "missing", "unset"):
            self.assertIsNone(jobs[name].get("ErrorReason"), name)

    def test_output_lines_as_the_machine_sent_them(self):
        # Enough output for many polls (and throttling on the machine), lines of every kind.
        machine = self.machine()
        script = machine_block("m1", machine)
        script += job_block("volume", "m1", command(
            "sh", "-c", "head -c 400000 /dev/zero | tr '\\0' a | fold -w 99; "
            "printf 'x\\r\\ny\\377\\303Az\\342\\200\\250\\342\\202\\254\\tend' >&2"))
        script += project_block(["volume"])
        _, root = self.build(script)
        element = root.find(QN + "job/" + QN + "command")
        out = element.findall(QN + "out")
        # 400000 bytes in lines of 99 and a newline: 4040 full lines, then 40 bytes that no
        # line end follows.
        self.assertEqual(len(out), 4041)
        for number, line in enumerate(out):
            self.assertEqual(line.get("offset"), str(number * 100))
            self.assertEqual(line.get("EOL"), None if number == 4040 else "NL", number)
            text = (line.text or "") + "".join(
                (inline.tail or "") for inline in line
                if inline.tag in (QN + "elapsed", QN + "throttle"))
            self.assertEqual(text, "a" * (40 if number == 4040 else 99), number)
        err = element.findall(QN + "err")
        self.assertEqual([(e.get("offset"), e.get("EOL")) for e in err],
                         [("0", "CRNL"), ("3", "LINE SEPARATOR"), ("11", None)])
        self.assertEqual(lines_of(element, "err")[0][0], "x")
        marks = [(inline.tag, inline.get("value")) for inline in err[1]
                 if inline.tag == QN + "InvalidByte"]
        self.assertEqual(marks, [(QN + "InvalidByte", "ff"), (QN + "InvalidByte", "c3"),
                                 (QN + "InvalidByte", "41")])
        self.assertEqual("".join([err[1].text or ""] + [i.tail or "" for i in err[1]]), "yz")
        self.assertEqual(lines_of(element, "err")[2][0], "\u20ac\tend")

    def test_deferred_start_has_a_delay_time(self):
        machine = self.machine("--slots", "1")
        script = machine_block("m1", machine)
        for name in ("first", "second"):
            script += job_block(name, "m1", "    concurrency high\n" +
                                command("sh", "-c", f"sleep 0.3; echo {name}"))
        script += project_block(["first", "second"])
        _, root = self.build(script)
        jobs = root.findall(QN + "job")
        self.assertEqual(len(jobs), 2)
        delayed = [job for job in jobs if job.get("DelayTime") is not None]
        self.assertEqual(len(delayed), 1, "one start waits for the only slot")
        # The second start waits for the first job's process, which sleeps 0.3 s.
        self.assertGreater(seconds(delayed[0].get("DelayTime")), 0.2)
        self.assertEqual(jobs[1], delayed[0], "the deferred job starts last")
        for job in jobs:
            name = job.get("name")
            self.check_job(job, "m1", "succeeded", [
                ({"executable": "sh"}, [("-c", None), (f"sleep 0.3; echo {name}", None)],
                 [name], [], ("return", {"value": "0"}))], attributes={"concurrency": "high"})
            self.assertEqual(list(job.attrib)[-1], "DelayTime" if job is delayed[0]
                             else "concurrency")

    def test_several_machines(self):
        machines = [self.machine(), self.machine()]
        script = machine_block("m1", machines[0]) + machine_block("m2", machines[1])
        # a on m1 makes what b on m2 reads; c runs on m1 beside them.
        script += job_block("a", "m1", "    outputs\n        a.txt\n" +
                            command("sh", "-c", "echo from-a > a.txt"))
        script += job_block("b", "m2", "    inputs\n        a.txt\n    outputs\n        b.txt\n" +
                            command("sh", "-c", "cat a.txt; cat a.txt > b.txt"))
        script += job_block("c", "m1", "    concurrency low\n" + command("echo", "c"))
        script += project_block(["a", "b", "c"])
        _, root = self.build(script)
        machine_elements = root.findall(QN + "machine")
        self.assertEqual(sorted(m.get("name") for m in machine_elements), ["m1", "m2"])
        for element in machine_elements:
            self.check_machine(element, element.get("name"),
                               machines[int(element.get("name")[1]) - 1])
        jobs = jobs_by_name(self, root)
        self.assertEqual(sorted(jobs), ["a", "b", "c"])
        starts = [job.get("StartTime") for job in root.findall(QN + "job")]
        self.assertEqual(starts, sorted(starts))
        self.check_job(jobs["a"], "m1", "succeeded", [
            ({"executable": "sh"}, [("-c", None), ("echo from-a > a.txt", None)], [], [],
             ("return", {"value": "0"}))], outputs=["a.txt"])
        self.check_job(jobs["b"], "m2", "succeeded", [
            ({"executable": "sh"}, [("-c", None), ("cat a.txt; cat a.txt > b.txt", None)],
             ["from-a"], [], ("return", {"value": "0"}))], outputs=["b.txt"])
        self.check_job(jobs["c"], "m1", "succeeded", [
            ({"executable": "echo"}, [("c", None)], ["c"], [], ("return", {"value": "0"}))],
            attributes={"concurrency": "low"})
        self.assertLess(jobs["a"].get("StartTime"), jobs["b"].get("StartTime"))

    def test_an_agent_behind_a_server(self):
        agent = self.machine()
        server = self.machine("--agent", f"builder=127.0.0.1:{agent.port}")
        script = (f"machine m1\n    path\n        {server.url()}\n        qni://builder\n" +
                  job_block("main", "m1", command("echo", "hi")))
        _, root = self.build(script)
        hops = root.findall(QN + "machine/" + QN + "hop")
        self.assertEqual([dict(hop.attrib) for hop in hops], [
            {"url": server.url(), "to": f"127.0.0.1:{server.port}"},
            {"url": "qni://builder", "to": f"127.0.0.1:{agent.port}", "MajorVersion": "0",
             "MinorVersion": "1", "build": "0"}])
        self.check_job(root.find(QN + "job"), "m1", "succeeded", [
            ({"executable": "echo"}, [("hi", None)], ["hi"], [], ("return", {"value": "0"}))])

    def test_through_an_ssh_tunnel(self):
        machine = self.machine()
        ssh = self.run_dir.ssh_server()
        url = f"qns://buildhost:{machine.port}"
        self.run_dir.write_script(f"machine m1\n    path\n        {url}\n" +
                                  job_block("main", "m1", command("echo", "hi")))
        result = subprocess.run([os.environ.get("QUORL_BINARY", "quorl"), "--automated",
                                 "build.txt"], cwd=self.run_dir.project, capture_output=True,
                                text=True, timeout=60,
                                env=self.run_dir.environment(PATH=ssh.path()))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.run_dir.leftovers(), [], "the tunnel's directory remains")
        root = parse_build_log(self, self.run_dir.path("build_log.xml"))
        self.check_root(root)
        hop = root.find(QN + "machine/" + QN + "hop")
        self.assertEqual(list(hop.attrib), ["url", "to", "SshCommandLine", "MajorVersion",
                                            "MinorVersion", "build"])
        self.assertEqual(hop.get("url"), url)
        # A local socket has no numeric host and port.
        self.assertEqual(hop.get("to"), "unknown")
        self.assertRegex(hop.get("SshCommandLine"),
                         rf"^{ssh.directory}/bin/ssh -N -L {self.run_dir.tmp}/QNSSH\.\w{{6}}/QNSSH"
                         rf":127\.0\.0\.1:{machine.port} buildhost$")
        self.check_job(root.find(QN + "job"), "m1", "succeeded", [
            ({"executable": "echo"}, [("hi", None)], ["hi"], [], ("return", {"value": "0"}))])

    def test_wide_machine(self):
        machine = self.machine("--wide")
        # No "<" in it: in a command that would begin a parameter expansion.
        text = "\u00e9t\u00e9 \U0001F600 & \"q\" 'a' >"
        script = machine_block("m1", machine)
        script += job_block("wide", "m1", f"    environment replace\n        WIDE = {text}\n" +
                            command("sh", "-c", "echo \"$WIDE\"; echo \"$1\" >&2; exit 4", "x",
                                    text) +
                            command("<<environment>WIDE>"))
        script += project_block(["wide"])
        _, root = self.build(script, expect_status=1)
        self.check_machine(root.find(QN + "machine"), "m1", machine)
        job = root.find(QN + "job")
        self.check_job(job, "m1", "failed", [
            ({"executable": "sh"}, [("-c", None), ("echo \"$WIDE\"; echo \"$1\" >&2; exit 4", None),
                                    ("x", None), (text, None)],
             [text], [text], ("return", {"value": "4"}))])
        self.assertEqual([dict(e.attrib) for e in job.findall(QN + "ReplaceEnvironment")],
                         [{"name": "WIDE", "value": text}])

    def test_three_hundred_jobs_on_one_connection(self):
        # Job IDs run from 1 to 254 on a connection: the later jobs reuse the IDs of ended ones.
        machine = self.machine()
        names = [f"j{i}" for i in range(300)]
        script = machine_block("m1", machine)
        script += "".join(job_block(name, "m1", command("echo", f"out-{name}")) for name in names)
        script += project_block(names)
        _, root = self.build(script)
        self.assertEqual(len(root.findall(QN + "machine")), 1)
        self.assertEqual(len(root.findall(QN + "machine/" + QN + "hop")), 1)
        jobs = jobs_by_name(self, root)
        self.assertEqual(sorted(jobs), sorted(names))
        for name, job in jobs.items():
            self.check_job(job, "m1", "succeeded", [
                ({"executable": "echo"}, [(f"out-{name}", None)], [f"out-{name}"], [],
                 ("return", {"value": "0"}))])

    def test_all_output_already_made_writes_no_build_log(self):
        machine = self.machine()
        script = machine_block("m1", machine)
        with open(self.run_dir.path("in.txt"), "w") as f:
            f.write("in\n")
        script += job_block("make", "m1", "    inputs\n        in.txt\n    outputs\n        made.txt\n" +
                            command("sh", "-c", "echo made > made.txt"))
        script += project_block(["make"])
        self.build(script)
        os.remove(self.run_dir.path("build_log.xml"))
        result = self.run_dir.run()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("All output is already made\n", result.stdout)
        self.assertFalse(os.path.exists(self.run_dir.path("build_log.xml")))
        self.assertEqual(self.run_dir.leftovers(), [])

    def test_an_unreachable_machine(self):
        # Bound but never listening for the whole test, so no other test's server takes it.
        unused = socket.socket()
        self.addCleanup(unused.close)
        unused.bind(("127.0.0.1", 0))
        url = f"qn://127.0.0.1:{unused.getsockname()[1]}"
        script = (f"machine m1\n    path\n        {url}\n" +
                  job_block("main", "m1", command("echo", "hi")))
        result, root = self.build(script, expect_status=1)
        self.assertIn("At least one job failed\n", result.stdout)
        # Standard error names the machine, why it failed, and the job that never ran.
        self.assertIn(f"m1 ({url}): Connection to {url} failed, error 111\n", result.stderr)
        self.assertIn("  main (No machine path could take the job)\n", result.stderr)
        [not_run] = root.findall(QN + "NotRun")
        self.assertEqual(not_run.get("name"), "main")
        [machine] = root.findall(QN + "machine")
        [hop] = machine.findall(QN + "hop")
        self.assertEqual(hop.get("url"), url)
        [error] = hop.findall(QN + "error")
        self.assertEqual((error.get("type"), error.get("code")), ("connection", "111"))
        self.assertIn(url, error.text)
        # The job never reached the machine: nothing ran that a job element could tell.
        self.assertEqual(root.findall(QN + "job"), [])

    def test_a_build_log_that_cannot_take_its_place(self):
        # As root no permission stops the write: a directory in the document's place does.
        machine = self.machine()
        self.run_dir.write_script(machine_block("m1", machine) +
                                  job_block("main", "m1", command("echo", "hi")))
        os.mkdir(self.run_dir.path("build_log.xml"))
        result = self.run_dir.run()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("The job main succeeded\n", result.stdout)
        self.assertIn("Cannot create the build log, error 21\n", result.stdout)
        self.assertNotIn("All jobs successfully completed", result.stdout)
        self.assertEqual(os.listdir(self.run_dir.path("build_log.xml")), [])
        self.assertEqual(self.run_dir.leftovers(), [])

    @unittest.skipUnless(LOG_FAULTS, "QUORL_LOG_FAULTS names no preload")
    def test_killed_before_the_new_build_log_replaces_the_old(self):
        machine = self.machine()
        self.run_dir.write_script(machine_block("m1", machine) +
                                  job_block("main", "m1", command("echo", "new")))
        old = '<?xml version="1.0" encoding="UTF-8"?>\n<old/>\n'
        with open(self.run_dir.path("build_log.xml"), "w") as f:
            f.write(old)
        result = subprocess.run([os.environ.get("QUORL_BINARY", "quorl"), "--automated",
                                 "build.txt"], cwd=self.run_dir.project, capture_output=True,
                                text=True, timeout=60,
                                env=self.run_dir.environment(LD_PRELOAD=LOG_FAULTS,
                                                             QUORL_TEST_KILL_BEFORE_RENAME="1"))
        self.assertEqual(result.returncode, -signal.SIGKILL, result.stdout + result.stderr)
        with open(self.run_dir.path("build_log.xml")) as f:
            self.assertEqual(f.read(), old)
        # The new document was whole beside it, under its temporary name.
        beside = [name for name in os.listdir(self.run_dir.project)
                  if name.startswith("build_log.xml.")]
        self.assertEqual(len(beside), 1)
        root = parse_build_log(self, self.run_dir.path(beside[0]))
        self.assertEqual(root.find(QN + "job").get("name"), "main")

    def test_a_machine_lost_during_the_build(self):
        machine = self.machine()
        script = machine_block("m1", machine)
        script += job_block("slow", "m1", command("sh", "-c", "echo started; touch started; sleep 30"))
        script += project_block(["slow"])
        self.run_dir.write_script(script)
        # An old build log is replaced by the log of this run, also when the run fails.
        with open(self.run_dir.path("build_log.xml"), "w") as f:
            f.write("old")
        quorl = self.run_dir.start()
        try:
            deadline = time.monotonic() + 20
            while not self.started_marker() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(self.started_marker(), "the job never ran")
            time.sleep(0.5)  # time for a poll to bring the line "started"
            # quorld stops cleanly: its processes end, the connection drops.
            machine.process.send_signal(signal.SIGTERM)
            out, err = quorl.communicate(timeout=30)
        finally:
            if quorl.poll() is None:
                quorl.kill()
                quorl.communicate()
        self.assertEqual(quorl.returncode, 1, out + err)
        self.assertIn("At least one job failed\n", out)
        self.assertEqual(self.run_dir.leftovers(), [])
        root = parse_build_log(self, self.run_dir.path("build_log.xml"))
        self.check_root(root)
        self.check_machine_error(root, machine)
        # The job ends with its connection: failed, its command cut short without an end.
        job = root.find(QN + "job")
        self.assertEqual(job.get("name"), "slow")
        self.check_job(job, "m1", "failed", [
            ({"executable": "sh"}, [("-c", None), ("echo started; touch started; sleep 30", None)],
             ["started"], [], None)])

    def test_a_build_aborted_by_the_user(self):
        # Backspace on the full-screen display aborts the build; the log tells what ran.
        machine = self.machine()
        self.run_dir.write_script(machine_block("m1", machine) + job_block(
            "main", "m1", command("sh", "-c", "echo started; touch started; sleep 30")))
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(self.run_dir.project)
            environment = dict(self.run_dir.environment(), TERM="xterm")
            quorl = os.path.abspath(os.environ.get("QUORL_BINARY", "quorl"))
            os.execve(quorl, [quorl, "build.txt"], environment)
        screen = b""
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not (
                    self.started_marker() and b"Press backspace" in screen):
                screen += read_terminal(terminal, 0.05)
            self.assertIn(b"Press backspace", screen)
            time.sleep(0.5)  # time for a poll to bring the line "started"
            os.write(terminal, b"\x7f")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                data = read_terminal(terminal, 0.1)
                if data is None:
                    break
                screen += data
        finally:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == 0:
                os.kill(pid, signal.SIGKILL)
                _, status = os.waitpid(pid, 0)
            os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1, screen[-2000:])
        self.assertIn(b"The build was aborted", screen)
        self.assertNotIn(b"Machine failed", screen)
        self.assertEqual(self.run_dir.leftovers(), [])
        root = parse_build_log(self, self.run_dir.path("build_log.xml"))
        self.check_root(root)
        self.check_machine_error(root, machine)
        self.check_job(root.find(QN + "job"), "m1", "failed", [
            ({"executable": "sh"}, [("-c", None), ("echo started; touch started; sleep 30", None)],
             ["started"], [], None)])

    def check_machine_error(self, root, machine):
        hop = root.find(QN + "machine/" + QN + "hop")
        self.assertEqual(hop.get("url"), machine.url())
        errors = hop.findall(QN + "error")
        self.assertEqual(len(errors), 1)
        self.assertEqual(errors[0].get("type"), "connection")
        self.assertEqual(errors[0].get("{http://www.w3.org/XML/1998/namespace}space"), "preserve")
        self.assertTrue(errors[0].text)

    def started_marker(self):
        for directory, _, files in os.walk(self.run_dir.quorld_tmp):
            if "started" in files:
                return True
        return False


if __name__ == "__main__":
    unittest.main()
