"""Headless Chromium driven over the DevTools protocol, standard library only.

The browser is started with --remote-debugging-pipe: it reads commands from
descriptor 3 and writes answers and events to descriptor 4, each message a
JSON object ended by a NUL byte. It runs under `timeout` with a user-data
folder of its own, which is removed when the browser is closed.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


class BrowserError(RuntimeError):
    pass


def find_chromium():
    """The browser named by OMBREL_CHROMIUM, or the first one on PATH; None if neither."""
    named = os.environ.get("OMBREL_CHROMIUM")
    if named:
        return shutil.which(named) or (named if os.access(named, os.X_OK) else None)
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Browser:
    """One headless browser with one page; use as a context manager."""

    def __init__(self, chromium, width=1600, height=1000, seconds=300):
        self._profile = tempfile.mkdtemp(prefix="ombrel-chromium-")
        self._next_id = 0
        self._buffer = b""
        self._events = []
        self.session = None
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()
        # Above the descriptors the child is given, so that placing one at 3
        # or 4 cannot overwrite the other.
        high_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD_CLOEXEC, 10)
        high_write = fcntl.fcntl(answers_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(commands_read)
        os.close(answers_write)

        def give_pipe():
            os.dup2(high_read, 3)
            os.dup2(high_write, 4)

        flags = [
            "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self._profile, "--remote-debugging-pipe",
            "--window-size=%d,%d" % (width, height), "--hide-scrollbars", "--mute-audio",
            "--autoplay-policy=no-user-gesture-required",
        ]
        # Chromium refuses to start as root with its sandbox; only then is
        # it turned off.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        self._process = subprocess.Popen(
            ["timeout", "--kill-after=5", str(seconds), chromium] + flags + ["about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=give_pipe, close_fds=False)
        os.close(high_read)
        os.close(high_write)
        try:
            target = self.call("Target.createTarget", url="about:blank")["targetId"]
            self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            for domain in ("Page", "Runtime", "Log"):
                self.call(domain + ".enable")
        except Exception:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ protocol

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._commands, data):]

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from the browser in time")
            ready, _, _ = select.select([self._answers], [], [], left)
            if ready:
                chunk = os.read(self._answers, 1 << 20)
                if not chunk:
                    raise BrowserError("the browser closed its pipe")
                self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, seconds=60, **params):
        """Sends one command (to the page once attached) and returns its result."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if self.session and not method.startswith(("Target.", "Browser.")):
            message["sessionId"] = self.session
        self._send(message)
        deadline = time.monotonic() + seconds
        while True:
            answer = self._receive(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise BrowserError("%s: %s" % (method, answer["error"].get("message")))
                return answer.get("result", {})
            if "method" in answer:
                self._events.append(answer)

    def wait_for(self, method, seconds=60):
        """The first event of this kind not yet taken, waiting for it."""
        deadline = time.monotonic() + seconds
        while True:
            for i, event in enumerate(self._events):
                if event["method"] == method:
                    return self._events.pop(i)["params"]
            self._events.append(self._receive(deadline))

    def events(self, method):
        """Every event of this kind received so far."""
        return [e["params"] for e in self._events if e["method"] == method]

    # ------------------------------------------------------------ the page

    def open(self, url, seconds=120):
        self._events = [e for e in self._events
                        if e["method"] not in ("Page.loadEventFired", "Page.navigatedWithinDocument")]
        navigated = self.call("Page.navigate", url=url)
        if "errorText" in navigated:
            raise BrowserError("cannot open %s: %s" % (url, navigated["errorText"]))
        if "loaderId" not in navigated:
            # Only the fragment changed: the document stays; load it again
            # once the new fragment is its address.
            self.wait_for("Page.navigatedWithinDocument", seconds)
            self.call("Page.reload")
        self.wait_for("Page.loadEventFired", seconds)

    def evaluate(self, expression, seconds=60):
        """The value of a script expression (awaited when it is a promise)."""
        result = self.call("Runtime.evaluate", seconds=seconds, expression=expression, returnByValue=True,
                           awaitPromise=True, userGesture=True)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise BrowserError("script failed: %s" % details.get("exception", {}).get("description", details))
        return result["result"].get("value")

    def click(self, selector):
        """A real mouse click at the middle of the first element matching the selector."""
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); e.scrollIntoView({block: 'center'});"
            " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
            % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    def screenshot(self, path, full_page=False):
        params = {"format": "png"}
        if full_page:
            size = self.call("Page.getLayoutMetrics")["cssContentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", **params)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        if self._process.poll() is None:
            try:
                self.call("Browser.close", seconds=10)
            except (BrowserError, OSError):
                pass
            try:
                self._process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self._process.terminate()
                self._process.wait()
        for fd in (self._commands, self._answers):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self._profile, ignore_errors=True)
