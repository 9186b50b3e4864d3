"""Reading what quorl-report wrote, for the tests: the page's two JSON elements, its failed-job
section, and the trace; and the build log's own times, to check them against."""

import datetime
import html.parser
import json
import os
import subprocess

from real_run import QN, seconds

QUORL_REPORT = os.environ.get("QUORL_REPORT", "quorl-report")


def run_report(directory, *arguments):
    """Runs quorl-report in `directory`; answers the finished process."""
    return subprocess.run([QUORL_REPORT, *arguments], cwd=directory, capture_output=True,
                          text=True, timeout=300)


class _PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.scripts = {}
        self.script_id = None
        self.section = []
        self.in_failures = 0
        self.failures_text = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.script_id = attrs.get("id", "")
            self.scripts[self.script_id] = ""
        if self.in_failures:
            self.in_failures += tag == "section"
        elif tag == "section" and attrs.get("id") == "failures":
            self.in_failures = 1

    def handle_endtag(self, tag):
        if tag == "script":
            self.script_id = None
        if self.in_failures and tag == "section":
            self.in_failures -= 1

    def handle_data(self, data):
        if self.script_id is not None:
            self.scripts[self.script_id] += data
        elif self.in_failures:
            self.failures_text.append(data)


class ReportPage:
    """The data of report.html: `index` (build figures, lanes, jobs), each job's details, the
    text of the failed-job section, and the page's scripts by id ("" for the page's own)."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.text = f.read()
        parser = _PageParser()
        parser.feed(self.text)
        parser.close()
        self.scripts = parser.scripts
        self.index = json.loads(parser.scripts["quorl-jobs"])
        self.details_text = parser.scripts["quorl-details"]
        self.failures_text = "".join(parser.failures_text)

    def details(self, index):
        offset, length = self.index["jobs"][index]["detail"]
        return json.loads(self.details_text[offset:offset + length])


def log_time_ns(text):
    """Nanoseconds since the epoch of a build log time such as 2024-03-05T14:07:09.25+01:00."""
    main, rest = text[:19], text[19:]
    fraction = 0
    if rest.startswith("."):
        digits = rest[1:].split("+")[0].split("-")[0]
        fraction = int(digits.ljust(9, "0"))
        rest = rest[1 + len(digits):]
    moment = datetime.datetime.strptime(main + (rest or "+00:00"), "%Y-%m-%dT%H:%M:%S%z")
    return int(moment.timestamp()) * 1_000_000_000 + fraction


def duration_ns(text):
    return round(seconds(text) * 1e9)


def jobs_in_order(root):
    """The job elements of a build log in document order, those inside machines too."""
    jobs = []
    for child in root:
        if child.tag == QN + "machine":
            jobs += child.findall(QN + "job")
        elif child.tag == QN + "job":
            jobs.append(child)
    return jobs


def line_text(element):
    text = element.text or ""
    for inline in element:
        if inline.tag == QN + "InvalidByte":
            text += "\\x" + inline.get("value")
        elif inline.tag == QN + "CodePoint":
            text += "\\u{" + inline.get("value") + "}"
        text += inline.tail or ""
    return text


def stream_text(command, stream):
    """A command's output stream as the page holds it: its lines, each line end a newline."""
    return "".join(line_text(line) + ("\n" if line.get("EOL") else "")
                   for line in command.findall(QN + stream))
