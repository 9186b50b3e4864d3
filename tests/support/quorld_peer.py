"""A small client of the quorl wire protocol for tests of quorld.

It frames and parses every message itself (struct, little-endian), from its own reading of
the protocol, so that a mistake in quorld's encoding is not mirrored here.
"""

import os
import random
import select
import socket
import struct
import subprocess
import tempfile
import time

GREETING = b"Quorlinvane Direct 1.0"

OP_START_JOB = 0
OP_PREFIX_ENVIRONMENT = 1
OP_SUFFIX_ENVIRONMENT = 2
OP_REPLACE_ENVIRONMENT = 3
OP_END_JOB = 5
OP_CLOSE = 6
OP_STEP_START = 7
OP_SET_DEVELOPMENT_ENVIRONMENT = 8
OP_ADD_OUTPUT = 9
OP_RESET_OUTPUT = 10
OP_OUTPUT_TRANSFER = 11
OP_INPUT_TRANSFER = 12
OP_EXECUTE = 13
OP_ENCODING = 17
OP_SEPARATORS = 18
OP_VERSION = 19
OP_CAPABILITIES = 21
OP_TUNNEL = 22
OP_POLL = 26


def quorld_binary():
    return os.environ["QUORLD"]


class Daemon:
    """A quorld started for one test on a free loopback port."""

    def __init__(self, *args, env=None, listen="127.0.0.1:0", prefix=()):
        """`prefix`: a command that execs quorld with its arguments appended."""
        self.args = list(args)
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.process = subprocess.Popen(
            list(prefix) + [quorld_binary(), "--listen", listen] + self.args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        line = self.process.stdout.readline().decode()
        if not line.startswith("quorld listening on "):
            self.process.kill()
            err = self.process.stderr.read().decode()
            raise RuntimeError("quorld did not start: %r %r" % (line, err))
        address = line.split()[-1]
        self.port = int(address.rsplit(":", 1)[1])
        self.stderr_text = None

    def stop(self, sig=15, timeout=10):
        """Stops quorld with `sig` and returns (exit status, standard error)."""
        if self.stderr_text is not None:
            return self.process.returncode, self.stderr_text
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr_text = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "event loop misuse"):
            if marker in self.stderr_text:
                raise AssertionError("quorld reported: " + self.stderr_text[-3000:])
        return self.process.returncode, self.stderr_text

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ProtocolError(Exception):
    pass


def utf16(text):
    return text.encode("utf-16-le")


class Peer:
    """One connection to quorld."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0, wide=False):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.key = random.getrandbits(32)
        self.sequence = 0
        self.wide = wide
        self.keepalives = 0
        self.collected = {}

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Frames.
    @staticmethod
    def frame(key, sequence, payload):
        return struct.pack("<IHH", key, sequence, 8 + len(payload)) + payload

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
            data += chunk
        return data

    def recv_frame(self):
        header = self.recv_exact(8)
        key, sequence, length = struct.unpack("<IHH", header)
        if length < 8:
            raise ProtocolError("frame length %d" % length)
        return key, sequence, self.recv_exact(length - 8)

    def closed_by_peer(self, timeout=5.0):
        """True when the server closes the connection within `timeout` without sending."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def greet(self, key=None):
        if key is not None:
            self.key = key
        self.send_raw(self.frame(self.key, 0, GREETING))
        key, sequence, payload = self.recv_frame()
        if key != self.key or sequence != 0:
            raise ProtocolError("greeting answer with key %x sequence %d" % (key, sequence))
        return payload

    def next_sequence(self):
        self.sequence = self.sequence + 1 if self.sequence < 65535 else 1
        return self.sequence

    def request(self, payload):
        """Sends one request and returns the response payload, echoing keep-alives."""
        sequence = self.next_sequence()
        self.send_raw(self.frame(self.key, sequence, payload))
        while True:
            key, got_sequence, answer = self.recv_frame()
            if key != self.key:
                raise ProtocolError("response key %x, expected %x" % (key, self.key))
            if not answer:
                self.keepalives += 1
                if got_sequence == sequence:
                    self.send_raw(self.frame(self.key, got_sequence, b""))
                continue
            if got_sequence != sequence:
                raise ProtocolError("response sequence %d, expected %d" % (got_sequence, sequence))
            return answer

    def status_request(self, payload):
        answer = self.request(payload)
        if len(answer) < 4:
            raise ProtocolError("response of %d bytes has no status" % len(answer))
        return struct.unpack_from("<I", answer)[0], answer[4:]

    # Texts.
    def text(self, value):
        if isinstance(value, str):
            value = value.encode()
        if self.wide:
            return utf16(value.decode()) + b"\0\0"
        return value + b"\0"

    # Handshake.
    def handshake(self):
        answer = self.request(bytes([OP_ENCODING]))
        texts = answer.split(b"\0")
        if texts[-1] != b"" or len(texts) != 6:
            raise ProtocolError("encoding answer %r" % answer)
        encoding = texts[0].decode()
        self.wide = encoding.upper() == "UTF-16LE"
        separators = self.request(bytes([OP_SEPARATORS]))
        capabilities = self.request(bytes([OP_CAPABILITIES]))
        version = self.request(bytes([OP_VERSION]))
        if len(version) != 10:
            raise ProtocolError("version answer of %d bytes" % len(version))
        return {
            "encoding": texts[:5],
            "separators": separators,
            "capabilities": capabilities,
            "version": struct.unpack("<HHHI", version),
        }

    def tunnel(self, url):
        status, rest = self.status_request(bytes([OP_TUNNEL]) + url.encode() + b"\0")
        return status, rest

    # Jobs.
    def start_job(self, job, factor=25):
        return self.status_request(bytes([OP_START_JOB, job, factor]))

    def end_job(self, job):
        return self.status_request(bytes([OP_END_JOB, job]))

    def step_start(self, job):
        return self.status_request(bytes([OP_STEP_START, job]))

    def devenv(self, job, name):
        return self.status_request(bytes([OP_SET_DEVELOPMENT_ENVIRONMENT, job]) + name.encode() + b"\0")

    def environment(self, opcode, job, name, value):
        return self.status_request(bytes([opcode, job]) + self.text(name) + self.text(value))

    def execute(self, job, argv, directory="", from_env=()):
        """`from_env`: indexes of arguments (0 the executable) taken from variables."""
        if from_env:
            count = max(from_env) // 8 + 1
            if self.wide and count % 2:
                count += 1
            flags = bytearray(count)
            for index in from_env:
                flags[index // 8] |= 1 << (index % 8)
            head = bytes([1, count]) + bytes(flags)
        else:
            head = bytes([0, 0]) if self.wide else bytes([0])
        body = head + self.text(directory) + b"".join(self.text(a) for a in argv)
        return self.status_request(bytes([OP_EXECUTE, job]) + body)

    def input_transfer(self, job, data):
        return self.status_request(bytes([OP_INPUT_TRANSFER, job]) + data)

    def add_output(self, job, names):
        return self.status_request(bytes([OP_ADD_OUTPUT, job]) + b"".join(self.text(n) for n in names))

    def reset_output(self, job):
        return self.status_request(bytes([OP_RESET_OUTPUT, job]))

    def output_archive(self, job, max_chunks=100000):
        """Fetches the whole output archive; returns (bytes, largest chunk)."""
        data = b""
        largest = 0
        for _ in range(max_chunks):
            status, chunk = self.status_request(bytes([OP_OUTPUT_TRANSFER, job]))
            if status not in (0, 1):
                raise ProtocolError("output transfer status %d %r" % (status, chunk))
            data += chunk
            largest = max(largest, len(chunk))
            if status == 1:
                return data, largest
        raise ProtocolError("output archive never ended")

    def poll(self):
        return parse_poll(self.request(bytes([OP_POLL])))

    def run_until_exit(self, job, timeout=20.0):
        """Polls until the job's process has exited and both streams ended. Items of other
        jobs are kept for their own call.

        Returns (exit item, stdout bytes, stderr bytes, items of this job and load reports)."""
        deadline = time.monotonic() + timeout
        while True:
            mine = self.collected.setdefault(job, [])
            outcome = [i for i in mine if i[0] in ("exit", "signal", "start_failed")]
            ended = {i[0] for i in mine if i[0] in ("stdout_end", "stderr_end")}
            if outcome and len(ended) == 2:
                del self.collected[job]
                out = b"".join(i[3] for i in mine if i[0] in ("stdout", "stdout_end"))
                err = b"".join(i[3] for i in mine if i[0] in ("stderr", "stderr_end"))
                return outcome[0], out, err, mine
            if time.monotonic() > deadline:
                raise TimeoutError("process of job %d did not end: %r" % (job, mine[-5:]))
            items = self.poll()
            for item in items:
                if item[0] in ("idle", "load", "load256"):
                    mine.append(item)
                else:
                    self.collected.setdefault(item[1], []).append(item)
            if ("idle",) in items:
                time.sleep(0.01)


def parse_poll(payload):
    """Poll items as tuples: (kind, job, elapsed, data) and so on."""
    items = []
    at = 0
    names = {0: "stdout", 1: "stdout_end", 2: "stderr", 3: "stderr_end"}
    while at < len(payload):
        kind = payload[at]
        at += 1
        if kind in names:
            job, elapsed, length = struct.unpack_from("<BQH", payload, at)
            at += 11
            data = payload[at:at + length]
            if len(data) != length:
                raise ProtocolError("data item runs past the payload")
            at += length
            items.append((names[kind], job, elapsed, data))
        elif kind in (4, 5, 6, 7, 8):
            job, elapsed, value = struct.unpack_from("<BQI", payload, at)
            at += 13
            items.append(({4: "exit", 5: "signal", 6: "start_failed", 7: "clock", 8: "comm"}[kind],
                          job, elapsed, value))
        elif kind in (9, 10, 11):
            job, length, elapsed, value = struct.unpack_from("<BBQI", payload, at)
            at += 14
            items.append(("request_failed", job, elapsed, value, payload[at:at + length]))
            at += length
        elif kind == 12:
            items.append(("idle",))
        elif kind in (13, 14):
            job, elapsed = struct.unpack_from("<BQ", payload, at)
            at += 9
            items.append(({13: "stdout_throttled", 14: "stderr_throttled"}[kind], job, elapsed))
        elif kind in (16, 17):
            items.append(({16: "load", 17: "load256"}[kind], payload[at]))
            at += 1
        else:
            raise ProtocolError("invalid poll item %d" % kind)
    return items


def load_value(items):
    """The sum of the load reports in a poll, or None."""
    total = None
    for item in items:
        if item[0] == "load":
            total = (total or 0) + item[1]
        elif item[0] == "load256":
            total = (total or 0) + item[1] * 256
    return total


# Archives: the test client writes and reads paxgz with Python's tarfile and gzip, a second
# implementation independent of quorld's.
def make_archive(entries, utf16_names=False):
    """`entries`: list of (name, content bytes or None for a directory, or ("symlink", target))."""
    import io
    import tarfile
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name, content in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1_700_000_000
            if content is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            elif isinstance(content, tuple) and content[0] == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = content[1]
                archive.addfile(info)
            elif isinstance(content, tuple) and content[0] == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = content[1]
                archive.addfile(info)
            else:
                info.size = len(content)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def read_archive(data):
    """The entries of an output archive: {name: content bytes, None for a directory, or
    ("symlink", target)}, and the global header's records."""
    import io
    import tarfile
    result = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        for member in archive.getmembers():
            if member.isdir():
                result[member.name] = None
            elif member.issym():
                result[member.name] = ("symlink", member.linkname)
            elif member.isfile():
                result[member.name] = archive.extractfile(member).read()
            else:
                result[member.name] = ("other", member.type)
        headers = dict(archive.pax_headers)
    return result, headers


def chunks(data, size=65525):
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


def scratch_dir():
    return tempfile.mkdtemp(prefix="quorld-test.")
