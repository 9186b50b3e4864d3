"""quorl-report's page in a real browser: Debian's chromium, headless, loads the report of a
20-job build of quorl against quorld and of a 10 000-job log made from it; the page's script
runs without an error, the timeline has a bar in its outcome's colour for each job, a click on a
failed job's bar shows that job's output, a job that never ran is listed by name, and hostile
output stays text. Screenshots are kept
in QUORL_ARTIFACTS. Exits 77 (skipped) where chromium is not installed."""

import copy
import datetime
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from headless_browser import HeadlessBrowser, find_chromium  # noqa: E402
from real_run import NAMESPACE, QN, RealRun, command, job_block, machine_block, project_block  # noqa: E402
from report_page import ReportPage, log_time_ns, run_report  # noqa: E402

ARTIFACTS = os.environ.get("QUORL_ARTIFACTS") or tempfile.gettempdir()
COLOURS = {"succeeded": [47, 143, 85], "failed": [210, 60, 60], "not run": [155, 155, 155]}
HOSTILE = ("printf '\\074/script\\076\\074script\\076window.pwned=1\\074/script\\076"
           "\\074img src=x onerror=window.pwned=2\\076 \\001\\n'; exit 1")
BIG_JOBS = 10000
# Texts no run of quorl writes (line breaks and controls in names, markup from a machine in
# every place a text can stand), written by hand.
HOSTILE_LOG = """<?xml version="1.0" encoding="UTF-8"?>
<qn:BuildLog xmlns:qn="http://quorl.org/Quorlinvane/BuildLog/1.0/" version="0.1.2024" \
StartTime="2024-03-05T14:07:09.0+01:00" BuildHost="&lt;img src=x onerror=window.pwned=3&gt;" \
RunningTime="2.0">
  <qn:machine name="m&lt;/script&gt;" PathID="0">
    <qn:hop url="qn://&quot;&gt;&lt;svg onload=window.pwned=4&gt;">
      <qn:error xml:space="preserve" type="connection">&lt;script&gt;window.pwned=5&lt;/script&gt;</qn:error>
    </qn:hop>
  </qn:machine>
  <qn:job name="line&#10;break&#13;&#9;tab\u0085nel\u2028ls&lt;/script&gt;&lt;script&gt;window.pwned=6&lt;/script&gt;" \
machine="m&lt;/script&gt;" PathID="0" status="failed" StartTime="2024-03-05T14:07:09.5+01:00" \
RunningTime="1.0" ErrorReason="&lt;iframe src=javascript:window.pwned=7&gt;">
    <qn:command executable="&lt;b&gt;cc">
      <qn:parameter xml:space="preserve" value="&quot;&apos;&lt;"/>
      <qn:err offset="0" EOL="NL">&lt;/pre&gt;&lt;script&gt;window.pwned=8&lt;/script&gt;<qn:CodePoint value="1b"/>[31m<qn:InvalidByte value="ff"/></qn:err>
      <qn:return value="1" elapsed="0.5"/>
    </qn:command>
  </qn:job>
  <qn:NotRun name="&lt;img src=x onerror=window.pwned=9&gt;" \
WaitsFor="&lt;/li&gt;&lt;script&gt;window.pwned=10&lt;/script&gt;" reason="&lt;b&gt;" later="1"/>
</qn:BuildLog>
"""

# Reads the canvas under the middle of each job's bar after revealing it.
PIXELS = """(function (indices) {
  var canvas = document.getElementById('timeline-canvas');
  var context = canvas.getContext('2d');
  return indices.map(function (i) {
    var at = quorlReport.revealJob(i), rect = canvas.getBoundingClientRect();
    var pixel = context.getImageData(Math.floor(at.x - rect.left), Math.floor(at.y - rect.top),
                                     1, 1).data;
    return [pixel[0], pixel[1], pixel[2]];
  });
})(%s)"""


def local_time_text(nanoseconds, offset):
    """A build log time for `nanoseconds` since the epoch in a zone `offset` ("+01:00")."""
    sign = 1 if offset[0] == "+" else -1
    shift = sign * (int(offset[1:3]) * 3600 + int(offset[4:6]) * 60)
    moment = datetime.datetime.fromtimestamp(nanoseconds // 1_000_000_000 + shift,
                                             datetime.timezone.utc)
    fraction = f"{nanoseconds % 1_000_000_000:09d}".rstrip("0") or "0"
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + "." + fraction + offset


def grown_log(source, target, count):
    """Writes a log of `count` jobs made of the jobs of `source`: ten machines, a job started
    every millisecond, each a copy of one of the source's jobs under a new name."""
    ElementTree.register_namespace("qn", NAMESPACE)
    root = ElementTree.parse(source).getroot()
    start = log_time_ns(root.get("StartTime"))
    offset = root.get("StartTime")[-6:]
    machine = root.find(QN + "machine")
    jobs = root.findall(QN + "job")
    for child in list(root):
        root.remove(child)
    for m in range(10):
        element = copy.deepcopy(machine)
        element.set("name", f"m{m}")
        root.append(element)
    for i in range(count):
        job = copy.deepcopy(jobs[i % len(jobs)])
        job.set("name", f"{job.get('name')}-{i}")
        job.set("machine", f"m{i % 10}")
        job.set("StartTime", local_time_text(start + i * 1_000_000, offset))
        root.append(job)
    root.set("RunningTime", f"{count // 1000 + 1}.0")
    ElementTree.ElementTree(root).write(target, encoding="UTF-8", xml_declaration=True)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_dir = RealRun("quorl-report-browser-")
        try:
            cls.make_pages()
        except BaseException:
            # tearDownClass does not run after a failed setUpClass: the machines go here.
            cls.run_dir.close()
            raise

    @classmethod
    def make_pages(cls):
        machines = [cls.run_dir.machine(), cls.run_dir.machine()]
        script = machine_block("m1", machines[0]) + machine_block("m2", machines[1])
        names = []
        for i in range(20):
            name = f"job{i:02d}"
            if i in (5, 12):
                body = command("sh", "-c", f"echo building {name}; echo 'error: {name} broke' "
                               ">&2; exit 2")
            elif i == 17:
                name = "x\"'&<b>"
                body = command("sh", "-c", HOSTILE)
            else:
                body = command("sh", "-c", f"echo building {name}; sleep 0.0{i % 5}")
            script += job_block(name, f"m{i % 2 + 1}", body)
            names.append(name)
        script += project_block(names)
        cls.run_dir.write_script(script)
        result = cls.run_dir.run()
        assert result.returncode == 1, result.stdout + result.stderr  # two jobs fail
        grown_log(cls.run_dir.path("build_log.xml"), cls.run_dir.path("big.xml"), BIG_JOBS)
        with open(cls.run_dir.path("hostile.xml"), "w", encoding="utf-8") as f:
            f.write(HOSTILE_LOG)
        for arguments in ((), ("-o", "big.html", "big.xml"), ("-o", "hostile.html", "hostile.xml")):
            result = run_report(cls.run_dir.project, *arguments)
            assert result.returncode == 0, result.stderr
        os.makedirs(ARTIFACTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.run_dir.close()

    def test_pages_in_chromium(self):
        printed = ("</script><script>window.pwned=1</script><img src=x onerror=window.pwned=2>",
                   "broke", "exit status 2")
        # Page, jobs, what the page shows as text, the failed job's output to click on and
        # its end, and the screenshot.
        cases = [("report.html", 20) + printed + ("report-20.png",),
                 ("big.html", BIG_JOBS) + printed + ("report-10000.png",),
                 ("hostile.html", 2, "</pre><script>window.pwned=8</script>\\u{1b}[31m\\xff",
                  "pwned=8", "exit status 1", "report-hostile.png")]
        for page_name, count, text, marker, end, screenshot in cases:
            with self.subTest(page_name), tempfile.TemporaryDirectory() as profile, \
                    HeadlessBrowser(profile) as browser:
                path = self.run_dir.path(page_name)
                page = ReportPage(path)
                jobs = page.index["jobs"]
                self.assertEqual(len(jobs), count)
                browser.load("file://" + path)
                self.assertEqual(browser.evaluate("quorlReport.jobs.length"), count)
                # Bars: every job of the small page, a sample and every failure of the large;
                # a job that never ran has none.
                failed = [i for i, job in enumerate(jobs) if job["outcome"] == "failed"]
                ran = [i for i, job in enumerate(jobs) if job["lane"] >= 0]
                sample = ran if count <= 20 else sorted(set(ran[::97]) | set(failed[:30]))
                pixels = browser.evaluate(PIXELS % sample)
                self.assertEqual(pixels, [COLOURS[jobs[i]["outcome"]] for i in sample])
                # The page keeps few elements, however many jobs there are.
                self.assertLess(browser.evaluate("document.getElementsByTagName('*').length"),
                                1500)
                self.assertEqual(browser.evaluate(
                    "document.querySelectorAll('#job-table tbody tr').length"), min(count, 100))
                browser.evaluate("document.querySelector('th[data-sort=duration]').click()")
                longest = max(range(count), key=lambda i: (jobs[i]["duration_us"], -i))
                self.assertEqual(browser.evaluate(
                    "document.querySelector('#job-table tbody tr').getAttribute('data-job')"),
                    str(longest))
                # A click on a failed job's bar opens its output.
                broken = next(i for i in failed if marker in page.details(i)["parts"][0]["err"])
                at = browser.evaluate(f"quorlReport.revealJob({broken})")
                browser.click(at["x"], at["y"])
                self.assertEqual(browser.evaluate("quorlReport.shownJob"), broken)
                shown = browser.evaluate("document.getElementById('details').hidden ? '' : "
                                         "document.getElementById('details-body').innerText")
                self.assertIn(page.details(broken)["parts"][0]["err"].strip(), shown)
                self.assertIn(end, shown)
                # Hostile output is text: nothing of it ran, and it reads as it was printed.
                self.assertIsNone(browser.evaluate("window.pwned === undefined ? null : 1"))
                shown_text = browser.evaluate("document.body.innerText")
                self.assertIn(text, shown_text)
                # A job that never ran is listed by name; its link opens its attributes.
                for index, job in enumerate(jobs):
                    if job["lane"] >= 0:
                        continue
                    self.assertIn(f"{job['name']} (waits for {job['waits_for']})", shown_text)
                    browser.evaluate(f"document.querySelector('#failures a[data-job=\"{index}\"]')"
                                     ".click()")
                    self.assertEqual(browser.evaluate("quorlReport.shownJob"), index)
                    panel = browser.evaluate("document.getElementById('details-body').innerText")
                    self.assertIn(f"not run (waits for {job['waits_for']})\n", panel)
                    self.assertIn("\nlater\t1", panel)
                browser.screenshot(os.path.join(ARTIFACTS, screenshot))
                self.assertEqual(browser.problems(), [])


if __name__ == "__main__":
    if find_chromium() is None:
        print("report_browser: skipped, chromium is not installed (scripts/setup.sh installs "
              "Debian's chromium)")
        sys.exit(77)
    unittest.main()
