"""Statements per IMAP command, counted by PostgreSQL's pg_stat_statements:
APPEND of N messages into the selected folder and into another one, and
FETCH 1:* (FLAGS), FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])
and STORE 1:* +FLAGS over them. For each: the statements the app sent
(BEGIN included) and those run inside functions and procedures, per command
or per message, with the most frequent texts; the round trips to the
databases, counted on the app's own sockets (statements sent together wait
for their answers once); for the FETCH commands also the plan of the
statement that reads the messages with its actual figures, as auto_explain
logs it on a second run.

  ORVO_APP=... ORVO_CTL=... python3 bench/imap/statements.py [--messages 200] [--quota MIB]

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh) with the module
loaded; needs root as the fixture does."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
sys.path.insert(0, HERE)


def restart_with_module(pg_dir):
    with open(os.path.join(pg_dir, "location")) as f:
        root = f.read().strip()
    bindir = "/usr/lib/postgresql/15/bin"
    with open(os.path.join(root, "data", "postgresql.auto.conf"), "a") as f:
        f.write("shared_preload_libraries = 'pg_stat_statements, auto_explain'\n"
                "pg_stat_statements.track = all\n")
    # The server's output goes to its log: a pipe would be held open by it.
    cmd = [os.path.join(bindir, "pg_ctl"), "-D", os.path.join(root, "data"), "-l",
           os.path.join(root, "server.log"), "-w", "restart"]
    if os.getuid() == 0:
        cmd = ["runuser", "-u", "postgres", "--"] + cmd
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class RoundTrips:
    """The session's round trips to the databases while the block runs:
    strace sees the app's sends and receives on its Unix sockets (the
    databases') in the threads that also serve the client's TCP connection
    (the app's background tasks are left out), and a send after a receive
    on a socket (or its first) starts a round trip."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        self.out = tempfile.mktemp(prefix="orvo-rt-")
        self.proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=sendto,recvfrom,read,"
                                      "write", "-p", str(self.pid), "-o", self.out],
                                     stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached to every thread
        return self

    def __exit__(self, *exc):
        time.sleep(0.5)
        self.proc.terminate()
        self.proc.wait()

    def sockets(self, table):
        """The app's descriptors of the sockets listed in /proc/net/<table>."""
        with open("/proc/net/" + table) as f:
            column = 6 if table == "unix" else 9
            inodes = {line.split()[column] for line in f.readlines()[1:]}
        out = set()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                out.add(fd)
        return out

    def count(self):
        databases, clients = self.sockets("unix"), self.sockets("tcp")
        calls = []
        with open(self.out) as f:
            for line in f:
                m = re.search(r"^(\d+)\s+(sendto|recvfrom|read|write)\((\d+),", line)
                if m and "EAGAIN" not in line:
                    calls.append(m.groups())
        serving = {tid for tid, _, fd in calls if fd in clients}
        last, trips = {}, 0
        for tid, call, fd in calls:
            if tid not in serving or fd not in databases:
                continue
            kind = "send" if call in ("sendto", "write") else "recv"
            if kind == "send" and last.get(fd) != "send":
                trips += 1
            last[fd] = kind
        os.unlink(self.out)
        return trips


def counted(psql, db, what, divisor):
    """The statements since the last reset, top level and nested, in every
    database of the server (the mail storage, the settings, the directory)."""
    rows = psql(db, "select toplevel, calls, d.datname || ': ' || left(regexp_replace(query, "
                    "'\\s+', ' ', 'g'), 100) from pg_stat_statements s join pg_database d on d.oid "
                    "= s.dbid where query not like '%pg_stat_statements%' order by calls desc")
    top = nested = 0
    lines = []
    for row in rows.splitlines():
        toplevel, calls, query = row.split("|", 2)
        calls = int(calls)
        if toplevel == "t":
            top += calls
        else:
            nested += calls
        lines.append("    %7.2f %s %s" % (calls / divisor, "top   " if toplevel == "t" else
                                            "nested", query))
    print("%s: %.2f statements sent, %.2f run inside functions, per %s"
          % (what, top / divisor, nested / divisor,
             "message" if divisor > 1 else "command"))
    for line in lines[:14]:
        print(line)


def server_log():
    with open(os.path.join(os.environ["ORVO_PGTEST_DIR"], "location")) as f:
        return os.path.join(f.read().strip(), "server.log")


def explained(psql, on):
    """Has the server log the plan of every statement with its actual
    figures (on) or none; the pool's idle connections take the setting
    before their next statement."""
    for key, value in (("auto_explain.log_min_duration", "0" if on else "-1"),
                       ("auto_explain.log_analyze", "on" if on else "off"),
                       ("auto_explain.log_buffers", "on" if on else "off")):
        psql("postgres", "alter system set %s = %s" % (key, value))
    psql("postgres", "select pg_reload_conf()")
    time.sleep(1)


def print_plans(log, start, command):
    """The plans the server logged after offset start for the statement that
    read the folder's messages."""
    with open(log, errors="replace") as f:
        f.seek(start)
        text = f.read()
    entries = re.split(r"\n(?=\S.*?LOG:  duration: )", text)
    for entry in entries:
        # The message rows, or the one table that carries the folder and
        # the UIDs (flag rows, envelope rows) for a numbered session.
        if "LOG:  duration: " in entry and re.search(
                r'_(message|message_flag|envelope)" as m\b', entry):
            print("  EXPLAIN ANALYZE of %s:" % command)
            for line in entry.splitlines():
                print("    " + line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--quota", type=int, default=0,
                    help="the user's quota in MiB (0: none), which an APPEND tests first")
    args = ap.parse_args()
    pg_dir = tempfile.mkdtemp(prefix="orvo-stmts-pg-")
    subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "start", pg_dir],
                   check=True, capture_output=True)
    os.environ["ORVO_PGTEST_DIR"] = pg_dir
    try:
        restart_with_module(pg_dir)
        run(args)
    finally:
        subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "stop",
                        pg_dir], capture_output=True)


def run(args):
    from corpus import message
    from imap_bench import Client
    from orvo_server import OrvoImap, psql

    with OrvoImap("stmts", users={"joe@example.org": "secret"}) as server:
        db = server.mail_db
        if args.quota:
            server.set_quota("joe@example.org", args.quota)
        psql(db, "create extension if not exists pg_stat_statements")
        c = Client(server.port, "joe@example.org", "secret")
        c.command("CREATE Other")
        c.command("SELECT INBOX")
        # One warm-up message each: the first opening of a folder prepares it.
        c.command("APPEND INBOX", message(1))
        c.command("APPEND Other", message(1))
        n = args.messages
        pid = server.node.proc.pid
        for folder in ("INBOX", "Other"):
            psql(db, "select pg_stat_statements_reset()")
            for i in range(2, n + 2):
                c.command("APPEND %s" % folder, message(i))
            counted(psql, db, "APPEND into %s (%s)" % (
                folder, "selected" if folder == "INBOX" else "not selected"), n)
            with RoundTrips(pid) as rt:
                for i in range(n + 2, n + 2 + 50):
                    c.command("APPEND %s" % folder, message(i))
            print("  round trips to the databases: %.2f per message (of 50 more)"
                  % (rt.count() / 50))
        for command in ("FETCH 1:* (FLAGS)",
                        "FETCH 1:* (UID RFC822.SIZE FLAGS INTERNALDATE)",
                        "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])",
                        "STORE 1:* +FLAGS (\\Flagged)"):
            psql(db, "select pg_stat_statements_reset()")
            c.command(command)
            counted(psql, db, "%s over %d messages" % (command, n + 51), 1)
            with RoundTrips(pid) as rt:
                for _ in range(10):
                    c.command(command)
            print("  round trips to the databases: %.1f per command (of 10 more)"
                  % (rt.count() / 10))
            if command.startswith("FETCH"):
                log = server_log()
                start = os.path.getsize(log)
                explained(psql, True)
                c.command(command)
                explained(psql, False)
                print_plans(log, start, command)
        c.close()


if __name__ == "__main__":
    main()
