"""The WebDAV test server (dav_test_server) on a free loopback port, for the
tests with outside clients."""

import os
import socket
import subprocess
import sys
import time

SERVER = os.environ.get("ORVO_DAV_SERVER", "dav_test_server")
USER = "tester"
PASSWORD = "s3cr:et"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport"))
from ports import free_port  # noqa: E402


class DavServer:
    """Started on entering, stopped on leaving; url is its root."""

    def __init__(self, auth=True):
        self.auth = auth
        self.proc = None
        self.port = None

    def __enter__(self):
        # A free port can be taken by another test before the server binds
        # it; the server then ends, and another port is tried.
        for _ in range(5):
            self.port = free_port()
            args = [SERVER, str(self.port)] + ([USER, PASSWORD] if self.auth else [])
            self.proc = subprocess.Popen(args)
            deadline = time.monotonic() + 60
            while self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                    return self
                except OSError:
                    if time.monotonic() > deadline:
                        self.proc.kill()
                        self.proc.wait()
                        raise RuntimeError("dav_test_server did not come up")
                    # The listener is not bound yet: ask the kernel again soon.
                    time.sleep(0.02)
        raise RuntimeError("dav_test_server did not come up")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=30)

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def peak_rss_kib(self):
        """The peak resident memory of the server so far (VmHWM)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")
