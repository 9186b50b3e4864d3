"""A stateful scripted build machine for tests of the job phases: it keeps each job's
executions, input archive and outputs, reports processes through polls and serves output
archives, answering each request from a table of handlers that a test may replace. The
frames come from fake_peer (written independently of quorl's frame code); fake_peer itself
plays the stateless, scenario-driven faults of connections."""

import gzip
import io
import socket
import struct
import tarfile
import threading
import time

from fake_peer import GREETING, frame, read_exact

OP_START_JOB = 0
OP_END_JOB = 5
OP_CLOSE = 6
OP_STEP_START = 7
OP_ADD_OUTPUT = 9
OP_RESET_OUTPUT = 10
OP_OUTPUT_TRANSFER = 11
OP_INPUT_TRANSFER = 12
OP_EXECUTE = 13
OP_ENCODING = 17
OP_SEPARATORS = 18
OP_VERSION = 19
OP_CAPABILITIES = 21
OP_POLL = 26

CHUNK = 65523  # 65,535 - 8 header bytes - 4 status bytes


def u32(value):
    return struct.pack("<I", value)


def elapsed(nanoseconds=0):
    return struct.pack("<Q", nanoseconds)


def data_item(item, job_id, data=b""):
    """Poll items 0 to 3: output data (and, for 1 and 3, the stream's end)."""
    return bytes([item, job_id]) + elapsed() + struct.pack("<H", len(data)) + data


def exit_item(job_id, value=0, item=4):
    """Poll items 4 to 8: the process returned, was signalled, could not start, ..."""
    return bytes([item, job_id]) + elapsed() + u32(value)


def finished(job_id, value=0):
    """The items of a process that ended: both streams end, then its exit."""
    return data_item(1, job_id) + data_item(3, job_id) + exit_item(job_id, value)


def paxgz(entries):
    """A gzip-compressed pax archive of `entries`: (name, kind, content-or-target)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, kind, value in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o644
            if kind == "file":
                info.size = len(value)
                archive.addfile(info, io.BytesIO(value))
                continue
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = value
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = value
            archive.addfile(info)
    return gzip.compress(raw.getvalue())


class Session:
    """One accepted connection and what the machine knows about its jobs."""

    def __init__(self, machine, sock):
        self.machine = machine
        self.sock = sock
        self.key = 0
        self.sequence = 0         # of the request being answered
        self.events = []          # poll payload parts waiting to be reported
        self.executed = []        # (job ID, payload) of every execute request
        self.inputs = {}          # job ID -> bytes of the input archive
        self.outputs = {}         # job ID -> names asked for
        self.archives = {}        # job ID -> remaining bytes of the output archive

    def read_exactly(self, count):
        data = read_exact(self.sock, count)
        if data is None:
            raise EOFError
        return data

    def read_frame(self):
        header = self.read_exactly(8)
        key, sequence, length = struct.unpack("<IHH", header)
        return key, sequence, self.read_exactly(length - 8)

    def send(self, sequence, payload):
        self.sock.sendall(frame(self.key, sequence, payload))

    def run(self):
        try:
            key, _, payload = self.read_frame()
            if payload != GREETING:
                return
            self.key = key
            self.send(0, self.machine.greeting)
            while True:
                _, sequence, payload = self.read_frame()
                if not payload:
                    continue  # a keep-alive echoed back
                self.sequence = sequence
                opcode = payload[0]
                self.machine.record(opcode, payload)
                handler = self.machine.handlers.get(opcode, default_handler)
                answer = handler(self, payload)
                if answer is None:
                    return  # the handler hangs up
                self.send(sequence, answer)
                if opcode == OP_CLOSE:
                    return
        except (EOFError, OSError):
            pass
        finally:
            self.sock.close()


def default_handler(session, payload):
    machine = session.machine
    opcode = payload[0]
    if opcode == OP_ENCODING:
        if machine.wide:
            texts = ["UTF-16LE", "Fake", "1", "x86", "fake"]
        else:
            texts = ["UTF-8", "Fake", "1", "x86", "fake"]
        return b"".join(t.encode() + b"\0" for t in texts)
    if opcode == OP_SEPARATORS:
        if machine.wide:
            return "\\\0/\0".encode("utf-16-le")
        return b"/\0"
    if opcode == OP_CAPABILITIES:
        return b"\0\0\1"
    if opcode == OP_VERSION:
        return struct.pack("<HHHI", 1, 0, 0, 0)
    if opcode == OP_INPUT_TRANSFER:
        session.inputs[payload[1]] = session.inputs.get(payload[1], b"") + payload[2:]
        return u32(0)
    if opcode == OP_EXECUTE:
        session.executed.append((payload[1], payload))
        session.events.append(machine.process_outcome(session, payload))
        return u32(0)
    if opcode == OP_POLL:
        if not session.events:
            return bytes([12])
        answer = session.events.pop(0)
        return answer
    if opcode == OP_ADD_OUTPUT:
        session.outputs.setdefault(payload[1], []).append(payload[2:])
        return u32(0)
    if opcode == OP_OUTPUT_TRANSFER:
        job_id = payload[1]
        if job_id not in session.archives:
            session.archives[job_id] = machine.output_archive(session, job_id)
        rest = session.archives[job_id]
        chunk, session.archives[job_id] = rest[:CHUNK], rest[CHUNK:]
        return u32(0 if session.archives[job_id] else 1) + chunk
    return u32(0)


class FakeMachine:
    """Listens on a loopback port and serves every connection with the handlers."""

    def __init__(self, wide=False):
        self.wide = wide
        self.greeting = b"accept"  # the answer to every greeting
        self.handlers = {}
        self.log = []  # (monotonic time, opcode, payload)
        self.lock = threading.Lock()
        self.sessions = []
        self.archive = paxgz([])
        self.process_outcome = lambda session, payload: finished(payload[1])
        self.output_archive = lambda session, job_id: self.archive
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def record(self, opcode, payload):
        with self.lock:
            self.log.append((time.monotonic(), opcode, bytes(payload)))

    def requests(self, opcode):
        with self.lock:
            return [entry for entry in self.log if entry[1] == opcode]

    def accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            session = Session(self, sock)
            self.sessions.append(session)
            threading.Thread(target=session.run, daemon=True).start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for session in self.sessions:
            try:
                session.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
