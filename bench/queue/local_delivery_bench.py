#!/usr/bin/env python3
"""Local delivery of queued 10 KB messages to 100 mailboxes: the app (its own
mail store, or over LMTP into a private Dovecot) against a private Postfix
(virtual delivery into Maildirs, or over LMTP into the same Dovecot), on a
PostgreSQL server of the benchmark's own with durable commits.

Two measures, the sides interleaved and each repeated (medians):
- drain: N messages already queued (the app's rows written into its queue
  database; Postfix's messages taken over SMTP and held, then released), the
  messages/s from the first delivery to the last, and the CPU seconds per
  1,000 messages of app + PostgreSQL and of Postfix's processes (Dovecot's
  own beside them);
- latency: messages offered over SMTP at a fixed rate, the time from the
  "250" reply that queued each one to its delivery (median, 99th
  percentile), read from each side's log as the lines arrive.

  python3 bench/queue/local_delivery_bench.py [--build build/test] [--reps 5]
      [--messages 1000] [--default-messages 1000] [--offered 100]
      [--latency-seconds 10] [--only drain|latency] [--statements]

Every drain of the app also tells its PostgreSQL's commits and WAL flushes
per delivered message; --statements adds the statements per message and
their execution and planning time, from pg_stat_statements (loaded for
that, at some cost in CPU), and the 25 statements that took the most time
(a mailbox's table names are taken out, so that one statement for every
mailbox counts as one).

Run as root (Postfix, Dovecot and PostgreSQL run as their own users)."""

import argparse
import os
import pwd
import grp
import re
import shutil
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAILBOXES = 100
SIZE = 10 * 1024
SENDER = "s@remote.example"


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--messages", type=int, default=1000)
    p.add_argument("--default-messages", type=int, default=1000)
    p.add_argument("--offered", type=int, default=100)
    p.add_argument("--latency-seconds", type=int, default=10)
    p.add_argument("--only", choices=("drain", "latency"))
    p.add_argument("--statements", action="store_true",
                   help="count the app's statements per delivered message")
    p.add_argument("--configs", default="",
                   help="comma-separated names of the configurations to run (all by default)")
    return p.parse_args()


ARGS = parse()
PGDIR = tempfile.mkdtemp(prefix="orvo-bench-pg-")
os.chmod(PGDIR, 0o755)
os.environ.update({"ORVO_APP": os.path.join(ARGS.build, "cmd", "app", "app"),
                   "ORVO_CTL": os.path.join(ARGS.build, "cmd", "orvoctl", "orvoctl"),
                   "ORVO_PGTEST_DIR": PGDIR})
subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "start", PGDIR],
               check=True, env=dict(os.environ, ORVO_PG_DURABILITY="settable"),
               stdout=subprocess.DEVNULL)

for sub in ("smtp", "imap", "cluster", "dovecot"):
    sys.path.insert(0, os.path.join(ROOT, "tests", sub))
from smtp_app_test import OrvoSmtp, Postfix  # noqa: E402
from orvo_server import DOMAIN, eventually, free_port, psql  # noqa: E402
from dovecot_test import Dovecot  # noqa: E402


def pg_ctl(*args):
    with open(os.path.join(PGDIR, "location")) as f:
        data = os.path.join(f.read().strip(), "data")
    cmd = ["/usr/lib/postgresql/15/bin/pg_ctl", "-D", data] + list(args)
    if os.geteuid() == 0:
        cmd = ["runuser", "-u", "postgres", "--"] + cmd
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


if ARGS.statements:
    # Statements as the clients sent them (round trips), BEGIN and COMMIT
    # among them.
    psql("postgres", "alter system set shared_preload_libraries = 'pg_stat_statements'")
    pg_ctl("restart", "-w", "-t", "60")
    psql("postgres", "create extension pg_stat_statements")
    psql("postgres", "alter system set pg_stat_statements.track_planning = on")
    psql("postgres", "select pg_reload_conf()")


class PgCounts:
    """Commits, WAL flushes and (with --statements) statements of the whole
    server between two looks."""

    def __init__(self):
        if ARGS.statements:
            psql("postgres", "select pg_stat_statements_reset()")
        self.commits, self.syncs = self.look()

    @staticmethod
    def look():
        # Idle sessions hand in their counts within ten seconds.
        psql("postgres", "select pg_stat_clear_snapshot()")
        c, w = psql("postgres", "select (select sum(xact_commit) from pg_stat_database), "
                    "(select wal_sync from pg_stat_wal)").split("|")
        return int(c), int(w)

    def per(self, n):
        time.sleep(11)
        c, w = self.look()
        out = {"commits": (c - self.commits) / n, "wal_syncs": (w - self.syncs) / n}
        if ARGS.statements:
            # A mailbox's tables are named by a hash of its address: its
            # statements are one statement with the hash taken out.
            rows = psql("postgres", "select sum(calls), round(sum(total_exec_time)::numeric, 1), "
                        "round(sum(total_plan_time)::numeric, 1), "
                        "q from (select calls, total_exec_time, total_plan_time, "
                        "regexp_replace(regexp_replace("
                        "query, '\\s+', ' ', 'g'), '[0-9a-f]{40}', '*', 'g') q "
                        "from pg_stat_statements where query not like '%pg_stat%') s "
                        "group by q order by sum(total_exec_time) desc")
            top = [r.split("|", 3) for r in rows.splitlines()]
            out["statements"] = sum(int(c) for c, _, _, _ in top) / n
            out["exec_ms"] = sum(float(ms) for _, ms, _, _ in top) / n
            out["plan_ms"] = sum(float(ms) for _, _, ms, _ in top) / n
            self.top = [(int(c) / n, float(ms) / n, float(pl) / n, q[:140])
                        for c, ms, pl, q in top[:25]]
        return out

USERS = ["u%d@%s" % (i, DOMAIN) for i in range(MAILBOXES)]
TICK = os.sysconf("SC_CLK_TCK")


def body(n):
    """The message: a small header and lines of text up to SIZE bytes."""
    head = ("From: %s\r\nTo: rcpt@%s\r\nSubject: bench %d\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain\r\n\r\n" % (SENDER, DOMAIN, n))
    line = "the quick brown fox jumps over the lazy dog %08d\r\n" % n
    text = head
    while len(text) + len(line) <= SIZE:
        text += line
    return text


# ---- CPU of process trees

def stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # fields[0] is the state (field 3): utime is field 14, cutime field 16.
    return {"ppid": int(fields[1]), "self": int(fields[11]) + int(fields[12]),
            "children": int(fields[13]) + int(fields[14])}


def tree_cpu(root):
    """CPU seconds used so far by root, its live descendants and the
    children it has waited for."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = stat(int(name))
            if s:
                stats[int(name)] = s
    kids = {}
    for pid, s in stats.items():
        kids.setdefault(s["ppid"], []).append(pid)
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        s = stats.get(pid)
        if not s:
            continue
        total += s["self"] + s["children"]
        todo.extend(kids.get(pid, []))
    return total / TICK


def pg_pid():
    with open(os.path.join(PGDIR, "location")) as f:
        root = f.read().strip()
    with open(os.path.join(root, "data", "postmaster.pid")) as f:
        return int(f.readline())


# ---- logs read as they grow

class Tail:
    """Reads a log file as it grows and stamps each line that the pattern
    matches with the time it was read: key -> time."""

    def __init__(self, path, pattern):
        self.path, self.pattern = path, re.compile(pattern)
        self.seen = {}
        # Only what is written from now on.
        try:
            self.start = os.path.getsize(path)
        except OSError:
            self.start = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pos, rest = self.start, b""
        while not self.stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except OSError:
                data = b""
            now = time.monotonic()
            if data:
                pos += len(data)
                lines = (rest + data).split(b"\n")
                rest = lines.pop()
                for line in lines:
                    m = self.pattern.search(line.decode("utf-8", "replace"))
                    if m and m.group(1) not in self.seen:
                        self.seen[m.group(1)] = now
            else:
                time.sleep(0.002)

    def close(self):
        self.stop.set()
        self.thread.join()


def wait_count(tail, keys, limit):
    return eventually(lambda: all(k in tail.seen for k in keys), limit)


# ---- SMTP offered at a fixed rate

def offer(port, count, rate, reply_key, threads=8):
    """Sends count messages at rate per second over `threads` connections;
    key (from the 250 reply) -> time of that reply."""
    out, lock, errors = {}, threading.Lock(), []
    start = time.monotonic() + 0.5

    def sender(j):
        try:
            c = smtplib.SMTP("127.0.0.1", port, timeout=120)
            c.ehlo("client.example")
            for n in range(j, count, threads):
                at = start + n / rate
                delay = at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                code, _ = c.mail(SENDER)
                code2, _ = c.rcpt(USERS[n % MAILBOXES])
                code3, resp = c.data(body(n).encode())
                now = time.monotonic()
                if (code, code2, code3) != (250, 250, 250):
                    raise RuntimeError("refused: %s %s %s %r" % (code, code2, code3, resp))
                with lock:
                    out[reply_key(resp.decode())] = now
            c.quit()
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    ts = [threading.Thread(target=sender, args=(j,)) for j in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]
    return out


def drained(side, tail, keys, release=None):
    """Waits until every key has been delivered (after release, when given):
    messages/s from the first delivery to the last, and within the bursts of
    deliveries (the app's runs: parts with no gap of a second or more), CPU
    seconds per 1,000 messages of the side and of Dovecot."""
    n = len(keys)
    counts = PgCounts() if isinstance(side, App) else None
    cpu0, own0, dc0 = side.cpu(), side.own_cpu(), tree_cpu(side.dovecot.proc.pid)
    if release:
        release()
    if not wait_count(tail, keys, 3600):
        raise RuntimeError("not delivered: %d of %d" % (len(set(keys) - set(tail.seen)), n))
    cpu, own = side.cpu() - cpu0, side.own_cpu() - own0
    dc = tree_cpu(side.dovecot.proc.pid) - dc0
    times = sorted(tail.seen[k] for k in keys)
    tail.close()
    busy = sum(b - a for a, b in zip(times, times[1:]) if b - a < 1)
    steps = sum(1 for a, b in zip(times, times[1:]) if b - a < 1)
    out = {"rate": (n - 1) / (times[-1] - times[0]), "in_runs": steps / busy if busy else 0,
           "cpu": cpu * 1000 / n, "of_it_app": own * 1000 / n, "dovecot": dc * 1000 / n}
    if counts:
        out.update(counts.per(n))
        if ARGS.statements:
            for per, ms, pl, q in counts.top:
                print("    %6.2f / message %7.3f ms (planning %6.3f ms)  %s" % (per, ms, pl, q))
    return out


def offered(side, tail, port, reply_key, seconds, rate):
    """Offers seconds * rate messages over SMTP: the times from each "250"
    to its delivery, CPU seconds per 1,000 messages of the side."""
    cpu0 = side.cpu()
    queued = offer(port, seconds * rate, rate, reply_key)
    if not wait_count(tail, queued, 600):
        raise RuntimeError("not delivered: %d of %d" % (len(set(queued) - set(tail.seen)),
                                                       len(queued)))
    cpu = side.cpu() - cpu0
    tail.close()
    return [tail.seen[k] - t for k, t in queued.items()], cpu * 1000 / len(queued)


# ---- the sides

class App:
    """The app node with one configuration at a time (restarted for each)."""

    OK = r"\[SMTP queue MID=([^\]]+)\] => \S+ local deliver OK"

    def __init__(self, dovecot):
        self.dovecot = dovecot
        self.node = OrvoSmtp("qbench", users={u: "secret" for u in USERS})
        # Pools big enough for 32 workers.
        self.node.settings["System.SmtpQueue"]["MaxConn"] = 40
        self.node.storage["MaxConn"] = 40
        self.lmtp = False
        configure = self.node.configure

        def with_lmtp():
            configure()
            doc = self.node.document()
            doc["LMTP"].update({"Delivery": self.lmtp, "Host": "127.0.0.1",
                                "Port": self.dovecot.lmtp_port})
            self.node.write_document(doc)
        self.node.configure = with_lmtp
        self.node.__enter__()
        for u in USERS:  # every mailbox opened once, so that its tables exist
            self.node.client(u).logout()
        self.config = None
        self.batch = 0

    def use(self, lmtp, items, jobs):
        if self.config == (lmtp, items, jobs):
            return
        self.lmtp = lmtp
        self.node.settings["System.SmtpQueue"]["MaxQueueItems"] = items
        self.node.settings["Queue.ConcurrentJobs"] = jobs
        self.node.node.stop()
        self.node.node = None
        self.node.start_node()
        if not eventually(self.node.smtp_greets, 120):
            raise RuntimeError(self.node.output())
        self.config = (lmtp, items, jobs)

    def cpu(self):
        return self.own_cpu() + tree_cpu(pg_pid())

    def own_cpu(self):
        return tree_cpu(self.node.node.proc.pid)

    def drain(self, n):
        self.batch += 1
        b = self.batch
        tail = Tail(self.node.node.log_path, self.OK)
        text = body(0)
        psql(self.node.queue_db,
             "with g as (select g, nextval(pg_get_serial_sequence('queue_payload', 'id')) pid "
             "from generate_series(1, %d) g), "
             "p as (insert into queue_payload (id, data) select pid, "
             "convert_to($m$Received: from [192.0.2.1] (helo=client.example)\r\n$m$ || "
             "replace($m$%s$m$, 'bench 0', 'bench ' || g), 'UTF8') from g) "
             "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, "
             "meta, payload_id) select md5('r%d-' || g), md5('m%d-' || g) || '@mx.example.org', "
             "'client.example', '192.0.2.1', false, '%s', 'u' || (g %% %d) || '@%s', "
             "'{}'::jsonb, pid from g"
             % (n, text, b, b, SENDER, MAILBOXES, DOMAIN))
        keys = set(psql(self.node.queue_db,
                        "select message_id from smtp_queue where id in (select md5('r%d-' || g) "
                        "from generate_series(1, %d) g)" % (b, n)).split())
        return drained(self, tail, keys)

    def latency(self, seconds, rate):
        return offered(self, Tail(self.node.node.log_path, self.OK), self.node.smtp_port,
                       lambda r: re.search(r"id: (\S+)", r).group(1), seconds, rate)

    def close(self):
        self.node.__exit__(None, None, None)


class PostfixSide:
    SENT = r"postfix/(?:virtual|lmtp)\[\d+\]: ([0-9A-F]+): to=<[^>]+>.*status=sent"

    def __init__(self, dovecot):
        self.dovecot = dovecot
        self.pf = Postfix(relay_port=free_port())
        self.vmail = os.path.join(self.pf.dir, "vmail")
        os.mkdir(self.vmail)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.vmail, nobody.pw_uid, nobody.pw_gid)
        with open(os.path.join(self.pf.dir, "vmailbox"), "w") as f:
            for u in USERS:
                f.write("%s %s/\n" % (u, u.split("@")[0]))
        self.postconf(
            "relayhost=", "debug_peer_list=", "smtp_tls_loglevel=0",
            "virtual_mailbox_domains=" + DOMAIN, "virtual_mailbox_base=" + self.vmail,
            "virtual_mailbox_maps=texthash:%s/vmailbox" % self.pf.dir,
            "virtual_uid_maps=static:%d" % nobody.pw_uid,
            "virtual_gid_maps=static:%d" % grp.getgrnam("nogroup").gr_gid,
            "virtual_mailbox_limit=0", "message_size_limit=0")
        self.pf.start()
        self.config = None

    def postconf(self, *settings):
        subprocess.run(["postconf", "-c", self.pf.etc, "-e"] + list(settings), check=True)

    def use(self, lmtp, hold):
        if self.config == (lmtp, hold):
            return
        self.postconf("virtual_transport=" + ("lmtp:inet:127.0.0.1:%d" % self.dovecot.lmtp_port
                                              if lmtp else "virtual"),
                      "smtpd_client_restrictions=" + ("check_client_access static:HOLD"
                                                      if hold else ""))
        r = self.pf.postfix("reload")
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        self.config = (lmtp, hold)

    def cpu(self):
        with open(os.path.join(self.pf.dir, "spool", "pid", "master.pid")) as f:
            return tree_cpu(int(f.read().strip()))

    def own_cpu(self):
        return self.cpu()

    def queued_id(self, reply):
        return re.search(r"queued as ([0-9A-F]+)", reply).group(1)

    def held(self):
        r = subprocess.run(["postqueue", "-c", self.pf.etc, "-j"], capture_output=True,
                           text=True, check=True)
        return r.stdout.count('"queue_name": "hold"')

    def drain(self, n):
        ids = offer(self.pf.port, n, 10 ** 6, self.queued_id)
        if not eventually(lambda: self.held() >= n, 600):
            raise RuntimeError("not held: %d of %d" % (self.held(), n))

        def release():
            subprocess.run(["postsuper", "-c", self.pf.etc, "-H", "ALL"], check=True,
                           capture_output=True)
            subprocess.run(["postqueue", "-c", self.pf.etc, "-f"], check=True)
        return drained(self, Tail(self.pf.log, self.SENT), ids, release)

    def latency(self, seconds, rate):
        return offered(self, Tail(self.pf.log, self.SENT), self.pf.port, self.queued_id,
                       seconds, rate)

    def close(self):
        self.pf.stop()


class LmtpDovecot(Dovecot):
    """The test suite's Dovecot with an LMTP listener and a Maildir per
    user, every address a user."""

    def __init__(self):
        self.lmtp_port = free_port()
        self.home = tempfile.mkdtemp(prefix="orvo-bench-dovecot-")
        os.chmod(self.home, 0o755)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
        super().__init__(extra="""
protocols = imap lmtp
mail_location = maildir:~/%%u
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=%s allow_all_users=yes
}
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = %d
  }
}
""" % (self.home, self.lmtp_port))
        if not eventually(self.lmtp_listens, 60):
            raise RuntimeError("no LMTP listener: " + self.log())

    def lmtp_listens(self):
        try:
            socket.create_connection(("127.0.0.1", self.lmtp_port), 1).close()
            return True
        except OSError:
            return False


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    dovecot = LmtpDovecot()
    app = postfix = None
    try:
        app = App(dovecot)
        postfix = PostfixSide(dovecot)
        n, nd = ARGS.messages, ARGS.default_messages
        # name -> (side, configuration, messages)
        drains = [
            ("app store defaults (20/tick 4 jobs)", lambda: app.use(False, 20, 0), app, nd),
            ("app lmtp defaults (20/tick 4 jobs)", lambda: app.use(True, 20, 0), app, nd),
            ("app store 1000/tick 16 jobs", lambda: app.use(False, 1000, 16), app, n),
            ("app store 1000/tick 32 jobs", lambda: app.use(False, 1000, 32), app, n),
            ("postfix virtual", lambda: postfix.use(False, True), postfix, n),
            ("app lmtp 1000/tick 16 jobs", lambda: app.use(True, 1000, 16), app, n),
            ("app lmtp 1000/tick 32 jobs", lambda: app.use(True, 1000, 32), app, n),
            ("postfix lmtp", lambda: postfix.use(True, True), postfix, n),
        ]
        latencies = [
            ("app store 1000/tick 32 jobs", lambda: app.use(False, 1000, 32), app),
            ("postfix virtual", lambda: postfix.use(False, False), postfix),
            ("app lmtp 1000/tick 32 jobs", lambda: app.use(True, 1000, 32), app),
            ("postfix lmtp", lambda: postfix.use(True, False), postfix),
        ]
        only = set(filter(None, ARGS.configs.split(",")))
        results = {}
        for rep in range(ARGS.reps):
            if ARGS.only != "latency":
                for name, use, side, count in drains:
                    if only and name not in only:
                        continue
                    use()
                    r = side.drain(count)
                    results.setdefault(("drain", name), []).append(r)
                    print("rep %d drain %-40s %7.1f msg/s (in runs %7.1f)  cpu/1000 %6.2f s "
                          "(app alone %6.2f s)  dovecot %6.2f s"
                          % (rep + 1, name, r["rate"], r["in_runs"], r["cpu"], r["of_it_app"],
                             r["dovecot"])
                          + "".join("  %s/msg %.2f" % (k, r[k])
                                    for k in ("commits", "wal_syncs", "statements", "exec_ms", "plan_ms")
                                    if k in r),
                          flush=True)
            if ARGS.only != "drain":
                for name, use, side in latencies:
                    if only and name not in only:
                        continue
                    use()
                    lat, cpu = side.latency(ARGS.latency_seconds, ARGS.offered)
                    r = {"median": statistics.median(lat), "p99": pct(lat, 0.99), "cpu": cpu}
                    results.setdefault(("latency", name), []).append(r)
                    print("rep %d latency %-38s median %6.3f s  p99 %6.3f s  cpu/1000 %6.2f s"
                          % (rep + 1, name, r["median"], r["p99"], r["cpu"]), flush=True)
        print("\nmedians of %d (drain: %d messages, %d with the defaults; latency: %d msg/s "
              "offered for %d s)" % (ARGS.reps, n, nd, ARGS.offered, ARGS.latency_seconds))
        for (kind, name), rs in results.items():
            keys = rs[0].keys()
            print("%-8s %-40s " % (kind, name) + "  ".join(
                "%s %.3f" % (k, statistics.median(r[k] for r in rs)) for k in keys))
    finally:
        for side in (app, postfix):
            if side:
                side.close()
        dovecot.stop()
        shutil.rmtree(dovecot.home, ignore_errors=True)
        subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "stop",
                        PGDIR], stdout=subprocess.DEVNULL)
        shutil.rmtree(PGDIR, ignore_errors=True)


if __name__ == "__main__":
    main()
