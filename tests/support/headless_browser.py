"""Debian's chromium, headless, driven over its DevTools pipe with nothing but the standard
library: load a page, run script in it, click, take a screenshot, and collect every script
error, console error and refused policy that the page met.

    with HeadlessBrowser(directory) as browser:
        browser.load("file:///.../report.html")
        browser.evaluate("document.title")
"""

import base64
import json
import os
import select
import shutil
import signal
import time

# A page of 10 000 jobs in a browser on a loaded 2-core machine: minutes are generous.
DEADLINE = 120


def find_chromium():
    """The chromium program, or None where it is not installed."""
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class BrowserError(Exception):
    pass


class HeadlessBrowser:
    def __init__(self, directory, width=1400, height=1000):
        self.directory = directory
        self.width, self.height = width, height
        self.next_id = 0
        self.events = []
        self.buffer = b""
        self.pid = None

    def __enter__(self):
        program = find_chromium()
        if program is None:
            raise BrowserError("chromium is not installed")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        log = os.open(os.path.join(self.directory, "chromium.log"),
                      os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        actions = [(os.POSIX_SPAWN_DUP2, to_browser_read, 3),
                   (os.POSIX_SPAWN_DUP2, from_browser_write, 4),
                   (os.POSIX_SPAWN_DUP2, log, 1), (os.POSIX_SPAWN_DUP2, log, 2)]
        arguments = [program, "--headless", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                     "--mute-audio", "--remote-debugging-pipe",
                     f"--user-data-dir={os.path.join(self.directory, 'profile')}",
                     f"--window-size={self.width},{self.height}", "about:blank"]
        # The wrapper script of Debian's chromium reads no terminal; its own variables stay.
        self.pid = os.posix_spawn(program, arguments, dict(os.environ), file_actions=actions,
                                  setsid=True)
        for fd in (to_browser_read, from_browser_write, log):
            os.close(fd)
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=self.width,
                  height=self.height, deviceScaleFactor=1, mobile=False)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.pid is None:
            return
        try:
            self.send("Browser.close")
        except OSError:
            pass
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ended, _ = os.waitpid(self.pid, os.WNOHANG)
            if ended:
                break
            select.select([], [], [], 0.05)
        else:
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        # Helpers of the browser in its process group that outlive it.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.pid = None

    def send(self, method, session=False, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("chromium did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                data = os.read(self.from_browser, 1 << 20)
                if not data:
                    raise BrowserError("chromium ended")
                self.buffer += data
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=False, **params):
        """Sends one command and answers its result; events that come meanwhile are kept."""
        wanted = self.send(method, session, **params)
        deadline = time.monotonic() + DEADLINE
        while True:
            message = self.receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_for_event(self, method):
        deadline = time.monotonic() + DEADLINE
        for index, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(index)
        while True:
            message = self.receive(deadline)
            if message.get("method") == method:
                return message
            self.events.append(message)

    def load(self, url):
        self.call("Page.navigate", session=True, url=url)
        self.wait_for_event("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression,
                           returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def click(self, x, y):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", session=True, type=kind, x=x, y=y,
                      button="left" if kind != "mouseMoved" else "none",
                      clickCount=0 if kind == "mouseMoved" else 1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def problems(self):
        """Script exceptions, console errors and log errors (refused policies among them)."""
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(json.dumps(params["exceptionDetails"])[:2000])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(json.dumps(params.get("args"))[:2000])
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                found.append(params["entry"].get("text", "")[:2000])
        return found
