"""The IMAP server against a private Dovecot on loopback, the same input and
the same work for both: 10,000 messages in INBOX, then

  FETCH 1:* (FLAGS), (ENVELOPE), (BODYSTRUCTURE),
  (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)]), BODY.PEEK[] of 100 messages,
  SEARCH BODY of a word in 1% of the messages, SEARCH SUBJECT,
  STORE +FLAGS on 1:* (undone between runs), APPEND of 1,000 messages,

each timed RUNS times (median, in seconds, replies read whole by a plain
socket client); the resident memory of 100 idle logged-in connections; and
FETCH 1:* BODY[] over 2,000 messages of 500 KiB with the serving processes'
peak resident memory (VmHWM, reset before the command).

  cmake -DORVO_BENCH=ON ... && ninja app orvoctl && ninja bench_imap
  (or: ORVO_APP=... ORVO_CTL=... python3 bench/imap/imap_bench.py)

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh, which runs with
fsync, synchronous_commit and full_page_writes off) unless ORVO_PGTEST_DIR
names the folder of a running one. The app runs with its default settings
document; Dovecot with its own defaults (Maildir with its index files, no
full-text search plugin, mail_fsync = optimized) apart from room for the 100
idle connections of one user; --dovecot-fsync never matches the PostgreSQL
server's missing fsync. Needs root for Dovecot's mail user and for resetting
the peak memory figures."""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "dovecot"))


# Room for the idle connections of one user (the default is 10 per address).
DOVECOT_EXTRA = "protocol imap {\n  mail_max_userip_connections = 200\n}\n"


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


class Side:
    def __init__(self, name, port, user, password, pids, store_pids=lambda: []):
        self.name, self.port, self.user, self.password = name, port, user, password
        self.pids = pids  # a function: the processes that serve the side
        # The processes of its storage when that is another server (PostgreSQL).
        self.store_pids = store_pids

    def client(self):
        return Client(self.port, self.user, self.password)


def load(side, folder, messages):
    """APPENDs the messages to the folder in order over one connection, so
    that the order of UIDs is the order of the list."""
    c = side.client()
    for m in messages:
        c.command("APPEND %s" % folder, m)
    c.close()


def cpu_seconds(pids):
    """User and system time of the processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def timed(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), times


def bench_side(side, runs, corpus, big_count, big_size):
    from corpus import RARE
    c = side.client()
    c.command("SELECT INBOX")

    class Results(dict):
        """Each operation's figures with the CPU time per run that the
        server and its storage server spent on it."""

        def __setitem__(self, key, value):
            now = (cpu_seconds(side.pids()), cpu_seconds(side.store_pids()))
            if isinstance(value, tuple) and len(value) == 2 and isinstance(value[1], list):
                value = value + ((now[0] - self.cpu[0]) / runs, (now[1] - self.cpu[1]) / runs)
            dict.__setitem__(self, key, value)
            self.cpu = now

    res = Results()
    res.cpu = (cpu_seconds(side.pids()), cpu_seconds(side.store_pids()))

    def fetch(items):
        return lambda: c.command("FETCH 1:* %s" % items)

    for label, items in (("FETCH 1:* (FLAGS)", "(FLAGS)"),
                         ("FETCH 1:* (ENVELOPE)", "(ENVELOPE)"),
                         ("FETCH 1:* (BODYSTRUCTURE)", "(BODYSTRUCTURE)"),
                         ("FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])",
                          "(BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])")):
        res[label] = timed(fetch(items), runs)
    res["FETCH 1:100 (BODY.PEEK[])"] = timed(lambda: c.command("FETCH 1:100 (BODY.PEEK[])"), runs)
    hits = {}

    def search(criteria):
        def go():
            lines = []
            c.command("SEARCH %s" % criteria, keep=lines)
            hits[criteria] = sum(len(l.split()) - 2 for l in lines if l.startswith(b"* SEARCH"))
        return go
    res["SEARCH BODY %s" % RARE] = timed(search("BODY %s" % RARE), runs)
    # A whole word of the subjects that no other word holds: this server
    # matches words, Dovecot substrings, and both find the same messages.
    res["SEARCH SUBJECT invoice"] = timed(search("SUBJECT invoice"), runs)

    # Timed without the undo; its CPU figure holds the undo too.
    def store():
        t = time.perf_counter()
        c.command("STORE 1:* +FLAGS (\\Flagged)")
        took = time.perf_counter() - t
        c.command("STORE 1:* -FLAGS.SILENT (\\Flagged)")
        return took
    times = [store() for _ in range(runs)]
    res["STORE 1:* +FLAGS (\\Flagged)"] = (statistics.median(times), times)

    appends = corpus[:1000]
    times = []
    for r in range(runs):
        c.command("CREATE Appended%d" % r)
        t = time.perf_counter()
        for m in appends:
            c.command("APPEND Appended%d" % r, m)
        times.append(time.perf_counter() - t)
    res["APPEND 1,000 messages"] = (statistics.median(times), times)
    c.close()

    # Idle connections: the serving processes' resident memory before and
    # with 100 logged-in connections doing nothing.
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
    res["idle"] = (before, with_idle)
    res["store_idle"] = (store_before, store_idle)

    # FETCH 1:* BODY[] over the big folder, with the peak memory.
    c = side.client()
    c.command("EXAMINE Big")
    time.sleep(1)
    pids, store = side.pids(), side.store_pids()
    reset_peak(pids + store)
    rss_before, store_before = rss_kib(pids), rss_kib(store)
    t = time.perf_counter()
    _, count, size = c.command("FETCH 1:* BODY.PEEK[]")
    took = time.perf_counter() - t
    peak, store_peak = rss_kib(side.pids(), "VmHWM"), rss_kib(side.store_pids(), "VmHWM")
    c.close()
    res["big"] = (took, count, size, rss_before, peak)
    res["store_big"] = (store_before, store_peak)
    res["hits"] = hits
    return res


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--big", type=int, default=2000)
    ap.add_argument("--big-size", type=int, default=500 * 1024)
    ap.add_argument("--dovecot-fsync", choices=("optimized", "always", "never"),
                    default="optimized", help="Dovecot's mail_fsync (its default: optimized)")
    args = ap.parse_args()

    own_pg = None
    if not os.environ.get("ORVO_PGTEST_DIR"):
        own_pg = tempfile.mkdtemp(prefix="orvo-bench-pg-")
        subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "start",
                        own_pg], check=True, capture_output=True)
        os.environ["ORVO_PGTEST_DIR"] = own_pg
    try:
        run_all(args)
    finally:
        if own_pg:
            subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "stop",
                            own_pg], capture_output=True)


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

    results = {}
    dovecot = Dovecot(extra=DOVECOT_EXTRA + "mail_fsync = %s\n" % args.dovecot_fsync)
    try:
        side = Side("dovecot", dovecot.port, "tester", "secret",
                    lambda: descendants(dovecot.proc.pid))
        results["dovecot"] = prepare_and_bench(side, args, corpus, big)
    finally:
        dovecot.stop()
    with OrvoImap("bench", users={"joe@example.org": "secret"}) as server:
        side = Side("orvo", server.port, "joe@example.org", "secret",
                    lambda: [server.node.proc.pid], lambda: descendants(postmaster()))
        results["orvo"] = prepare_and_bench(side, args, corpus, big)
    report(results)


def postmaster():
    with open(os.path.join(os.environ["ORVO_PGTEST_DIR"], "location")) as f:
        root = f.read().strip()
    with open(os.path.join(root, "data", "postmaster.pid")) as f:
        return int(f.readline())


def prepare_and_bench(side, args, corpus, big):
    t = time.perf_counter()
    load(side, "INBOX", corpus)
    print("%s: loaded %d messages in %.1f s" % (side.name, len(corpus), time.perf_counter() - t),
          flush=True)
    c = side.client()
    c.command("CREATE Big")
    c.close()
    t = time.perf_counter()
    load(side, "Big", big())
    print("%s: loaded %d big messages in %.1f s" % (side.name, args.big, time.perf_counter() - t),
          flush=True)
    res = bench_side(side, args.runs, corpus, args.big, args.big_size)
    print("%s: done" % side.name, flush=True)
    return res


def report(results):
    o, d = results["orvo"], results["dovecot"]
    print("\n| operation | orvo median s | dovecot median s | orvo/dovecot "
          "| orvo CPU s (app + PostgreSQL) | dovecot CPU s |")
    print("|---|---|---|---|---|---|")
    for key in o:
        if key in ("idle", "big", "hits", "store_idle", "store_big"):
            continue
        print("| %s | %.4f | %.4f | %.2f | %.3f + %.3f | %.3f |" % (
            key, o[key][0], d[key][0], o[key][0] / d[key][0], o[key][2], o[key][3], d[key][2]))
    print("\nmessages found by SEARCH: orvo %r, dovecot %r" % (o["hits"], d["hits"]))
    if o["hits"] != d["hits"]:
        print("THE SERVERS FOUND DIFFERENT MESSAGES: the SEARCH figures compare unlike work")
    for name, r in (("orvo", o), ("dovecot", d)):
        before, idle = r["idle"]
        print("%s: %d processes, RSS %d KiB, PSS %d KiB before; with 100 idle logged-in "
              "connections %d processes, RSS %d KiB, PSS %d KiB: %.1f KiB RSS, %.1f KiB PSS each"
              % (name, before[2], before[0], before[1], idle[2], idle[0], idle[1],
                 (idle[0] - before[0]) / 100, (idle[1] - before[1]) / 100))
        took, count, size, rss_before, peak = r["big"]
        print("%s: FETCH 1:* BODY[] of %d messages, %.1f MiB of replies in %.2f s; resident %d "
              "KiB before, peak %d KiB (growth %d KiB)"
              % (name, count, size / 1048576, took, rss_before, peak, peak - rss_before))
    (pb, pn), (pi, pin) = o["store_idle"]
    print("orvo's PostgreSQL server: %d processes, PSS %d KiB before; with the idle connections "
          "%d processes, PSS %d KiB" % (pn, pb, pin, pi))
    print("orvo's PostgreSQL server during FETCH BODY[]: resident %d KiB before, sum of the peaks "
          "%d KiB (shared buffers counted once per process)" % o["store_big"])

    def idle_each(r):
        (before, idle) = r["idle"]
        return (idle[0] - before[0]) / 100, (idle[1] - before[1]) / 100
    print("orvo/dovecot: idle connection RSS %.2f, PSS %.2f; FETCH BODY[] time %.2f, peak %.2f"
          % (idle_each(o)[0] / idle_each(d)[0], idle_each(o)[1] / idle_each(d)[1],
             o["big"][0] / d["big"][0], o["big"][4] / d["big"][4]))


if __name__ == "__main__":
    main()
