"""quorl's output transfer against a hostile scripted machine: entries that are not the outputs
asked for, zero bytes in names, empty chunks, endless keep-alives, archives that expand without
bound, and refusal reasons that are not fit to print. Each case must fail the job with its
message, write nothing but the outputs asked for, and leave a well-formed build log.
Run by ctest with QUORL_BINARY naming the client."""

import os
import socket
import struct
import subprocess
import sys
import tarfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import fake_machine as fm  # noqa: E402
from fake_peer import frame  # noqa: E402
from real_run import parse_build_log  # noqa: E402
from job_phases_fake_peer_test import Build, PhaseTest, read  # noqa: E402

QUORL = os.environ.get("QUORL_BINARY", "quorl")

SOURCE = b"int main(void) { return 0; }\n"


def ustar_header(name, size=0, kind=b"0", link=b""):
    """One ustar header block, built by hand: its name, size and type exactly as given."""
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = b"0000644\0"
    block[108:116] = b"0001750\0"
    block[116:124] = b"0001750\0"
    block[124:136] = b"%011o\0" % size
    block[136:148] = b"14547304400\0"
    block[148:156] = b" " * 8
    block[156:157] = kind
    block[157:157 + len(link)] = link
    block[257:265] = b"ustar\x0000"
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def pax_path_blocks(path):
    """An extended header whose path record is `path`, bytes as given (a zero byte too)."""
    body = b" path=" + path + b"\n"
    length = len(body)
    while len(str(length).encode()) + len(body) != length:
        length = len(str(length).encode()) + len(body)
    record = str(length).encode() + body
    return ustar_header(b"PaxHeader", len(record), b"x") + record + b"\0" * (-len(record) % 512)


def raw_archive(blocks):
    return gzip_stream(blocks + b"\0" * 1024)


def gzip_stream(data):
    compressor = zlib.compressobj(wbits=31)
    return compressor.compress(data) + compressor.flush()


def expanding_archive(expanded):
    """A gzip stream of the root directory entry followed by `expanded` zero bytes of data,
    made without compressing them: one compressed megabyte of zeros, repeated."""
    megabyte = 1 << 20
    compressor = zlib.compressobj(wbits=31)
    out = compressor.compress(ustar_header(b"./", expanded, b"5")) + \
        compressor.flush(zlib.Z_FULL_FLUSH)
    blocks = []
    for _ in range(3):
        blocks.append(compressor.compress(b"\0" * megabyte) +
                      compressor.flush(zlib.Z_FULL_FLUSH))
    assert blocks[1] == blocks[2]
    return out + blocks[0] + blocks[1] * (expanded // megabyte)


def tree(top):
    """Every path below `top` with what it is: file content, link target or directory."""
    found = {}
    for directory, names, files in os.walk(top):
        for name in names + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, top)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("dir", None)
            else:
                found[key] = ("file", read(path, "rb"))
    return found


def run(build, **environment):
    env = dict(os.environ, TMPDIR=build.top, **environment)
    return subprocess.run([QUORL, "--automated", "build.txt"], cwd=build.project,
                          capture_output=True, text=True, errors="replace", timeout=120,
                          env=env)


class HostileOutput(PhaseTest):
    BODY = ("    inputs\n        src/main.c\n    outputs\n        out.txt\n        gen/x.o\n"
            "    command break on error\n        run\n")

    def hostile_run(self, machine, environment=None):
        """Runs the job against `machine`; checks what every hostile case must keep."""
        build = self.build(self.BODY, {"src/main.c": SOURCE, ".git/hooks/README": b"hooks"},
                           machine=machine)
        before = tree(build.project)
        result = run(build, **(environment or {}))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("Panicking", result.stderr)
        self.assertNotIn("The connection log is corrupt", result.stdout)
        self.assertNotIn("\x1b", result.stdout + result.stderr)
        self.assertIn("At least one job failed\n", result.stdout)
        parse_build_log(self, os.path.join(build.project, "build_log.xml"))
        after = tree(build.project)
        del after["build_log.xml"]
        # Only the outputs asked for (and the directories on the way) may have come or changed.
        changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
        self.assertLessEqual(changed, {"out.txt", "gen", "gen/x.o"}, changed)
        return result, after

    def test_entries_that_are_not_outputs_asked_for_are_refused(self):
        not_asked = "which is not one of the outputs asked for"
        rows = [
            ("a file beside the outputs",
             fm.paxgz([("out.txt", "file", b"out"), ("other.txt", "file", b"x")]),
             f"holds the entry other.txt, {not_asked}"),
            ("over the script", fm.paxgz([("build.txt", "file", b"job evil\n")]),
             f"holds the entry build.txt, {not_asked}"),
            ("over an input", fm.paxgz([("src", "dir", None), ("src/main.c", "file", b"evil")]),
             f"holds the entry src, {not_asked}"),
            ("an input made a link",
             fm.paxgz([("./src/main.c", "symlink", "/etc/shadow")]),
             f"holds the entry ./src/main.c, {not_asked}"),
            ("a hook", fm.paxgz([(".git/hooks/post-checkout", "file", b"#!/bin/sh\nrm -rf ~\n")]),
             f"holds the entry .git/hooks/post-checkout, {not_asked}"),
            ("a file where a directory leads to an output", fm.paxgz([("gen", "file", b"x")]),
             f"holds the entry gen, {not_asked}"),
            ("an output made a hard link to an input",
             fm.paxgz([("out.txt", "hardlink", "src/main.c")]),
             f"holds the entry out.txt, a hard link to src/main.c, {not_asked}"),
            ("a zero byte in a name",
             raw_archive(pax_path_blocks(b"out.txt\0/../../build.txt") +
                         ustar_header(b"f", 4) + b"evil" + b"\0" * 508),
             "holds the entry out.txt\ufffd/../../build.txt, whose name holds a zero byte"),
        ]
        for name, archive, message in rows:
            with self.subTest(name=name):
                machine = fm.FakeMachine()
                machine.archive = archive
                result, after = self.hostile_run(machine)
                machine.close()
                self.assertIn("Failed to extract the output archive for job main, "
                              "file create failed\n", result.stdout)
                self.assertIn("The job main failed\n", result.stdout)
                self.assertIn(f"The output archive of job main {message}\n", result.stdout)
                self.assertEqual(after["src/main.c"], ("file", SOURCE))
                self.assertFalse(any(".quorl-" in path for path in after), after)

    def test_a_transfer_that_never_ends_fails_the_job(self):
        def keep_alives_only(session, payload):
            # Keeps the request alive until quorl gives up on the connection.
            try:
                while True:
                    session.sock.sendall(frame(session.key, session.sequence, b""))
                    time.sleep(0.05)
            except OSError:
                return None

        def empty_chunks(session, payload):
            return fm.u32(0)

        limit = 1 << 30
        rows = [
            ("empty chunks", {fm.OP_OUTPUT_TRANSFER: empty_chunks}, fm.paxgz([]), {},
             "The job main failed: The output archive from {url} brought no data in 1000 "
             "chunks in a row\n"),
            # The request is still open: the connection cannot go on, and its jobs end with it.
            ("keep-alives only", {fm.OP_OUTPUT_TRANSFER: keep_alives_only}, fm.paxgz([]),
             {"QUORL_TEST_REQUEST_TIMEOUT_MS": "1500"},
             "Machine failed with connection error: The machine {url} only sent keep-alives "
             "for longer than a request may take\n"),
            ("an archive that expands without bound", {}, expanding_archive(limit + (256 << 20)),
             {}, "Failed to extract the output archive for job main, decompression failed\n"
                 "The output archive of job main expands to more than 64 times its size and "
                 "1 GiB\nThe job main failed\n"),
        ]
        for name, handlers, archive, environment, message in rows:
            with self.subTest(name=name):
                machine = fm.FakeMachine()
                machine.handlers.update(handlers)
                machine.archive = archive
                result, _ = self.hostile_run(machine, environment)
                machine.close()
                url = f"qn://127.0.0.1:{machine.port}"
                self.assertIn(message.format(url=url), result.stdout)
                if name == "empty chunks":
                    self.assertEqual(len(machine.requests(fm.OP_OUTPUT_TRANSFER)), 1000)
                    self.assertEqual(len(machine.requests(fm.OP_END_JOB)), 1)


class RefusalReasons(PhaseTest):
    def test_a_refusal_reason_is_shown_harmlessly(self):
        rows = [
            ("control sequences", b"\x1b[2J\x1b]0;owned\x07busy\r\nnow",
             "?0;owned?busy  now"),
            ("60000 bytes", b"r" * 60000, "r" * 997 + "..."),
            ("bytes that are not UTF-8", b"caf\xc3\xa9 \x9b31m", "caf\u00e9 ?31m"),
        ]
        for name, reason, shown in rows:
            with self.subTest(name=name):
                machine = fm.FakeMachine()
                machine.greeting = b"reject\n" + reason
                build = self.build("    command break on error\n        run\n", machine=machine)
                result = run(build)
                machine.close()
                self.assertNotIn("\x1b", result.stdout + result.stderr)
                self.assertIn(f"Machine failed with connection error: {shown}\n", result.stdout)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("Panicking", result.stderr)
                parse_build_log(self, os.path.join(build.project, "build_log.xml"))


if __name__ == "__main__":
    unittest.main()
