"""The real app's web port at its door, with raw sockets and requests: writes
a page of another site could make a browser send are refused, the frontend
is not shown in frames, an over-size header gets 431, idle connections at a
lowered open-file limit leave the port answering, and it answers again once
the app has run out of descriptors; the app raises its own soft limit."""

import os
import resource
import socket
import unittest
import warnings

import requests

from web_app import ADMIN_PASSWORD, BareApp, eventually

LOGIN = "/backend/auth/ui/login"
LOGOUT = "/backend/auth/ui/logout"
warnings.simplefilter("ignore", ResourceWarning)


def connect(port, source, timeout=60):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def status_line(port, source="127.0.0.1", request=None):
    """The status line of the answer to request (GET /backend/ping) on a new
    connection from source; "" when the connection ended without one."""
    request = request or b"GET /backend/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    try:
        with connect(port, source) as s:
            s.sendall(request)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return ""
    return data.split(b"\r\n", 1)[0].decode(errors="replace") if b"\r\n" in data else ""


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class WebDoors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = BareApp()
        # Started under a soft limit below its hard one, which it raises.
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.hard = saved[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, cls.hard), cls.hard))
        try:
            cls.app.start()
        except BaseException:
            cls.app.stop()
            raise
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        cls.base = cls.app.base
        cls.pid = cls.app.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_the_app_raises_its_open_file_limit(self):
        self.assertEqual(resource.prlimit(self.pid, resource.RLIMIT_NOFILE), (self.hard, self.hard))
        self.assertIn("Open files limit: %d (hard limit %d)" % (self.hard, self.hard),
                      self.app.output())

    def test_writes_a_form_of_another_site_could_send_are_refused(self):
        own = "http://127.0.0.1:%d" % self.app.port
        json_type = {"Content-Type": "application/json"}
        # A body that does not decode: a login that passes the door answers
        # 422 and counts no failure.
        login = "{"
        cases = [
            # What a plain form or a simple request can send: refused.
            ("form logout", "POST", LOGOUT, {"Content-Type": "application/x-www-form-urlencoded"},
             "a=1", 403),
            ("text logout", "POST", LOGOUT, {"Content-Type": "text/plain"}, "x", 403),
            ("bare logout", "POST", LOGOUT, {}, None, 403),
            ("form login", "POST", LOGIN, {"Content-Type": "multipart/form-data; boundary=b"},
             "--b--", 403),
            # Another port of the same host is another origin.
            ("other port", "POST", LOGIN, dict(json_type, Origin="http://127.0.0.1:1"), login, 403),
            ("other host", "POST", LOGIN, dict(json_type, Origin="http://evil.example"), login, 403),
            ("null origin", "POST", LOGIN, dict(json_type, Origin="null"), login, 403),
            ("foreign token", "DELETE", "/backend/admin/domains/x",
             {"Authorization": "Bearer x", "Origin": "http://evil.example"}, None, 403),
            # What the frontend sends, and what a script of an allowed origin
            # may after its preflight.
            ("frontend logout", "POST", LOGOUT, {"X-Requested-With": "XMLHttpRequest"}, None, 200),
            ("own origin", "POST", LOGIN, dict(json_type, Origin=own), login, 422),
            ("no origin", "POST", LOGIN, json_type, login, 422),
            ("json charset", "POST", LOGIN, {"Content-Type": "Application/JSON; charset=utf-8"},
             login, 422),
            ("dev origin", "POST", LOGIN, dict(json_type, Origin="http://localhost:7777"), login,
             422),
            ("token", "DELETE", "/backend/admin/domains/x", {"Authorization": "Bearer x"}, None,
             401),
            # Reads, and requests of no route, are as they were.
            ("foreign read", "GET", "/backend/ping", {"Origin": "http://evil.example"}, None, 200),
            ("no route", "POST", "/backend/ping", {"Content-Type": "text/plain"}, "x", 405),
        ]
        for name, method, path, headers, body, want in cases:
            r = requests.request(method, self.base + path, headers=headers, data=body, timeout=30,
                                 allow_redirects=False)
            self.assertEqual(r.status_code, want, name)
            if want == 403:
                self.assertEqual(r.json(), {"error": "Forbidden", "result": []}, name)

    def test_the_frontend_is_shown_in_no_frame(self):
        for path in ("/", "/index.html", "/assets/app.js"):
            r = requests.get(self.base + path, timeout=30)
            self.assertEqual(r.status_code, 200, path)
            self.assertEqual(r.headers.get("X-Frame-Options"), "DENY", path)
            self.assertEqual(r.headers.get("Content-Security-Policy"), "frame-ancestors 'none'",
                             path)

    def test_an_over_size_header_is_answered_431(self):
        for size in (70 * 1024, 1024 * 1024):
            request = (b"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * size +
                       b"\r\nConnection: close\r\n\r\n")
            self.assertEqual(status_line(self.app.port, request=request),
                             "HTTP/1.1 431 Request Header Fields Too Large", size)
        self.assertEqual(status_line(self.app.port), "HTTP/1.1 200 OK")

    def test_the_port_answers_at_a_lowered_file_limit_and_after_running_out(self):
        saved = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (1026, saved[1]))
        held = []
        try:
            # 300 idle connections from one client: others are answered.
            held = [connect(self.app.port, "127.0.0.1") for _ in range(300)]
            self.assertEqual(status_line(self.app.port, "127.0.0.2"), "HTTP/1.1 200 OK")
            # From more addresses, until the app holds every descriptor it
            # may: then the pending clients wait in the backlog.
            for i in range(1, 9):
                for _ in range(200):
                    held.append(connect(self.app.port, "127.0.4.%d" % i))
                if open_fds(self.pid) >= 1025:
                    break
            self.assertTrue(eventually(lambda: open_fds(self.pid) >= 1025, 60),
                            open_fds(self.pid))
            waiting = connect(self.app.port, "127.0.0.3")
            waiting.sendall(b"GET /backend/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            for s in held:
                s.close()
            held = []
            # With the limit still lowered, the port answers again: the
            # client that waited, and new ones.
            self.assertTrue(waiting.recv(64).startswith(b"HTTP/1.1 200 OK"))
            waiting.close()
            self.assertTrue(eventually(
                lambda: status_line(self.app.port, "127.0.0.2") == "HTTP/1.1 200 OK", 60))
        finally:
            for s in held:
                s.close()
            resource.prlimit(self.pid, resource.RLIMIT_NOFILE, saved)
        self.assertNotIn("listen failed", self.app.output())


if __name__ == "__main__":
    unittest.main()
