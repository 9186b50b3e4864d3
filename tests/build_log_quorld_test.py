"""build_log.xml from real runs of quorl against quorld: every document checked with xmllint
and Python's parser, and element by element against what the run did. Run by ctest with
QUORL_BINARY and QUORLD naming the programs."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import (QN, RealRun, command, job_block, jobs_by_name, lines_of,  # noqa: E402
                      machine_block, parse_build_log, project_block, seconds)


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
        return result, parse_build_log(self, self.run_dir.path("build_log.xml"))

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
        result, root = self.build(script)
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


if __name__ == "__main__":
    unittest.main()
