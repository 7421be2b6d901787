"""The IMAP server against a private Dovecot on loopback, the same input and
the same work for both: 10,000 messages in INBOX, then

  FETCH 1:* (FLAGS), (UID RFC822.SIZE FLAGS INTERNALDATE), (ENVELOPE), (BODYSTRUCTURE),
  (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)]), BODY.PEEK[] of 100 messages,
  SEARCH BODY of a word in 1% of the messages, SEARCH SUBJECT,
  STORE +FLAGS on 1:* (undone between runs), APPEND of 1,000 messages,
  8 and 20 clients appending at once into one folder and into a folder each,

under two durability settings, each named in the output:

  relaxed  PostgreSQL fsync, synchronous_commit and full_page_writes off;
           Dovecot mail_fsync = never
  durable  all three on; mail_fsync = always

Both servers run side by side: every operation is run once untimed on each
(the warm-up), then RUNS times on each in turn, Dovecot and the app taking
turns run by run. Each figure is the median of the runs (seconds, replies
read whole by a plain socket client) with the CPU time of the run: the app
and every PostgreSQL backend (the postmaster's children, also those that
ended, through its accounting of waited-for children) against every Dovecot
process (likewise). Then the resident memory of 100 idle logged-in
connections, FETCH 1:* BODY[] over 2,000 messages of 500 KiB with the
serving processes' peak resident memory (VmHWM, reset before the command),
and with --scale N a folder of N messages (FLAGS, ENVELOPE, SEARCH SUBJECT,
SEARCH BODY, STORE on 1:*) whose cost per message is set against the same
operations over the 10,000. That folder is loaded untimed: by APPEND into the
app, as files of its Maildir for Dovecot (see fill_maildir).

  cmake -DORVO_BENCH=ON ... && ninja app orvoctl && ninja bench_imap
  (or: ORVO_APP=... ORVO_CTL=... python3 bench/imap/imap_bench.py [--scale 100000])

--ops names the groups of operations to run (flags, envelope, ..., parallel;
all by default) and --big 0 leaves out the big folder and the memory
figures, for a quicker run of some of the figures.

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh, with its
durability left to the settings the benchmark makes) unless ORVO_PGTEST_DIR
names the folder of a running one, whose durability it then sets. The app
runs with its default settings document, Dovecot with its own defaults
(Maildir with its index files, no full-text search plugin) apart from
mail_fsync and room for the 100 idle connections of one user. Needs root
for Dovecot's mail user and for resetting the peak memory figures."""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "dovecot"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))


# Room for the idle connections of one user (the default is 10 per address).
DOVECOT_EXTRA = "protocol imap {\n  mail_max_userip_connections = 200\n}\n"

DURABILITY = {
    # name: (PostgreSQL fsync, synchronous_commit and full_page_writes; mail_fsync)
    "relaxed": ("off", "never"),
    "durable": ("on", "always"),
}


class Client:
    """A minimal IMAP client that reads each reply whole and keeps only what
    the benchmark needs: the number of untagged responses and their bytes."""

    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.buf = bytearray()
        self.n = 0
        self.line()  # greeting
        self.command("LOGIN %s %s" % (user, password))

    def fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("connection closed")
        self.buf += data

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return out
            self.fill()

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def command(self, text, literal=None, keep=None):
        """Sends one command; returns (tagged line, untagged count, bytes).
        keep: a list that gets the untagged lines without their literals."""
        self.n += 1
        tag = b"b%d" % self.n
        if literal is None:
            self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            self.sock.sendall(tag + b" " + text.encode() + b" {%d}\r\n" % len(literal))
            cont = self.line()
            if not cont.startswith(b"+"):
                raise RuntimeError("no continuation: %r" % cont)
            self.sock.sendall(literal + b"\r\n")
        count = size = 0
        while True:
            line = self.line()
            size += len(line) + 2
            while line.endswith(b"}"):
                m = re.search(rb"\{(\d+)\}$", line)
                if not m:
                    break
                size += len(self.take(int(m.group(1))))
                line = self.line()
                size += len(line) + 2
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError("%s: %r" % (text[:60], line))
                return line, count, size
            if keep is not None:
                keep.append(line)
            count += 1

    def close(self):
        try:
            self.command("LOGOUT")
        except (OSError, RuntimeError, ConnectionError):
            pass
        self.sock.close()


def rss_kib(pids, field="VmRSS", where="status"):
    """The sum of one memory figure (KiB) of the processes; Pss (from
    smaps_rollup) shares the pages several processes map between them."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/%s" % (pid, where)) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kib(pids):
    return rss_kib(pids, "Pss", "smaps_rollup")


def reset_peak(pids):
    for pid in pids:
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
        except OSError:
            pass


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    pairs = [tuple(map(int, l.split())) for l in out.strip().splitlines()]
    for p, pp in pairs:
        children.setdefault(pp, []).append(p)
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += children.get(p, [])
    return seen


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """CPU time of the processes: each process's CPU clock, which counts
    every thread it ever ran (threads that have ended, such as the workers
    of a finished run or a closed session's, too) to the nanosecond, and
    the user and system time of the children it has waited for (those that
    ended), which the kernel keeps in clock ticks only."""
    total = 0.0
    for pid in pids:
        try:
            # The process-wide scheduler clock of another process.
            total += time.clock_gettime(((~pid) << 3) | 2)
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(fields[i]) for i in (13, 14)) / TICK
        except (OSError, IndexError, ValueError):
            pass
    return total


class Side:
    def __init__(self, name, port, user, password, pids, store_pids=lambda: []):
        self.name, self.port, self.user, self.password = name, port, user, password
        self.pids = pids  # a function: the processes that serve the side
        # The processes of its storage when that is another server (PostgreSQL).
        self.store_pids = store_pids

    def client(self):
        return Client(self.port, self.user, self.password)

    def cpu(self):
        return cpu_seconds(self.pids() + self.store_pids())


def load(side, folder, messages):
    """APPENDs the messages to the folder in order over one connection, so
    that the order of UIDs is the order of the list."""
    c = side.client()
    for m in messages:
        c.command("APPEND %s" % folder, m)
    c.close()


def fill_maildir(dovecot, folder, messages):
    """Writes the messages as files of Dovecot's Maildir folder, named so that
    their order is the list's, and lets a SELECT index them. Loading a large
    folder by APPEND would take Dovecot an hour: each APPEND rewrites the
    folder's whole UID list (60,000 messages took 21 minutes)."""
    import pwd
    nobody = pwd.getpwnam("nobody")
    cur = os.path.join(dovecot.dir, "home", "Maildir", "." + folder, "cur")
    start = int(time.time()) - 10 ** 6
    for n, m in enumerate(messages):
        data = m.replace(b"\r\n", b"\n")
        name = os.path.join(cur, "%d.M%dP1.bench,S=%d,W=%d:2," % (start + n, n, len(data), len(m)))
        with open(name, "wb") as f:
            f.write(data)
        os.chown(name, nobody.pw_uid, nobody.pw_gid)


class Figures:
    """The runs of one operation on one side: times and CPU times."""

    def __init__(self):
        self.times, self.cpus = [], []

    def add(self, took, cpu):
        self.times.append(took)
        self.cpus.append(cpu)

    def time(self):
        return statistics.median(self.times)

    def cpu(self):
        return statistics.median(self.cpus)


def interleaved(sides, runs, make, results, label):
    """make(side) gives the run of one side: a function that does the work
    and returns the seconds it took, or None to have the whole call timed.
    One untimed run on each side, then the sides take turns run by run."""
    work = {s.name: make(s) for s in sides}
    for s in sides:
        work[s.name]()
    for r in range(runs):
        order = sides if r % 2 == 0 else sides[::-1]
        for s in order:
            cpu = s.cpu()
            t = time.perf_counter()
            took = work[s.name]()
            if took is None:
                took = time.perf_counter() - t
            results.setdefault(label, {}).setdefault(s.name, Figures()).add(took, s.cpu() - cpu)


def parallel_appends(side, messages, clients, folders):
    """clients connections appending their share of the messages at once,
    into folders[i % len(folders)]; the seconds from the first to the last."""
    conns = [side.client() for _ in range(clients)]
    share = [messages[i::clients] for i in range(clients)]
    start = threading.Barrier(clients + 1)
    errors = []

    def run(i):
        start.wait()
        try:
            for m in share[i]:
                conns[i].command("APPEND %s" % folders[i % len(folders)], m)
        except Exception as e:  # noqa: BLE001 -- reported after the run
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    took = time.perf_counter() - t0
    for c in conns:
        c.close()
    if errors:
        raise errors[0]
    return took


# The groups of operations --ops may name.
OPS = ("flags", "envelope", "bodystructure", "header", "body", "search", "store", "append",
       "parallel")


def bench_setting(sides, clients, runs, corpus, results, setting, parallel, ops=OPS):
    from corpus import RARE

    def fetch(items, folder="INBOX"):
        return lambda s: (lambda: clients[s.name].command("FETCH 1:* %s" % items) and None)

    for group, label, items in (
            ("flags", "FETCH 1:* (FLAGS)", "(FLAGS)"),
            # What a client asks for on opening a folder it does not know yet.
            ("flags", "FETCH 1:* (UID RFC822.SIZE FLAGS INTERNALDATE)",
             "(UID RFC822.SIZE FLAGS INTERNALDATE)"),
            ("envelope", "FETCH 1:* (ENVELOPE)", "(ENVELOPE)"),
            ("bodystructure", "FETCH 1:* (BODYSTRUCTURE)", "(BODYSTRUCTURE)"),
            ("header", "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])",
             "(BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])")):
        if group in ops:
            interleaved(sides, runs, fetch(items), results, (setting, label))
    if "body" in ops:
        interleaved(sides, runs,
                    lambda s: (lambda: clients[s.name].command("FETCH 1:100 (BODY.PEEK[])")
                               and None),
                    results, (setting, "FETCH 1:100 (BODY.PEEK[])"))
    if "search" in ops:
        bench_search(sides, clients, runs, results, setting, RARE)
    if "store" in ops:
        bench_store(sides, clients, runs, results, setting)
    bench_appends(sides, clients, runs, corpus, results, setting, parallel, ops)


def bench_search(sides, clients, runs, results, setting, RARE):
    def search(criteria):
        def make(s):
            def go():
                lines = []
                clients[s.name].command("SEARCH %s" % criteria, keep=lines)
                results.setdefault("hits", {}).setdefault(s.name, {})[criteria] = sum(
                    len(l.split()) - 2 for l in lines if l.startswith(b"* SEARCH"))
            return go
        return make
    interleaved(sides, runs, search("BODY %s" % RARE), results,
                (setting, "SEARCH BODY %s" % RARE))
    # A whole word of the subjects that no other word holds: this server
    # matches words, Dovecot substrings, and both find the same messages.
    interleaved(sides, runs, search("SUBJECT invoice"), results,
                (setting, "SEARCH SUBJECT invoice"))



def bench_store(sides, clients, runs, results, setting):
    # Timed without the undo, which runs outside the figures.
    def store(s):
        def go():
            c = clients[s.name]
            c.command("STORE 1:* -FLAGS.SILENT (\\Flagged)")
            cpu = s.cpu()
            t = time.perf_counter()
            c.command("STORE 1:* +FLAGS (\\Flagged)")
            took = time.perf_counter() - t
            store.cpu[s.name] = s.cpu() - cpu
            return took
        return go
    store.cpu = {}
    # The CPU figure of STORE is that of the +FLAGS alone.
    work = {s.name: store(s) for s in sides}
    for s in sides:
        work[s.name]()
    for r in range(runs):
        for s in (sides if r % 2 == 0 else sides[::-1]):
            took = work[s.name]()
            results.setdefault((setting, "STORE 1:* +FLAGS (\\Flagged)"), {}).setdefault(
                s.name, Figures()).add(took, store.cpu[s.name])
    for s in sides:
        clients[s.name].command("STORE 1:* -FLAGS.SILENT (\\Flagged)")


def bench_appends(sides, clients, runs, corpus, results, setting, parallel, ops):
    appends = corpus[:1000]
    counter = {"n": 0}

    def append_all(s):
        def go():
            counter["n"] += 1
            folder = "Appended_%s_%d" % (setting, counter["n"])
            c = clients[s.name]
            c.command("CREATE %s" % folder)
            t = time.perf_counter()
            for m in appends:
                c.command("APPEND %s" % folder, m)
            return time.perf_counter() - t
        return go
    if "append" in ops:
        interleaved(sides, runs, append_all, results, (setting, "APPEND 1,000 messages"))

    # Many clients at once (by default 400 messages each for 8, 200 for 20).
    for n, each in parallel if "parallel" in ops else ():
        msgs = corpus[:n * each]
        for shape in ("one folder", "a folder each"):
            def make(s, n=n, shape=shape, msgs=msgs):
                def go():
                    counter["n"] += 1
                    base = "Par_%s_%d" % (setting, counter["n"])
                    folders = [base] if shape == "one folder" else [
                        "%s_%d" % (base, i) for i in range(n)]
                    for f in folders:
                        clients[s.name].command("CREATE %s" % f)
                    return parallel_appends(s, msgs, n, folders)
                return go
            interleaved(sides, max(1, runs // 2), make, results,
                        (setting, "%d clients x %d APPEND, %s" % (n, each, shape)))


def set_pg_durability(value):
    """Sets PostgreSQL's fsync, synchronous_commit and full_page_writes to
    value ("on" or "off") and gives them as the server now has them."""
    from orvo_server import psql
    for key in ("fsync", "synchronous_commit", "full_page_writes"):
        psql("postgres", "alter system set %s = %s" % (key, value))
    psql("postgres", "select pg_reload_conf()")
    return psql("postgres", "select string_agg(setting, ',' order by name) from pg_settings "
                            "where name in ('fsync', 'synchronous_commit', 'full_page_writes')")


def set_durability(setting, dovecot, pg_dir):
    pg, mail = DURABILITY[setting]
    got = set_pg_durability(pg)
    with open(dovecot.conf) as f:
        conf = re.sub(r"\nmail_fsync = \w+\n", "\n", f.read())
    with open(dovecot.conf, "w") as f:
        f.write(conf + "mail_fsync = %s\n" % mail)
    os.kill(dovecot.proc.pid, signal.SIGHUP)
    # New connections get new imap processes that read the setting.
    time.sleep(2)
    print("durability %s: PostgreSQL fsync, full_page_writes, synchronous_commit = %s; "
          "Dovecot mail_fsync = %s" % (setting, got, mail), flush=True)


def memory_and_big(side):
    """The idle connections and FETCH BODY[] over the big folder."""
    time.sleep(1)
    pids, store = side.pids(), side.store_pids()
    before = (rss_kib(pids), pss_kib(pids), len(pids))
    store_before = (pss_kib(store), len(store))
    idle = [side.client() for _ in range(100)]
    for i in idle:
        i.command("SELECT INBOX")
    time.sleep(2)
    pids, store = side.pids(), side.store_pids()
    with_idle = (rss_kib(pids), pss_kib(pids), len(pids))
    store_idle = (pss_kib(store), len(store))
    for i in idle:
        i.close()

    c = side.client()
    c.command("EXAMINE Big")
    time.sleep(1)
    pids, store = side.pids(), side.store_pids()
    reset_peak(pids + store)
    rss_before, store_rss = rss_kib(pids), rss_kib(store)
    cpu = side.cpu()
    t = time.perf_counter()
    _, count, size = c.command("FETCH 1:* BODY.PEEK[]")
    took = time.perf_counter() - t
    used = side.cpu() - cpu
    peak, store_peak = rss_kib(side.pids(), "VmHWM"), rss_kib(side.store_pids(), "VmHWM")
    c.close()
    return {"idle": (before, with_idle), "store_idle": (store_before, store_idle),
            "big": (took, count, size, rss_before, peak, used),
            "store_big": (store_rss, store_peak)}


def scale_run(sides, clients, runs, n, results):
    """The folder Scale of n messages against the same work over INBOX."""
    from corpus import RARE
    ops = (("FETCH 1:* (FLAGS)", "FETCH 1:* (FLAGS)"),
           ("FETCH 1:* (ENVELOPE)", "FETCH 1:* (ENVELOPE)"),
           ("SEARCH SUBJECT invoice", "SEARCH SUBJECT invoice"),
           ("SEARCH BODY %s" % RARE, "SEARCH BODY %s" % RARE),
           ("STORE 1:* +FLAGS.SILENT (\\Flagged)", "STORE 1:* +FLAGS.SILENT (\\Flagged)"))
    for folder, count in (("INBOX", None), ("Scale", n)):
        for s in sides:
            clients[s.name].command("SELECT %s" % folder)
        for label, command in ops:
            def make(s, command=command):
                c = clients[s.name]
                if not command.startswith("STORE"):
                    return lambda: c.command(command) and None

                def store():
                    # Timed without the undo before it.
                    c.command("STORE 1:* -FLAGS.SILENT (\\Flagged)")
                    t = time.perf_counter()
                    c.command(command)
                    return time.perf_counter() - t
                return store
            interleaved(sides, runs, make, results, ("scale", folder, label))
    for s in sides:
        clients[s.name].command("SELECT INBOX")


def with_own_pg(run, args):
    """run(args) on a PostgreSQL server of its own, whose durability the
    benchmark may switch, unless ORVO_PGTEST_DIR names a running one."""
    if os.environ.get("ORVO_PGTEST_DIR"):
        return run(args)
    fixture = os.path.join(ROOT, "tests", "pg", "pg_fixture.sh")
    own_pg = tempfile.mkdtemp(prefix="orvo-bench-pg-")
    env = dict(os.environ, ORVO_PG_DURABILITY="settable")
    subprocess.run(["bash", fixture, "start", own_pg], check=True, capture_output=True, env=env)
    os.environ["ORVO_PGTEST_DIR"] = own_pg
    try:
        return run(args)
    finally:
        subprocess.run(["bash", fixture, "stop", own_pg], capture_output=True)
        shutil.rmtree(own_pg, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--big", type=int, default=2000,
                    help="big messages for FETCH BODY[] and the memory figures (0: neither)")
    ap.add_argument("--big-size", type=int, default=500 * 1024)
    ap.add_argument("--scale", type=int, default=0,
                    help="also a folder of this many messages (100000 in the note)")
    ap.add_argument("--parallel", default="8x400,20x200",
                    help="clients x messages each of the parallel APPEND runs")
    ap.add_argument("--settings", default="relaxed,durable",
                    help="the durability settings to run, in order")
    ap.add_argument("--ops", default=",".join(OPS),
                    help="the groups of operations to run, of " + ",".join(OPS))
    args = ap.parse_args()

    with_own_pg(run_all, args)


def postmaster():
    with open(os.path.join(os.environ["ORVO_PGTEST_DIR"], "location")) as f:
        root = f.read().strip()
    with open(os.path.join(root, "data", "postmaster.pid")) as f:
        return int(f.readline())


def run_all(args):
    from corpus import message
    from dovecot_test import Dovecot
    from orvo_server import OrvoImap

    corpus = [message(n) for n in range(1, args.messages + 1)]
    # The big messages are made as they are sent: 2,000 of them are 1 GB.
    big = lambda: (big_message(n, args.big_size) for n in range(1, args.big + 1))  # noqa: E731
    print("input: %d messages of %d bytes on average, %d of %d bytes" % (
        len(corpus), sum(map(len, corpus)) // len(corpus), args.big,
        len(big_message(1, args.big_size))), flush=True)

    settings = args.settings.split(",")
    dovecot = Dovecot(extra=DOVECOT_EXTRA + "mail_fsync = %s\n" % DURABILITY[settings[0]][1])
    try:
        with OrvoImap("bench", users={"joe@example.org": "secret"}) as server:
            sides = [Side("dovecot", dovecot.port, "tester", "secret",
                          lambda: descendants(dovecot.proc.pid)),
                     Side("orvo", server.port, "joe@example.org", "secret",
                          lambda: [server.node.proc.pid], lambda: descendants(postmaster()))]
            set_durability(settings[0], dovecot, os.environ["ORVO_PGTEST_DIR"])
            for s in sides:
                t = time.perf_counter()
                load(s, "INBOX", corpus)
                print("%s: loaded %d messages in %.1f s" % (s.name, len(corpus),
                                                            time.perf_counter() - t), flush=True)
                if args.big:
                    c = s.client()
                    c.command("CREATE Big")
                    c.close()
                    t = time.perf_counter()
                    load(s, "Big", big())
                    print("%s: loaded %d big messages in %.1f s" % (
                        s.name, args.big, time.perf_counter() - t), flush=True)
                if args.scale:
                    c = s.client()
                    c.command("CREATE Scale")
                    c.close()
                    t = time.perf_counter()
                    scale = (message(n) for n in range(1, args.scale + 1))
                    if s.name == "dovecot":
                        fill_maildir(dovecot, "Scale", scale)
                        c = s.client()
                        c.command("SELECT Scale")
                        c.close()
                    else:
                        load(s, "Scale", scale)
                    print("%s: loaded %d messages into Scale in %.1f s" % (
                        s.name, args.scale, time.perf_counter() - t), flush=True)

            results = {}
            for setting in settings:
                set_durability(setting, dovecot, os.environ["ORVO_PGTEST_DIR"])
                clients = {}
                for s in sides:
                    clients[s.name] = s.client()
                    clients[s.name].command("SELECT INBOX")
                bench_setting(sides, clients, args.runs, corpus, results, setting,
                              [tuple(map(int, p.split("x"))) for p in args.parallel.split(",")],
                              args.ops.split(","))
                if args.scale and setting == settings[0]:
                    scale_run(sides, clients, args.runs, args.scale, results)
                for c in clients.values():
                    c.close()
                print("%s: done" % setting, flush=True)
            memory = {s.name: memory_and_big(s) for s in sides} if args.big else None
            report(results, memory, args)
    finally:
        dovecot.stop()


def big_message(n, size):
    import base64
    import random
    rng = random.Random(n)
    head = ("From: Big %d <big%d@example.net>\r\nTo: joe@example.org\r\nSubject: Big %d\r\n"
            "Date: Tue, 03 Feb 2026 10:00:00 +0000\r\nMessage-ID: <big%d@example.net>\r\n"
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            % (n, n, n, n)).encode()
    # Lines of 76 base64 characters and CRLF carry 57 bytes each.
    raw = rng.randbytes((size - len(head)) // 78 * 57)
    b64 = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    return head + b64


def report(results, memory, args):
    print("\n| durability | operation | orvo median s | dovecot median s | orvo/dovecot "
          "| orvo CPU s (app + PostgreSQL) | dovecot CPU s | CPU orvo/dovecot |")
    print("|---|---|---|---|---|---|---|---|")
    for key, figs in results.items():
        if key == "hits" or key[0] == "scale":
            continue
        o, d = figs["orvo"], figs["dovecot"]
        print("| %s | %s | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f |" % (
            key[0], key[1], o.time(), d.time(), o.time() / d.time(), o.cpu(), d.cpu(),
            o.cpu() / d.cpu() if d.cpu() > 0 else float("inf")))
        if "APPEND" in key[1]:
            m = re.match(r"(\d+) clients x (\d+) APPEND", key[1])
            n = int(m.group(1)) * int(m.group(2)) if m else 1000
            print("|  | (messages per second) | %.0f | %.0f | | %.2f ms per message | %.2f ms "
                  "per message | |" % (n / o.time(), n / d.time(), o.cpu() / n * 1e3,
                                       d.cpu() / n * 1e3))
    hits = results.get("hits", {})
    print("\nmessages found by SEARCH: orvo %r, dovecot %r" % (hits.get("orvo"),
                                                                 hits.get("dovecot")))
    if hits.get("orvo") != hits.get("dovecot"):
        print("THE SERVERS FOUND DIFFERENT MESSAGES: the SEARCH figures compare unlike work")

    if args.scale:
        print("\n| operation | side | µs per message at %d | at %d | growth |" % (
            args.messages, args.scale))
        print("|---|---|---|---|---|")
        labels = [k[2] for k in results if k[0] == "scale" and k[1] == "INBOX"]
        for label in labels:
            for side in ("orvo", "dovecot"):
                small = results[("scale", "INBOX", label)][side].time() / args.messages * 1e6
                large = results[("scale", "Scale", label)][side].time() / args.scale * 1e6
                print("| %s | %s | %.2f | %.2f | %.2f |" % (label, side, small, large,
                                                             large / small))

    if memory is None:
        return
    for name in ("orvo", "dovecot"):
        before, idle = memory[name]["idle"]
        print("%s: %d processes, RSS %d KiB, PSS %d KiB before; with 100 idle logged-in "
              "connections %d processes, RSS %d KiB, PSS %d KiB: %.1f KiB RSS, %.1f KiB PSS each"
              % (name, before[2], before[0], before[1], idle[2], idle[0], idle[1],
                 (idle[0] - before[0]) / 100, (idle[1] - before[1]) / 100))
        took, count, size, rss_before, peak, cpu = memory[name]["big"]
        print("%s: FETCH 1:* BODY[] of %d messages, %.1f MiB of replies in %.2f s, CPU %.2f s; "
              "resident %d KiB before, peak %d KiB (growth %d KiB)"
              % (name, count, size / 1048576, took, cpu, rss_before, peak, peak - rss_before))
    o, d = memory["orvo"], memory["dovecot"]

    def idle_each(r):
        (before, idle) = r["idle"]
        return (idle[0] - before[0]) / 100, (idle[1] - before[1]) / 100
    print("orvo/dovecot: idle connection RSS %.2f, PSS %.2f; FETCH BODY[] time %.2f, CPU %.2f, "
          "peak %.2f" % (idle_each(o)[0] / idle_each(d)[0], idle_each(o)[1] / idle_each(d)[1],
                         o["big"][0] / d["big"][0], o["big"][5] / d["big"][5],
                         o["big"][4] / d["big"][4]))
    (pb, pn), (pi, pin) = o["store_idle"]
    print("orvo's PostgreSQL server: %d processes, PSS %d KiB before; with the idle connections "
          "%d processes, PSS %d KiB" % (pn, pb, pin, pi))
    print("orvo's PostgreSQL server during FETCH BODY[]: resident %d KiB before, sum of the peaks "
          "%d KiB (shared buffers counted once per process)" % o["store_big"])
    print("(CPU figures: orvo is the app and every PostgreSQL process)")


if __name__ == "__main__":
    main()
