"""Sessions of one user on one folder that expunge, flag with new keywords,
append and fetch at once, through raw sockets against the real app. Every
line a session is sent must stay within its own view of the folder: no
sequence number above the count it was told (EXISTS less the EXPUNGE lines
since), no EXPUNGE while a FETCH, STORE or SEARCH by sequence number
answers, no keyword in a FETCH line before a FLAGS line named it; and once
the others are done, one NOOP brings each session to the folder as it is."""

import os
import random
import re
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvo_server import DOMAIN, OrvoImap  # noqa: E402

JOE = "joe@" + DOMAIN
SESSIONS = 6
ROUNDS = 150
START = 30

FETCH_LINE = re.compile(rb"^\* (\d+) FETCH \((.*)\)$")
FLAGS_ITEM = re.compile(rb"FLAGS \(([^)]*)\)")
NUMBERED = re.compile(rb"^\* (\d+) (EXISTS|EXPUNGE|RECENT)$")


def message(n):
    return ("From: a@%s\r\nTo: joe@%s\r\nSubject: view %s\r\n\r\nbody %s\r\n"
            % (DOMAIN, DOMAIN, n, n)).encode()


class Session:
    """A client that keeps its view of the selected folder from the lines it
    is sent and notes every line that leaves it."""

    def __init__(self, port, name):
        self.name = name
        self.s = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.f = self.s.makefile("rb")
        self.n = 0
        self.count = 0
        # Each message's flags as last shown, by sequence number less one
        # (None: not shown yet).
        self.shown = []
        self.flags = set()
        self.faults = []
        self.f.readline()
        self.command(b"LOGIN %s secret" % JOE.encode())
        self.command(b"SELECT INBOX")

    def close(self):
        try:
            self.command(b"LOGOUT")
        except OSError:
            pass
        self.s.close()

    def fault(self, command, line):
        self.faults.append("%s: %r after %r (count %d)" % (self.name, line, command, self.count))

    def read(self):
        raw = self.f.readline()
        if not raw:
            raise ConnectionError("%s: the connection ended" % self.name)
        # A literal is kept inline: the line goes on after its bytes.
        while raw.endswith(b"}\r\n") and b"{" in raw:
            size = int(raw[raw.rindex(b"{") + 1:-3])
            raw += self.f.read(size) + self.f.readline()
        return raw[:-2] if raw.endswith(b"\r\n") else raw

    def command(self, text, literal=None):
        """Sends the command, checks each line against the view and returns
        the lines with the tagged one last."""
        self.n += 1
        tag = b"v%d" % self.n
        if literal is None:
            self.s.sendall(tag + b" " + text + b"\r\n")
        else:
            self.s.sendall(tag + b" " + text + b" {%d}\r\n" % len(literal))
            cont = self.read()
            if not cont.startswith(b"+"):
                self.fault(text, cont)
                return [cont]
            self.s.sendall(literal + b"\r\n")
        verb = text.split(b" ", 1)[0].upper()
        numbered = verb in (b"FETCH", b"STORE", b"SEARCH")
        lines = []
        while True:
            line = self.read()
            lines.append(line)
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    self.fault(text, line)
                return lines
            self.check(text, line, numbered)

    def check(self, command, line, numbered):
        if line.startswith(b"* FLAGS ("):
            self.flags = {f.lower() for f in line[9:-1].split()}
            return
        m = NUMBERED.match(line)
        if m:
            n, what = int(m.group(1)), m.group(2)
            if what == b"EXISTS":
                if n < self.count:
                    self.fault(command, line)
                self.shown += [None] * (n - self.count)
                self.count = n
            elif what == b"EXPUNGE":
                if numbered or not 1 <= n <= self.count:
                    self.fault(command, line)
                else:
                    del self.shown[n - 1]
                self.count -= 1
            return
        m = FETCH_LINE.match(line)
        if m:
            n = int(m.group(1))
            if not 1 <= n <= self.count:
                self.fault(command, line)
            flags = FLAGS_ITEM.search(m.group(2))
            if flags:
                for f in flags.group(1).split():
                    if not f.startswith(b"\\") and f.lower() not in self.flags:
                        self.fault(command, line)
                if 1 <= n <= self.count:
                    self.shown[n - 1] = sorted(flags.group(1).lower().split())
            return
        if line.startswith(b"* SEARCH"):
            for n in line.split()[2:]:
                if not 1 <= int(n) <= self.count:
                    self.fault(command, line)


def work(port, index, errors, sessions):
    rng = random.Random(index)
    try:
        s = Session(port, "session %d" % index)
        sessions[index] = s
        for r in range(ROUNDS):
            pick = rng.random()
            n = rng.randint(1, max(s.count, 1))
            if pick < 0.2:
                s.command(b"FETCH 1:* (FLAGS)")
            elif pick < 0.3:
                s.command(b"FETCH %d (UID FLAGS)" % n)
            elif pick < 0.4:
                s.command(b"UID FETCH 1:* (FLAGS)")
            elif pick < 0.55:
                # A keyword no session has used yet.
                s.command(b"STORE %d +FLAGS (k%dr%d)" % (n, index, r))
            elif pick < 0.65:
                s.command(b"STORE %d:%d +FLAGS (\\Deleted)" % (n, min(n + 1, max(s.count, 1))))
            elif pick < 0.75:
                s.command(b"EXPUNGE")
            elif pick < 0.85:
                s.command(b"APPEND INBOX", message("%d-%d" % (index, r)))
            elif pick < 0.9:
                s.command(b"SEARCH ALL")
            elif pick < 0.95:
                s.command(b"UID STORE 1:* +FLAGS (k%dr%d)" % (index, r))
            else:
                s.command(b"NOOP")
    except Exception as e:  # noqa: BLE001 - the main thread reports it
        errors.append("session %d: %r" % (index, e))


class Views(unittest.TestCase):
    def test_every_line_stays_within_the_sessions_view(self):
        with OrvoImap("views", users={JOE: "secret"}) as srv:
            first = Session(srv.port, "filler")
            for i in range(START):
                first.command(b"APPEND INBOX", message(i))
            first.close()

            errors = []
            sessions = [None] * SESSIONS
            threads = [threading.Thread(target=work, args=(srv.port, i, errors, sessions))
                       for i in range(SESSIONS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(1800)
            self.assertFalse(any(t.is_alive() for t in threads), "sessions still running")
            self.assertEqual([], errors, srv.output()[-4000:])
            faults = [f for s in sessions for f in s.faults]
            self.assertEqual([], faults[:20], "%d lines outside the view" % len(faults))

            # Nothing changes now: one NOOP tells each session all there is.
            fresh = Session(srv.port, "fresh")
            fresh.command(b"FETCH 1:* (FLAGS)")
            keywords = {f for shown in fresh.shown for f in shown if not f.startswith(b"\\")}
            for s in sessions:
                s.command(b"NOOP")
                self.assertEqual(fresh.count, s.count, s.name)
                self.assertEqual(set(), keywords - s.flags, s.name)
                # Every message shown to the session shows as it is.
                wrong = [(n + 1, was, now) for n, (was, now) in enumerate(zip(s.shown, fresh.shown))
                         if was is not None and was != now]
                self.assertEqual([], wrong, s.name)
                s.close()
            fresh.close()
            self.assertEqual([], [f for s in sessions + [fresh] for f in s.faults])


if __name__ == "__main__":
    unittest.main()
