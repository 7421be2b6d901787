"""The real app's IMAP and SMTP listeners at their doors, with raw sockets:
an address over its share of connections is told so while other addresses
are served, and both ports answer again once the app has run out of file
descriptors (its open-file limit lowered with prlimit) and they are free."""

import os
import resource
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_app_test import OrvoSmtp  # noqa: E402
from orvo_server import eventually  # noqa: E402

SHARE = 3


def connect(port, source, timeout=60):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def first_line(sock):
    """The first line the server writes, or "" when it closes first."""
    return sock.makefile("rb").readline().decode(errors="replace")


def app_pid(node):
    """The app's process: the node's own, or the child it runs under."""
    pid = node.proc.pid
    exe = os.path.realpath(os.environ["ORVO_APP"])
    for _ in range(2):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == exe:
                return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pid = int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            break
    return node.proc.pid


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Listeners(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = OrvoSmtp("listeners")
        cls.app.settings.update({"SMTP.MaxClientsPerIP": SHARE, "IMAP.MaxClientsPerIP": SHARE})
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_an_address_over_its_share_is_told_so_while_others_are_served(self):
        # Addresses no other test uses, so that no connection of theirs still
        # counts.
        cases = [
            (self.app.smtp_port, "127.0.5.1", "220 ",
             "421 4.7.0 Too many connections from your address\r\n"),
            (self.app.port, "127.0.5.2", "* OK", "* BYE Too many connections from your address\r\n"),
        ]
        for port, source, greeting, refusal in cases:
            held = [connect(port, source) for _ in range(SHARE)]
            try:
                for s in held:
                    line = first_line(s)
                    self.assertTrue(line.startswith(greeting), (port, line))
                with connect(port, source) as over:
                    self.assertEqual(first_line(over), refusal)
                    self.assertEqual(over.recv(1), b"", "closed after the refusal")
                with connect(port, "127.0.5.9") as other:
                    self.assertTrue(first_line(other).startswith(greeting), port)
            finally:
                for s in held:
                    s.close()

            def greeted_again():
                with connect(port, source) as s:
                    return first_line(s).startswith(greeting)
            self.assertTrue(eventually(greeted_again, 60), port)

    def test_both_ports_answer_again_once_descriptors_are_free(self):
        pid = app_pid(self.app.node)
        saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        limit = open_fds(pid) + 40
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, saved[1]))
        held = []
        try:
            # Idle IMAP clients from many addresses, each within its share,
            # until the app holds every descriptor it may.
            for i in range(1, 60):
                for _ in range(SHARE):
                    held.append(connect(self.app.port, "127.0.3.%d" % i))
                if open_fds(pid) >= limit:
                    break
            self.assertTrue(eventually(lambda: open_fds(pid) >= limit - 1, 60), open_fds(pid))
            # These wait in the backlog now.
            waiting = [connect(self.app.smtp_port, "127.0.0.2"), connect(self.app.port, "127.0.0.2")]
            for s in held:
                s.close()
            held = []
            self.assertTrue(first_line(waiting[0]).startswith("220 "))
            self.assertTrue(first_line(waiting[1]).startswith("* OK"))
            for s in waiting:
                s.close()
            for port, greeting in ((self.app.smtp_port, "220 "), (self.app.port, "* OK")):
                with connect(port, "127.0.0.1") as s:
                    line = first_line(s)
                    self.assertTrue(line.startswith(greeting), (port, line))
        finally:
            for s in held:
                s.close()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)


if __name__ == "__main__":
    unittest.main()
