"""Real runs of quorl against quorld on loopback, for the build-log and panic tests.

Each `RealRun` owns one directory: `project/` (the script and the files of the build, quorl's
current directory), `tmp/` (quorl's TMPDIR, which must be empty after every run) and `qd/`
(the TMPDIR of the quorlds it starts, so that their work areas stay inside too). Nothing of a
run may stay behind: no temporary file of quorl, no process working inside the directory.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ElementTree

QUORL = os.environ.get("QUORL_BINARY", "quorl")
QUORLD = os.environ.get("QUORLD", "quorld")

NAMESPACE = "http://quorl.org/Quorlinvane/BuildLog/1.0/"
QN = "{" + NAMESPACE + "}"


class Machine:
    """One quorld on a free loopback port, its work areas under `tmpdir`."""

    def __init__(self, tmpdir, *options):
        self.process = subprocess.Popen([QUORLD, "--listen", "127.0.0.1:0", *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=dict(os.environ, TMPDIR=tmpdir))
        line = self.process.stdout.readline()
        if not line.startswith("quorld listening on "):
            self.process.kill()
            raise RuntimeError("quorld did not start: " + line + self.process.stderr.read())
        self.port = int(line.strip().rsplit(":", 1)[1])

    def url(self):
        return f"qn://127.0.0.1:{self.port}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


def machine_block(name, machine):
    return f"machine {name}\n    path list\n        {machine.url()}\n"


def job_block(name, machine, body):
    """A job on one machine; `body` holds its further lines, each indented by four."""
    return f"job {name}\n    machine\n        {machine}\n{body}"


def command(*lines, modifier="break on error"):
    """One command: the executable, then each parameter on its own line."""
    text = f"    command {modifier}\n        {lines[0]}\n"
    return text + "".join(f"            {line}\n" for line in lines[1:])


def project_block(names):
    return "project main\n    build\n" + "".join(f"        {name}\n" for name in names)


def read_terminal(terminal, timeout):
    """What the terminal shows within `timeout`: b"" for nothing yet, None once it is closed."""
    ready, _, _ = select.select([terminal], [], [], timeout)
    if not ready:
        return b""
    try:
        return os.read(terminal, 65536) or None
    except OSError:
        return None


@contextlib.contextmanager
def running(process):
    """`process` for a `with` block; killed on the way out when a check failed before it ended."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def processes_inside(top):
    """Process IDs whose current directory or program lies inside `top`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        for link in ("cwd", "exe"):
            try:
                target = os.readlink(f"/proc/{entry}/{link}")
            except OSError:
                continue
            if target == top or target.startswith(top + "/"):
                found.append(int(entry))
                break
    return found


def quorl_processes(top):
    """quorl processes (also the panic report) working inside `top`."""
    binary = os.path.realpath(QUORL)
    found = []
    for pid in processes_inside(top):
        try:
            if os.readlink(f"/proc/{pid}/exe") == binary:
                found.append(pid)
        except OSError:
            pass
    return found


class RealRun:
    def __init__(self, prefix):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
        self.project = os.path.join(self.top, "project")
        self.tmp = os.path.join(self.top, "tmp")
        self.quorld_tmp = os.path.join(self.top, "qd")
        for path in (self.project, self.tmp, self.quorld_tmp):
            os.mkdir(path)
        self.machines = []

    def machine(self, *options):
        machine = Machine(self.quorld_tmp, *options)
        self.machines.append(machine)
        return machine

    def ssh_server(self):
        """A private sshd (see SshServer), stopped with the machines."""
        directory = os.path.join(self.top, "ssh")
        os.mkdir(directory)
        server = SshServer(directory)
        self.machines.append(server)
        return server

    def path(self, name):
        return os.path.join(self.project, name)

    def write_script(self, text, name="build.txt"):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)

    def environment(self, **more):
        environment = dict(os.environ, TMPDIR=self.tmp, **more)
        if "LD_PRELOAD" in more:
            # A sanitized quorl accepts a preloaded library ahead of its runtime.
            options = environment.get("ASAN_OPTIONS", "")
            environment["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
        return environment

    def run(self, script="build.txt", timeout=60):
        return subprocess.run([QUORL, "--automated", script], cwd=self.project,
                              capture_output=True, text=True, timeout=timeout,
                              env=self.environment())

    def start(self, script="build.txt", **environment):
        return subprocess.Popen([QUORL, "--automated", script], cwd=self.project,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.environment(**environment))

    def leftovers(self):
        """What quorl left behind: its temporary files, a half-written build log."""
        left = sorted(os.listdir(self.tmp))
        left += sorted(name for name in os.listdir(self.project)
                       if name.startswith("build_log.xml."))
        return left

    def close(self):
        """Stops the machines; answers the processes still working inside the directory."""
        for machine in self.machines:
            machine.stop()
        # A loaded machine may take a while to end what a stopped quorld ran.
        stray = processes_inside(self.top)
        deadline = time.monotonic() + 30
        while stray and time.monotonic() < deadline:
            time.sleep(0.05)
            stray = processes_inside(self.top)
        for pid in stray:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.top, ignore_errors=True)
        return stray


def parse_build_log(test, path):
    """Checks the document with xmllint and Python's parser; answers its root element."""
    lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
    test.assertEqual(lint.returncode, 0, lint.stderr)
    root = ElementTree.parse(path).getroot()
    test.assertEqual(root.tag, QN + "BuildLog")
    return root


def lines_of(command_element, stream):
    """The text lines of one output stream of a command, inline elements left out (their
    tails kept), as (text, EOL) pairs."""
    lines = []
    for element in command_element.findall(QN + stream):
        text = element.text or ""
        for inline in element:
            if inline.tag == QN + "CodePoint":
                text += chr(int(inline.get("value"), 16))
            text += inline.tail or ""
        lines.append((text, element.get("EOL")))
    return lines


def jobs_by_name(test, root):
    jobs = root.findall(QN + "job")
    by_name = {job.get("name"): job for job in jobs}
    test.assertEqual(len(by_name), len(jobs), "a job is written twice")
    return by_name


def seconds(text):
    whole, fraction = text.split(".")
    return int(whole) + int(fraction.ljust(9, "0")[:9]) / 1e9


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SshServer:
    """A private sshd on a free loopback port with keys made in `directory`, reached as the
    host "buildhost" through an `ssh` first in the PATH that `path()` answers."""

    def __init__(self, directory):
        self.directory = directory
        self.port = free_port()
        d = directory
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/{key}"],
                           check=True)
        shutil.copy(f"{d}/user_key.pub", f"{d}/authorized_keys")
        with open(f"{d}/host_key.pub") as f:
            host_key = f.read()
        with open(f"{d}/known_hosts", "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {host_key}")
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {d}/host_key\n"
                    f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                    "AllowStreamLocalForwarding yes\nPidFile none\n")
        with open(f"{d}/ssh_config", "w") as f:
            f.write(f"Host buildhost\n  HostName 127.0.0.1\n  Port {self.port}\n"
                    f"  IdentityFile {d}/user_key\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {d}/known_hosts\n  BatchMode yes\n"
                    "  StrictHostKeyChecking yes\n  LogLevel ERROR\n")
        os.mkdir(f"{d}/bin")
        with open(f"{d}/bin/ssh", "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {d}/ssh_config \"$@\"\n")
        os.chmod(f"{d}/bin/ssh", 0o755)
        self.log = open(f"{d}/sshd.log", "w")
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"],
                                        stdout=self.log, stderr=self.log, cwd=d)
        for _ in range(100):
            with open(f"{d}/sshd.log") as f:
                if "listening" in f.read():
                    break
            time.sleep(0.05)

    def path(self):
        return f"{self.directory}/bin:" + os.environ.get("PATH", "/usr/bin:/bin")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def ssh_processes(marker):
    """ssh processes whose command line names `marker`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"ssh" and \
                any(marker.encode() in word for word in words):
            found.append(int(entry))
    return found
