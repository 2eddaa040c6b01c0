#!/usr/bin/env python3
"""A minimal host of the ombrel channel protocol, in plain Python.

It starts `ombrel serve`, speaks to it one JSON line at a time over pipes,
and waits for each answer while the server's standard input stays open,
as an interactive host does:

    {"id": 1, "listen": true}                       -> {"id": 1, "result": null}
    {"id": 2, "method": "init"}                     -> {"id": 2, "result": true}
    {"id": 3, "method": "loadNamFile",
     "arguments": {"filePath": MODEL}}              -> {"id": 3, "result": true}
                                                    ... {"event": {"g1": [...], "g2": [...], "key": MODEL, ...}}

Usage: examples/host.py MODEL [--ombrel PATH] [--timeout SECONDS]

Exit status: 0 with a summary of the result event, 1 when the load fails
(its error code and message are printed), 2 when the server gives no
answer in time or ends early.
"""

import argparse
import json
import os
import selectors
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OMBREL = os.path.join(REPO, "build", "release", "ombrel")


class NoAnswer(Exception):
    """The server did not answer within the deadline, or ended."""


class Server:
    """One `ombrel serve` process and its two pipes."""

    def __init__(self, ombrel, deadline):
        # Standard error is inherited: the server writes diagnostics there,
        # and a pipe that nobody reads could fill up and block it.
        self.process = subprocess.Popen(
            [ombrel, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        self.deadline = deadline
        self.next_id = 0
        self.buffered = b""
        self.events = []  # result events read while waiting for an answer
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def send(self, request):
        """Writes one request line, with a fresh id, and returns the id."""
        self.next_id += 1
        request = dict(request, id=self.next_id)
        try:
            self.process.stdin.write((json.dumps(request) + "\n").encode())
            self.process.stdin.flush()  # the server sees nothing until we flush
        except BrokenPipeError:
            raise NoAnswer("ombrel serve ended its input")
        return self.next_id

    def read_line(self):
        """Returns the next output line as a JSON object, waiting at most
        until the deadline. The pipe is read with os.read, which returns
        what has arrived instead of waiting for a full buffer."""
        while b"\n" not in self.buffered:
            left = self.deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                raise NoAnswer("no answer from ombrel serve in time")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise NoAnswer("ombrel serve ended its output")
            self.buffered += chunk
        line, self.buffered = self.buffered.split(b"\n", 1)
        return json.loads(line)

    def call(self, request):
        """Sends a request and returns its answer. Event lines that arrive
        before it are kept for wait_event."""
        request_id = self.send(request)
        while True:
            line = self.read_line()
            if "event" in line:
                self.events.append(line["event"])
            elif line.get("id") == request_id:
                return line

    def wait_event(self):
        """Returns the next result event, waiting while the pipe stays open."""
        while not self.events:
            line = self.read_line()
            if "event" in line:
                self.events.append(line["event"])
        return self.events.pop(0)

    def close(self):
        """Closing standard input ends the server; it exits with 0."""
        self.process.stdin.close()
        return self.process.wait()


def first_taps(taps, count=4):
    """The event holds the taps in reverse time order; the first taps in
    time are the last entries. NaN taps arrive as null."""
    if any(t is None for t in taps):
        return "NaN filters"
    return " ".join("%.6g" % t for t in reversed(taps[-count:]))


def main():
    parser = argparse.ArgumentParser(description="Load a model through ombrel serve and summarise its result event.")
    parser.add_argument("model", help="the .nam model file to load")
    parser.add_argument("--ombrel", default=DEFAULT_OMBREL, help="the ombrel tool (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for all answers (default: 60)")
    args = parser.parse_args()

    start = time.monotonic()
    try:
        server = Server(args.ombrel, start + args.timeout)
    except OSError as failure:
        print("cannot start %s: %s" % (args.ombrel, failure), file=sys.stderr)
        return 2
    try:
        server.call({"listen": True})
        server.call({"method": "init"})
        answer = server.call({"method": "loadNamFile", "arguments": {"filePath": args.model}})
        if "error" in answer:
            error = answer["error"]
            print("load failed: %s: %s" % (error["code"], error["message"].rstrip()))
            server.close()
            return 1
        if answer.get("result") is not True:
            print("load refused: %s" % json.dumps(answer))
            server.close()
            return 1
        event = server.wait_event()
    except NoAnswer as failure:
        print(failure, file=sys.stderr)
        server.process.kill()
        server.process.wait()
        return 2
    elapsed = time.monotonic() - start
    server.close()

    print("key:  %s" % event["key"])
    print("time: %.3f s" % elapsed)
    print("g1:   %s" % first_taps(event["g1"]))
    print("g2:   %s" % first_taps(event["g2"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
