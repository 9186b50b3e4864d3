"""The examples of docs/language.md, run as a reader would: every file block is written, every
command of a console block is run in the same directory, and the lines shown below a command
must appear in its output in that order ("…" stands for any text). The machine that the
examples call 127.0.0.1 is a real quorld on a free port. Run by ctest with QUORL_BINARY and
QUORLD naming the programs."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import Machine  # noqa: E402

QUORL = os.environ.get("QUORL_BINARY", "quorl")
LANGUAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "language.md")
FIRST_SECTION = "## How quorl decides what runs"
BLOCK = re.compile(r"^```([^\n]*)\n(.*?)^```$", re.M | re.S)


def examples():
    """The (info, text) of each fenced block from the first runnable section to the end."""
    with open(LANGUAGE, encoding="utf-8") as f:
        text = f.read()
    start = text.index(FIRST_SECTION)
    return [(m.group(1).split(), m.group(2)) for m in BLOCK.finditer(text, start)]


def commands(console):
    """(command, expected lines) of each "$ " line of a console block."""
    steps = []
    for line in console.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


def shows(output, expected):
    """Whether the expected lines appear in `output` in order, "…" matching any text."""
    lines = output.splitlines()
    position = 0
    for want in expected:
        pattern = re.compile("^" + ".*".join(re.escape(part) for part in want.split("…")) + "$")
        while position < len(lines) and not pattern.match(lines[position]):
            position += 1
        if position == len(lines):
            return False
        position += 1
    return True


class LanguageExamples(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="quorl-docs-")
        self.work = os.path.join(self.top, "work")
        self.bin = os.path.join(self.top, "bin")
        self.tmp = os.path.join(self.top, "tmp")
        for path in (self.work, self.bin, self.tmp):
            os.mkdir(path)
        os.symlink(os.path.abspath(QUORL), os.path.join(self.bin, "quorl"))
        self.machine = Machine(self.tmp)

    def tearDown(self):
        self.machine.stop()
        shutil.rmtree(self.top, ignore_errors=True)

    def test_every_example_shows_what_the_page_says(self):
        blocks = examples()
        self.assertTrue(any(info == ["console"] for info, _ in blocks))
        environment = dict(os.environ, TMPDIR=self.tmp,
                           PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        # The page's machine is the one on port 5017; this one listens where it could.
        here = f"\n        127.0.0.1:{self.machine.port}\n"
        for info, text in blocks:
            if len(info) == 2:
                with open(os.path.join(self.work, info[1]), "w", encoding="utf-8") as f:
                    f.write(text.replace("\n        127.0.0.1\n", here))
                continue
            self.assertEqual(info, ["console"], "a block that is neither a file nor commands")
            for command, expected in commands(text):
                result = subprocess.run(["bash", "-c", command], cwd=self.work, env=environment,
                                        capture_output=True, text=True, timeout=90)
                output = result.stdout + result.stderr
                self.assertTrue(shows(output, expected),
                                f"$ {command}\nshowed:\n{output}\nexpected:\n" + "\n".join(expected))


if __name__ == "__main__":
    unittest.main()
