"""quorl-report on build logs of real runs of quorl against quorld: the page's data and the
trace hold every job of the log with its times, outcome, commands and output, and a hostile
log stays text. Run by ctest with QUORL_BINARY, QUORLD and QUORL_REPORT naming the programs."""

import json
import os
import signal
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import QN, RealRun, command, job_block, machine_block, project_block  # noqa: E402
from report_page import (ReportPage, duration_ns, jobs_in_order, log_time_ns,  # noqa: E402
                         run_report, stream_text)

WIDE_TEXT = "\u00e9t\u00e9 \U0001F600 & \"q\" 'a' >"
# Printed by a command: markup, a script, quotes, a control byte and an escape sequence. The
# script's "<" would begin a parameter expansion, so printf makes it from octal escapes.
HOSTILE_PRINTF = ("printf '\\074/script\\076\\074script\\076window.pwned=1\\074/script\\076 "
                  "\\042\\047 \\001\\033[31m\\n'; exit 1")
HOSTILE_NAME = "x\"'&<b>"


def started_marker(run):
    for _, _, files in os.walk(run.quorld_tmp):
        if "started" in files:
            return True
    return False


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.run_dir = RealRun("quorl-report-")

    def tearDown(self):
        stray = self.run_dir.close()
        self.assertEqual(stray, [], "processes left working in the test directory")

    def build(self, case):
        """Runs the case's build; answers the root of its build_log.xml."""
        machines = [self.run_dir.machine(*options) for options in case["machines"]]
        script = "".join(machine_block(f"m{i + 1}", m) for i, m in enumerate(machines))
        script += "".join(job_block(name, machine, body) for name, machine, body in case["jobs"])
        script += project_block([name for name, _, _ in case["jobs"]])
        self.run_dir.write_script(script)
        # quorl's status tells whether every job succeeded.
        status = 1 if "lose" in case or any(
            outcome != "succeeded" for outcome in case.get("outcomes", {}).values()) else 0
        if "lose" not in case:
            result = self.run_dir.run()
            self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        else:
            quorl = self.run_dir.start()
            try:
                deadline = time.monotonic() + 60
                while not started_marker(self.run_dir) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(started_marker(self.run_dir), "the job never ran")
                machines[case["lose"]].process.send_signal(signal.SIGTERM)
                out, err = quorl.communicate(timeout=60)
            finally:
                if quorl.poll() is None:
                    quorl.kill()
                    quorl.communicate()
            self.assertEqual(quorl.returncode, status, out + err)
        return ElementTree.parse(self.run_dir.path("build_log.xml")).getroot()

    def check_page_and_trace(self, root, page, trace):
        """Every job of the log is in the page's data and the trace, with its times; the jobs
        that never ran follow in the page's data without a machine, and are the trace's
        metadata."""
        start = log_time_ns(root.get("StartTime"))
        self.assertEqual(page.index["wall_us"], duration_ns(root.get("RunningTime")) // 1000)
        log_jobs = jobs_in_order(root)
        all_jobs = page.index["jobs"]
        jobs = [j for j in all_jobs if j["lane"] >= 0]
        self.check_never_ran(root, page, trace)
        self.assertEqual([j["name"] for j in jobs], [j.get("name") for j in log_jobs])
        job_events = [e for e in trace["traceEvents"] if e.get("cat") == "job"]
        command_events = [e for e in trace["traceEvents"] if e.get("cat") == "command"]
        self.assertEqual([e["name"] for e in job_events], [j.get("name") for j in log_jobs])
        names = {(e["pid"], e.get("tid")): e["args"]["name"] for e in trace["traceEvents"]
                 if e["ph"] == "M" and e["name"] in ("process_name", "thread_name")}
        for job, element, event in zip(jobs, log_jobs, job_events):
            what = job["name"]
            start_ns = log_time_ns(element.get("StartTime")) - start
            running = duration_ns(element.get("RunningTime") or element.get("duration"))
            self.assertLessEqual(abs(job["start_us"] - start_ns / 1000), 1, what)
            self.assertLessEqual(abs(job["duration_us"] - running / 1000), 1, what)
            self.assertLessEqual(abs(event["ts"] - start_ns / 1000), 0.002, what)
            self.assertLessEqual(abs(event["dur"] - running / 1000), 0.002, what)
            self.assertEqual(job["status"], element.get("status"), what)
            self.assertEqual(event["args"]["outcome"], job["outcome"], what)
            lane = page.index["lanes"][job["lane"]]
            self.assertEqual((lane["machine"], lane["path"]),
                             (element.get("machine"), element.get("PathID")), what)
            self.assertEqual(names[(event["pid"], 0)], element.get("machine"), what)
            self.assertTrue(names[(event["pid"], event["tid"])].startswith(lane["hops"]), what)
            # The commands, their parameters and output, as the log has them.
            commands = element.findall(QN + "command")
            details = page.details(all_jobs.index(job))
            self.assertEqual(details["name"], element.get("name"))
            shown = [part for part in details["parts"] if isinstance(part, dict)]
            self.assertEqual(len(shown), len(commands), what)
            for part, command_element in zip(shown, commands):
                self.assertEqual(part["executable"], command_element.get("executable") or
                                 "$" + command_element.get("ExecutableFromEnvironment"))
                self.assertEqual(part["parameters"], [
                    p.get("value") if p.get("value") is not None else "$" + p.get("environment")
                    for p in command_element.findall(QN + "parameter")])
                self.assertEqual(part.get("out", ""), stream_text(command_element, "out"))
                self.assertEqual(part.get("err", ""), stream_text(command_element, "err"))
            self.assertEqual(len(job["commands"]), len(commands), what)
            # Commands nest inside their job on its thread, one after another.
            own = [e for e in command_events
                   if (e["pid"], e["tid"]) == (event["pid"], event["tid"])
                   and event["ts"] <= e["ts"] <= event["ts"] + event["dur"]]
            for inner in own:
                self.assertLessEqual(inner["ts"] + inner["dur"], event["ts"] + event["dur"] + 0.002)
        summary = page.index["summary"]
        outcomes = [j["outcome"] for j in all_jobs]
        self.assertEqual([summary["succeeded"], summary["failed"], summary["not_run"]],
                         [outcomes.count(o) for o in ("succeeded", "failed", "not run")])

    def check_never_ran(self, root, page, trace):
        elements = root.findall(QN + "NotRun")
        jobs = page.index["jobs"]
        never_ran = jobs[len(jobs) - len(elements):]
        self.assertEqual([j["lane"] for j in jobs].count(-1), len(elements))
        for job, element in zip(never_ran, elements):
            what = element.get("name")
            self.assertEqual((job["name"], job["lane"], job["outcome"], job["waits_for"],
                              job["reason"], job["commands"]),
                             (what, -1, "not run", element.get("WaitsFor", ""),
                              element.get("reason", ""), []), what)
            self.assertEqual(page.details(jobs.index(job)),
                             {"name": what, "attributes": [list(a) for a in element.items()],
                              "parts": []}, what)
        self.assertEqual(trace["otherData"].get("NotRun", []),
                         [dict(element.items()) for element in elements])

    def test_logs_of_real_builds(self):
        lost_slow = command("sh", "-c", "echo started; touch started; sleep 30")
        cases = [
            {"what": "success on two machines", "machines": [(), ()], "jobs": [
                ("a", "m1", "    outputs\n        a.txt\n" +
                 command("sh", "-c", "echo made > a.txt; echo first; echo second >&2")),
                ("b", "m2", "    inputs\n        a.txt\n" + command("cat", "a.txt") +
                 command("echo", "two")),
                ("c", "m1", command("echo", "c"))],
             "outcomes": {"a": "succeeded", "b": "succeeded", "c": "succeeded"}},
            {"what": "failures", "machines": [()], "jobs": [
                ("exit3", "m1", command("sh", "-c", "echo out; echo bad >&2; exit 3")),
                ("missing", "m1", command("no-such-program-here", "arg")),
                ("refused", "m1", "    development environment nosuch\n" +
                 command("echo", "never")),
                ("fine", "m1", command("echo", "fine"))],
             "outcomes": {"exit3": "failed", "missing": "failed", "refused": "not run",
                          "fine": "succeeded"},
             "failures": ["exit status 3", "bad", "No such file or directory",
                          "Development environments are not supported by the server"]},
            {"what": "a job waiting for a failed one", "machines": [()], "jobs": [
                ("compile", "m1", "    outputs\n        main.o\n" +
                 command("sh", "-c", "echo 'main.c:3: error: broken' >&2; exit 1")),
                ("link", "m1", "    inputs\n        main.o\n    outputs\n        app\n" +
                 command("sh", "-c", "cat main.o > app"))],
             "outcomes": {"compile": "failed", "link": "not run"},
             "waits_for": {"link": "compile"},
             "failures": ["exit status 1", "main.c:3: error: broken", "Did not run (1)",
                          "link (waits for compile)"]},
            {"what": "a machine lost", "machines": [(), ()], "lose": 1, "jobs": [
                ("kept", "m1", command("echo", "kept")),
                ("slow", "m2", lost_slow)],
             "outcomes": {"kept": "succeeded", "slow": "failed"},
             "failures": ["no end recorded"], "machine_errors": 1},
            {"what": "a UTF-16 machine", "machines": [("--wide",)], "jobs": [
                ("wide", "m1", f"    environment replace\n        WIDE = {WIDE_TEXT}\n" +
                 command("sh", "-c", "echo \"$WIDE\"; echo \"$1\" >&2; exit 4", "x",
                         WIDE_TEXT))],
             "outcomes": {"wide": "failed"}, "failures": [WIDE_TEXT, "exit status 4"]},
            {"what": "hostile names and output", "machines": [()], "jobs": [
                (HOSTILE_NAME, "m1", command("sh", "-c", HOSTILE_PRINTF))],
             "outcomes": {HOSTILE_NAME: "failed"},
             "failures": [HOSTILE_NAME, "</script><script>window.pwned=1</script> \"' "
                                        "\\u{1}\\u{1b}[31m"]},
        ]
        for case in cases:
            with self.subTest(case["what"]):
                self.run_dir.close()
                self.run_dir = RealRun("quorl-report-")
                root = self.build(case)
                result = run_report(self.run_dir.project, "--trace", "trace.json")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                page = ReportPage(self.run_dir.path("report.html"))
                with open(self.run_dir.path("trace.json")) as f:
                    trace = json.load(f)
                self.check_page_and_trace(root, page, trace)
                self.assertEqual({j["name"]: j["outcome"] for j in page.index["jobs"]},
                                 case["outcomes"])
                self.assertEqual({j["name"]: j["waits_for"] for j in page.index["jobs"]
                                  if j["lane"] < 0}, case.get("waits_for", {}))
                for text in case.get("failures", []):
                    self.assertIn(text, page.failures_text)
                self.assertEqual(len(page.index["machine_errors"]), case.get("machine_errors", 0))
                # Nothing of the log became markup: the only scripts are the page's own.
                self.assertEqual(sorted(page.scripts), ["", "quorl-details", "quorl-jobs"])
                self.assertEqual(os.listdir(self.run_dir.project).count("report.html"), 1)
                self.assertEqual([n for n in os.listdir(self.run_dir.project)
                                  if n.startswith(("report.html.", "trace.json."))], [])

    def test_refusals_and_broken_logs(self):
        project = self.run_dir.project
        log = '<?xml version="1.0"?>\n<qn:BuildLog xmlns:qn="http://quorl.org/Quorlinvane/BuildLog/1.0/" StartTime="2024-03-05T14:07:09.0+01:00" RunningTime="1.0">\n'
        job = ('<qn:job name="j" machine="m" PathID="0" status="succeeded" '
               'StartTime="2024-03-05T14:07:09.5+01:00" RunningTime="0.25"><qn:command '
               'executable="cc"><qn:out offset="0" EOL="NL">half')
        cases = [
            ("no file", None, 1, "quorl-report: cannot open build_log.xml: No such file or directory\n"),
            ("not XML", "hello\n", 1, "quorl-report: build_log.xml is not a build log: syntax error at line 1, column 0\n"),
            ("another document", "<html/>", 1, "quorl-report: build_log.xml is not a build log: its root element is html, not a BuildLog of the namespace http://.../Quorlinvane/BuildLog/1.0/\n"),
            ("cut short", log + job, 0, "quorl-report: build_log.xml breaks off (it ends before its closing tags): the report shows what it holds\n"),
        ]
        for what, text, status, stderr in cases:
            with self.subTest(what):
                for name in ("build_log.xml", "report.html"):
                    if os.path.exists(os.path.join(project, name)):
                        os.remove(os.path.join(project, name))
                if text is not None:
                    with open(os.path.join(project, "build_log.xml"), "w") as f:
                        f.write(text)
                result = run_report(project)
                self.assertEqual((result.returncode, result.stderr, result.stdout),
                                 (status, stderr, ""))
                self.assertEqual(os.path.exists(os.path.join(project, "report.html")), status == 0)
                self.assertEqual([n for n in os.listdir(project) if n.startswith("report.html.")], [])
        page = ReportPage(os.path.join(project, "report.html"))
        [job] = page.index["jobs"]
        self.assertEqual((job["name"], job["start_us"], job["duration_us"]), ("j", 500000, 250000))
        self.assertEqual(page.details(0)["parts"][0]["out"], "half\n")
        self.assertIn("The build log breaks off", page.text)
        # A usage error names the usage.
        result = run_report(project, "one.xml", "two.xml")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "usage: quorl-report [-o report.html] [--trace trace.json] [build_log.xml]\n"))


if __name__ == "__main__":
    unittest.main()
