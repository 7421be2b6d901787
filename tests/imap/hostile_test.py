"""The real app under hostile and careless IMAP clients, on raw sockets where
imaplib cannot send what they send: criteria nested by the thousand,
literals announced before login or never sent, tags that are no tags. The
server must stay up, keep its memory (read from /proc) and answer another
client throughout."""

import base64
import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvo_server import DOMAIN, PG, OrvoImap, eventually, psql  # noqa: E402

JOE = "joe@" + DOMAIN
ANN = "ann@" + DOMAIN
# A user of its own for a test that stores mail, which the others' replies
# would otherwise show.
BOB = "bob@" + DOMAIN
MIB = 1024 * 1024
# The continuation request of a literal.
GO_ON = "+ Ready for literal data"


class Raw:
    """One connection that sends bytes as they are and reads reply lines."""

    def __init__(self, port, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            # A client that reads nothing: the kernel takes little for it.
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(120)
        self.s.connect(("127.0.0.1", port))
        self.f = self.s.makefile("rb")
        self.greeting = self.line()

    def send(self, data):
        try:
            self.s.sendall(data if isinstance(data, bytes) else data.encode())
            return True
        except OSError:
            return False

    def line(self):
        try:
            raw = self.f.readline()
        except OSError:
            raw = b""
        if not raw:
            return "<closed>"
        return raw.decode("utf-8", "replace").rstrip("\r\n")

    def until(self, tag):
        """The lines up to the tagged reply (or the end of the connection)."""
        out = []
        while True:
            line = self.line()
            out.append(line)
            if line.startswith(tag + " ") or line == "<closed>":
                return out

    def login(self, user=JOE, password="secret"):
        self.send("l LOGIN %s %s\r\n" % (user, password))
        return self.until("l")[-1]

    def close(self):
        # The file made of the socket holds it open as well.
        try:
            self.f.close()
            self.s.close()
        except OSError:
            pass


@contextlib.contextmanager
def held(db, table):
    """Another session holds the table locked against every reader until the
    block ends: a statement that reads it waits as for a stalled database."""
    p = subprocess.Popen(["psql", "-h", PG["socket"], "-p", PG["port"], "-U", PG["user"], "-d",
                          db, "-X", "-q", "-v", "ON_ERROR_STOP=1"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    try:
        p.stdin.write("begin;\nlock table %s in access exclusive mode;\n" % table)
        p.stdin.flush()
        granted = ("select count(*) from pg_locks where relation = '%s'::regclass and mode = "
                   "'AccessExclusiveLock' and granted" % table.replace("'", "''"))
        if not eventually(lambda: psql(db, granted) == "1", 30):
            raise AssertionError("no lock on %s" % table)
        yield
    finally:
        p.stdin.write("rollback;\n")
        p.stdin.close()
        p.wait()


def rss(pid):
    """The resident memory of the process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


class Settings(OrvoImap):
    """OrvoImap with settings below the groups' first level as well."""

    def __init__(self, name, nested=None, **kw):
        super().__init__(name, **kw)
        self.nested = nested or {}

    def configure(self):
        super().configure()
        doc = self.document()
        for path, value in self.nested.items():
            at = doc
            keys = path.split(".")
            for k in keys[:-1]:
                at = at[k]
            at[keys[-1]] = value
        self.write_document(doc)


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Three storage connections, short database waits, and the test's
        # own address counted for bans like any other.
        cls.srv = Settings("hostile", users={JOE: "secret", ANN: "other", BOB: "third"},
                           settings={"Srv.DBTimeoutSec": 2}, storage={"MaxConn": 3},
                           nested={"Auth.Security.FailedAuthWhitelist": []})
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def raw(self):
        r = Raw(self.srv.port)
        self.addCleanup(r.close)
        self.assertTrue(r.greeting.startswith("* OK "), r.greeting)
        return r

    def pid(self):
        return self.srv.node.proc.pid

    def assert_serving(self):
        """Another client logs in and selects its inbox."""
        other = self.raw()
        self.assertEqual(other.login(ANN, "other"), "l OK Logged in.", self.srv.output())
        other.send("s SELECT INBOX\r\n")
        self.assertEqual(other.until("s")[-1], "s OK [READ-WRITE] Select completed")
        other.close()

    def test_criteria_nested_by_the_thousand_are_refused_and_the_server_stays(self):
        r = self.raw()
        self.assertEqual(r.login(), "l OK Logged in.")
        r.send("s SELECT INBOX\r\n")
        r.until("s")
        # Groups in a literal (no blank in it, so it reaches the criteria as
        # it is), NOT before every group, NOTs and first-place ORs on a line.
        cases = [
            b"(" * 30000 + b"SEEN" + b")" * 30000,
            b"NOT(" * 12000 + b"SEEN" + b")" * 12000,
        ]
        for n, query in enumerate(cases):
            tag = "d%d" % n
            r.send("%s SEARCH {%d}\r\n" % (tag, len(query)))
            self.assertEqual(r.line(), GO_ON)
            r.send(query + b"\r\n")
            self.assertEqual(r.until(tag), [tag + " BAD Error in IMAP command"],
                             self.srv.output()[-2000:])
        for n, line in enumerate(["NOT " * 1000 + "SEEN", "OR " * 680 + "1 " * 681]):
            tag = "l%d" % n
            r.send("%s SEARCH %s\r\n" % (tag, line))
            self.assertEqual(r.until(tag), [tag + " BAD Error in IMAP command"])
        # What clients do write passes: a long chain of alternatives, and
        # nesting a few levels deep.
        r.send("c UID SEARCH %sSEEN\r\n" % ("OR SUBJECT x " * 300))
        self.assertEqual(r.until("c"), ["* SEARCH", "c OK UID SEARCH completed."])
        r.send("n SEARCH ((((NOT (SEEN)))))\r\n")
        self.assertEqual(r.until("n"), ["* SEARCH", "n OK SEARCH completed."])
        self.assert_serving()

    def test_literals_before_login_cost_the_server_nothing(self):
        before = rss(self.pid())
        r = self.raw()
        # A command that takes no arguments before login gets no "+", and a
        # client that sends its literals anyway sends lines that fail.
        rounds = 0
        r.send("a SEARCH {4096}\r\n")
        reply = r.line()
        while reply == GO_ON and rounds < 25000:
            rounds += 1
            r.send(b"x" * 4096 + b" {4096}\r\n")
            reply = r.line()
        grown = rss(self.pid()) - before
        self.assertEqual((rounds, reply), (0, "a BAD Error in IMAP command"))
        self.assertLess(grown, 64 * MIB)
        # LOGIN takes literals, within a few KiB for the whole command.
        u = self.raw()
        u.send("a LOGIN {4096}\r\n")
        self.assertEqual(u.line(), GO_ON)
        u.send(b"u" * 4096 + b" {4096}\r\n")
        self.assertEqual(u.line(), GO_ON)
        u.send(b"p" * 4096 + b" {4096}\r\n")
        self.assertEqual(u.line(), "a BAD Error in IMAP command")
        v = self.raw()
        v.send("b LOGIN {%d}\r\n" % len(JOE))
        self.assertEqual(v.line(), GO_ON)
        v.send(JOE.encode() + b" {6}\r\n")
        self.assertEqual(v.line(), GO_ON)
        v.send(b"secret\r\n")
        self.assertEqual(v.until("b")[-1], "b OK Logged in.")
        self.assert_serving()

    def test_after_login_the_literals_of_a_command_stay_within_a_budget(self):
        r = self.raw()
        self.assertEqual(r.login(), "l OK Logged in.")
        r.send("s SELECT INBOX\r\n")
        r.until("s")
        # A search string of one literal a line long is fine; literals
        # beyond some 64 KiB for one command are refused with its tag, also
        # when they come one small piece at a time.
        r.send("a SEARCH SUBJECT {4000}\r\n")
        self.assertEqual(r.line(), GO_ON)
        r.send(b"s" * 4000 + b"\r\n")
        self.assertEqual(r.until("a"), ["* SEARCH", "a OK SEARCH completed."])
        r.send("b SEARCH {70000}\r\n")
        self.assertEqual(r.line(), "b BAD Error in IMAP command")
        r.send("c SEARCH TEXT {4000}\r\n")
        asked = 0
        while r.line() == GO_ON and asked < 100:
            asked += 1
            r.send(b"t" * 4000 + b" TEXT {4000}\r\n")
        self.assertLess(asked, 20)
        self.assertGreater(asked, 10)
        r.send("d NOOP\r\n")
        self.assertEqual(r.until("d")[-1], "d OK NOOP completed")

    def test_literals_announced_and_never_sent_cost_the_server_nothing(self):
        before = rss(self.pid())
        waiting = []
        for i in range(20):
            r = self.raw()
            self.assertEqual(r.login(), "l OK Logged in.")
            r.send("a APPEND INBOX {%d}\r\n" % (30 * MIB))
            self.assertEqual(r.line(), GO_ON)
            waiting.append(r)
        # Twenty sessions wait for 600 MiB in all; the server holds what
        # arrived, which is nothing.
        grown = rss(self.pid()) - before
        self.assertLess(grown, 64 * MIB)
        self.assert_serving()
        # One that sends its message is served in full.
        body = b"From: a@example.org\r\nSubject: big\r\n\r\n" + b"b" * (3 * MIB) + b"\r\n"
        w = self.raw()
        self.assertEqual(w.login(), "l OK Logged in.")
        w.send("a APPEND INBOX {%d}\r\n" % len(body))
        self.assertEqual(w.line(), GO_ON)
        w.send(body + b"\r\n")
        self.assertEqual(w.until("a")[-1], "a OK APPEND completed.")

    def test_tags_that_are_no_tags_get_an_untagged_refusal(self):
        r = self.raw()
        self.assertEqual(r.login(), "l OK Logged in.")
        # "*" and "+" would read as an untagged reply and a continuation, an
        # 8-bit tag could not come back as it was sent; a literal behind
        # such a tag is never asked for.
        for line in [b"* NOOP", b"+ NOOP", b"\xe9t NOOP", b"* APPEND INBOX {5}"]:
            r.send(line + b"\r\n")
            self.assertEqual(r.line(), "* BAD Error in IMAP command", line)
        # Any other printable character makes a tag.
        r.send("a.b-c_1:2!#$&'~x NOOP\r\n")
        self.assertEqual(r.line(), "a.b-c_1:2!#$&'~x OK NOOP completed")
        # The refusals counted as bad commands: the fifth ends the session.
        r.send("% NOOP\r\n")
        self.assertEqual(r.line(), "* BAD Error in IMAP command")
        self.assertEqual(r.line(), "* BYE Too many invalid IMAP commands")

    def test_passwords_with_a_nul_byte_log_nobody_in(self):
        self.forget_failures()
        self.addCleanup(self.forget_failures)
        # "secret" NUL "junk" as a literal of LOGIN, and as the password of
        # AUTHENTICATE PLAIN, where the NUL makes a fourth piece.
        r = self.raw()
        r.send("a LOGIN %s {11}\r\n" % JOE)
        self.assertEqual(r.line(), GO_ON)
        r.send(b"secret\0junk\r\n")
        self.assertEqual(r.until("a"), ["a NO Authentication failed."])
        self.assertEqual(r.line(), "<closed>")
        p = self.raw()
        p.send("b AUTHENTICATE PLAIN\r\n")
        self.assertEqual(p.line(), "+ ")
        p.send(base64.b64encode(b"\0" + JOE.encode() + b"\0secret\0junk") + b"\r\n")
        self.assertEqual(p.until("b"), ["b NO Authentication failed."])
        self.assertEqual(p.line(), "<closed>")
        # Without the NUL the same password logs in.
        self.assertEqual(self.raw().login(), "l OK Logged in.")

    def test_a_storage_that_does_not_answer_in_time_gets_the_command_a_temporary_failure(self):
        r = self.raw()
        self.assertEqual(r.login(BOB, "third"), "l OK Logged in.")
        msg = b"From: a@example.org\r\nSubject: held\r\n\r\nbody\r\n"
        r.send("a APPEND INBOX {%d}\r\n" % len(msg))
        self.assertEqual(r.line(), GO_ON)
        r.send(msg + b"\r\n")
        self.assertEqual(r.until("a")[-1], "a OK APPEND completed.")
        r.send("s SELECT INBOX\r\n")
        self.assertEqual(r.until("s")[-1], "s OK [READ-WRITE] Select completed")
        prefix = psql(self.srv.mail_db, "select prefix from mailboxes where email = '%s'" % BOB)
        unavailable = "NO [UNAVAILABLE] Temporary failure, try again later."
        # The table decides which step waits: the changes told before the
        # answers (the folder's departed messages), or the answers
        # themselves (the envelopes). Either way the command gets its tag,
        # and the session goes on.
        for table, command in [("expunged", "FETCH 1 (FLAGS)"), ("expunged", "SEARCH ALL"),
                               ("expunged", "STORE 1 +FLAGS (\\Flagged)"),
                               ("envelope", "FETCH 1 (ENVELOPE)"),
                               ("envelope", "UID FETCH 1:* (ENVELOPE)")]:
            with held(self.srv.mail_db, '"%s_%s"' % (prefix, table)):
                r.send("c %s\r\n" % command)
                self.assertEqual(r.until("c")[-1], "c " + unavailable,
                                 (table, command, self.srv.output()[-3000:]))
            r.send("n NOOP\r\n")
            self.assertEqual(r.until("n")[-1], "n OK NOOP completed", (table, command))
        r.send("f FETCH 1 (ENVELOPE)\r\n")
        self.assertEqual(r.until("f")[-1], "f OK FETCH completed.")

    def forget_failures(self):
        psql(self.srv.db, "delete from failed_auth; delete from banned")

    def test_parallel_guesses_get_no_more_answers_than_the_limit(self):
        self.forget_failures()
        self.addCleanup(self.forget_failures)
        # Thirty wrong passwords at once from one address: two are told
        # they failed, the third bans, and all others find the ban.
        conns = [self.raw() for _ in range(30)]
        replies = [None] * len(conns)

        def guess(i):
            replies[i] = conns[i].login(JOE, "guess%d" % i)

        tasks = [threading.Thread(target=guess, args=(i,)) for i in range(len(conns))]
        for t in tasks:
            t.start()
        for t in tasks:
            t.join()
        self.assertEqual(replies.count("l NO Authentication failed."), 2, replies)
        self.assertEqual(replies.count("l NO Authentication failed. You have banned."), 28, replies)
        # The next connection from the address is closed at once.
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=120)
        self.assertEqual(s.recv(100), b"")
        s.close()

class NoLockOut(unittest.TestCase):
    """One user's sessions that fetch big messages and never read their
    answers, with the storage pool at the size the test servers have: the
    other users of the domain are served throughout."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Settings("nolockout", users={JOE: "secret", ANN: "other"},
                           nested={"Auth.Security.FailedAuthWhitelist": []})
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def raw(self, **kw):
        r = Raw(self.srv.port, **kw)
        self.addCleanup(r.close)
        self.assertTrue(r.greeting.startswith("* OK "), r.greeting)
        return r

    def streams(self):
        """The storage connections in a transaction or a statement."""
        return int(psql(self.srv.mail_db, "select count(1) from pg_stat_activity where "
                                          "datname = current_database() and "
                                          "pid <> pg_backend_pid() and state in "
                                          "('active', 'idle in transaction')"))

    def serves_ann(self):
        """ANN logs in and selects her inbox, and how long that took."""
        started = time.monotonic()
        other = Raw(self.srv.port)
        try:
            got = [other.login(ANN, "other")]
            if got[0] == "l OK Logged in.":
                other.send("s SELECT INBOX\r\n")
                got += other.until("s")
            return got[-1], time.monotonic() - started
        finally:
            other.close()

    def test_a_user_who_stops_reading_cannot_lock_the_domain_out(self):
        w = self.raw()
        self.assertEqual(w.login(), "l OK Logged in.")
        w.send("c CREATE Big\r\n")
        w.until("c")
        body = b"From: a@example.org\r\nSubject: big\r\n\r\n" + b"x" * (4 * MIB) + b"\r\n"
        for i in range(2):
            w.send("a%d APPEND Big {%d}\r\n" % (i, len(body)))
            self.assertEqual(w.line(), GO_ON)
            w.send(body + b"\r\n")
            self.assertEqual(w.until("a%d" % i)[-1], "a%d OK APPEND completed." % i)
        w.close()
        stalled = []
        for count in (10, 50):
            while len(stalled) < count:
                r = self.raw(rcvbuf=4096)
                self.assertEqual(r.login(), "l OK Logged in.")
                r.send("s SELECT Big\r\n")
                self.assertEqual(r.until("s")[-1], "s OK [READ-WRITE] Select completed")
                r.send("f FETCH 1:* BODY.PEEK[]\r\n")
                stalled.append(r)
            # The stalled sessions hold what they may of the pool.
            self.assertTrue(eventually(lambda: self.streams() >= 5, 60), self.streams())
            reply, took = self.serves_ann()
            self.assertEqual(reply, "s OK [READ-WRITE] Select completed",
                             self.srv.output()[-3000:])
            sys.stderr.write("\n%d stalled sessions: another user logged in and selected "
                             "in %.3f s\n" % (count, took))
        # Once the stalled clients are gone, their user fetches again.
        for r in stalled:
            r.close()
        self.assertTrue(eventually(self.joe_fetches, 60), self.srv.output()[-3000:])

    def joe_fetches(self):
        r = Raw(self.srv.port)
        try:
            if r.login() != "l OK Logged in.":
                return False
            r.send("s SELECT Big\r\nf FETCH 1:* (RFC822.SIZE BODY.PEEK[]<0.10>)\r\n")
            r.until("s")
            return r.until("f")[-1] == "f OK FETCH completed."
        finally:
            r.close()


class PrivateDatabases(Settings):
    """The mail storage and the user directory on a PostgreSQL server of the
    test's own, which it can freeze; the settings database stays on the test
    run's server."""

    def __init__(self, name, pg, **kw):
        super().__init__(name, **kw)
        self.pg = pg

    def psql_private(self, db, sql):
        return subprocess.run(
            ["psql", "-h", self.pg["socket"], "-p", self.pg["port"], "-U", self.pg["user"],
             "-d", db, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
            check=True, capture_output=True, text=True).stdout.strip()

    def start(self):
        for db in (self.mail_db, self.users_db):
            self.psql_private("postgres", "create database %s" % db)
        super().start()

    def configure(self):
        super().configure()
        doc = self.document()
        private = {"Host": self.pg["socket"], "Port": int(self.pg["port"]),
                   "User": self.pg["user"], "Pass": self.pg["password"]}
        doc["System"]["MailStorages"][0].update(private)
        doc["System"]["UserDBProviders"][0].update(private)
        self.write_document(doc)

    def directory_ready(self):
        return self.psql_private(self.users_db, "select count(1) from pg_tables where "
                                                "tablename = 'emails'") == "1"

    def add_user(self, address, password, quota_mib=0):
        self.psql_private(
            self.users_db,
            "with u as (insert into users (password, display_name, quota) values "
            "(crypt('%s', gen_salt('bf', 4)), '%s', %d) returning id) "
            "insert into emails (email, main, user_id) select '%s', true, id from u"
            % (password, address, quota_mib, address))
        self.users[address] = password


class StalledDatabase(unittest.TestCase):
    """With the storage's and the directory's PostgreSQL frozen (SIGSTOP, as
    a paused machine would be), clients get a temporary failure in time,
    never a wrong-password answer, and are served again when it thaws."""

    def setUp(self):
        self.pgdir = tempfile.mkdtemp(prefix="orvo-stalled-pg-")
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pg",
                               "pg_fixture.sh")
        subprocess.run(["bash", fixture, "start", self.pgdir], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["bash", fixture, "stop", self.pgdir],
                        capture_output=True)
        with open(os.path.join(self.pgdir, "params")) as f:
            pg = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        with open(os.path.join(self.pgdir, "location")) as f:
            self.root = f.read().strip()
        pg["socket"] = os.path.join(self.root, "socket")
        self.srv = PrivateDatabases("stalled", pg, users={JOE: "secret"},
                                    settings={"Srv.DBTimeoutSec": 2},
                                    nested={"Auth.Security.FailedAuthWhitelist": []})
        self.srv.start()
        self.addCleanup(self.srv.stop)
        # The start's probe of the directory was a failed login.
        psql(self.srv.db, "delete from failed_auth")
        self.frozen = []
        self.addCleanup(self.thaw)

    def freeze(self):
        with open(os.path.join(self.root, "data", "postmaster.pid")) as f:
            main = int(f.readline())
        children = subprocess.run(["pgrep", "-P", str(main)], capture_output=True,
                                  text=True).stdout.split()
        self.frozen = [main] + [int(p) for p in children]
        for p in self.frozen:
            os.kill(p, signal.SIGSTOP)

    def thaw(self):
        for p in self.frozen:
            os.kill(p, signal.SIGCONT)
        self.frozen = []

    def test_clients_get_a_temporary_failure_and_service_returns_with_the_database(self):
        a = Raw(self.srv.port)
        self.addCleanup(a.close)
        self.assertEqual(a.login(), "l OK Logged in.")
        a.send("s SELECT INBOX\r\n")
        self.assertEqual(a.until("s")[-1], "s OK [READ-WRITE] Select completed")
        self.freeze()
        unavailable = "NO [UNAVAILABLE] Temporary failure, try again later."
        for tag, command in [("n", "NOOP"), ("t", 'LIST "" *')]:
            a.send("%s %s\r\n" % (tag, command))
            self.assertEqual(a.until(tag)[-1], "%s %s" % (tag, unavailable),
                             self.srv.output()[-5000:])
        b = Raw(self.srv.port)
        self.addCleanup(b.close)
        self.assertEqual(b.login(), "l " + unavailable)
        self.assertEqual(b.line(), "<closed>")
        # Nothing was counted against the address: it was no wrong password.
        self.assertEqual(psql(self.srv.db, "select count(1) from failed_auth"), "0")
        self.thaw()

        def serves():
            c = Raw(self.srv.port)
            try:
                if c.login() != "l OK Logged in.":
                    return False
                c.send("s SELECT INBOX\r\n")
                return c.until("s")[-1] == "s OK [READ-WRITE] Select completed"
            finally:
                c.close()

        self.assertTrue(eventually(serves, 60), self.srv.output()[-3000:])
        a.send("m NOOP\r\n")
        self.assertEqual(a.until("m")[-1], "m OK NOOP completed")


if __name__ == "__main__":
    unittest.main()
