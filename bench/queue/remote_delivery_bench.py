"""Remote delivery of the real app against a private Postfix, side by side
inside the network namespace of tests/netns/run.sh: queued 10 KB messages,
each for one of 100 recipients at 10 remote domains whose MX hosts (found
through a private nsd) are Postfix's smtp-sink on 127.0.1.1 .. 127.0.1.10
port 25 (no STARTTLS, so plain text on both sides).

  app      rows put into its queue table (one per recipient, as SMTP
           acceptance stores them), delivered by its queue runs: the default
           settings (MaxQueueItems 20, ConcurrentJobs 4) and tuned
           (MaxQueueItems 1000, ConcurrentJobs 16 and 32), each without and
           with a 2048-bit DKIM key of the sender's domain (signed as each
           message goes out)
  postfix  the same messages submitted to its smtpd and held (an access
           rule of HOLD), then released (postsuper -H, postqueue -f) to the
           same sinks, its
           defaults otherwise (connection cache on, 20 deliveries per
           domain); without and with an opendkim milter signing with a
           2048-bit key (Postfix signs as mail is received, not as it goes
           out: the CPU of signing is the difference between the two
           submissions' CPU, added to the delivery's)

A run's time goes from the first connection to a sink to the last message a
sink received (the app's wait for its next queue run, at most 10 seconds
from the insertion, is before that and not counted; the runs of
MaxQueueItems rows that follow it are). Every side runs once untimed, then RUNS times,
the sides interleaved (the order reversed every other run); the figures are
medians: messages per second, CPU seconds per 1,000 messages (the app and
every PostgreSQL backend, also those that ended, against every Postfix
process and opendkim), and the SMTP sessions the sinks served (their
counters).

  ORVO_APP=... ORVO_CTL=... bash tests/netns/run.sh \
    python3 bench/queue/remote_delivery_bench.py [--runs 5] [--messages 1000]
    [--default-messages 1000] [--sides app-default,...,postfix-dkim]

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh) inside the
namespace unless ORVO_PGTEST_DIR names a running one, and sets fsync,
synchronous_commit and full_page_writes on (Postfix keeps its own defaults).
Needs root."""

import argparse
import os
import re
import shutil
import smtplib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
for sub in (("bench", "imap"), ("tests", "queue"), ("tests", "smtp"), ("tests", "imap"),
            ("tests", "cluster")):
    sys.path.insert(0, os.path.join(ROOT, *sub))

DOMAINS = ["d%d.bench.test" % i for i in range(10)]
SINKS = ["127.0.1.%d" % (i + 1) for i in range(10)]
SENDER = "bench@example.org"
SELECTOR = "bench"
ZONE = "".join("d%d MX 10 mx%d\nmx%d A %s\n" % (i, i, i, a) for i, a in enumerate(SINKS))
APP_SIDES = {"app-default": (20, 4, False), "app-default-dkim": (20, 4, True),
             "app-16": (1000, 16, False), "app-16-dkim": (1000, 16, True),
             "app-32": (1000, 32, False), "app-32-dkim": (1000, 32, True)}
POSTFIX_SIDES = {"postfix": False, "postfix-dkim": True}
ALL_SIDES = list(APP_SIDES) + list(POSTFIX_SIDES)


def rcpt(g):
    return "u%d@d%d.bench.test" % (g % 10, (g // 10) % 10)


def template():
    """A 10 KB message with @N@ for its number and @RCPT@ for its recipient.
    Every run's messages have Message-IDs of their own: the app delivers a
    Message-ID to a recipient only once."""
    head = ("From: Bench <%s>\r\nTo: <@RCPT@>\r\nSubject: remote delivery @N@\r\n"
            "Date: Sun, 27 Dec 2026 12:00:00 +0000\r\nMessage-ID: <bench-@N@@example.org>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" % SENDER)
    line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n"
    body = line * ((10 * 1024 - len(head)) // len(line) + 1)
    return head + body


def message(batch, g, tpl):
    return tpl.replace("@N@", "%d-%d" % (batch, g)).replace("@RCPT@", rcpt(g))


SINK_SOCKETS = {"%02X01007F:0019" % (i + 1) for i in range(len(SINKS))}


def sink_connections():
    """The connections the sinks hold now (/proc/net/tcp of the namespace:
    local address one of the sinks', established)."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] in SINK_SOCKETS and fields[3] == "01":
                n += 1
    return n


class Sinks:
    """One smtp-sink per address, its running counters (-c) read from its
    output."""

    def __init__(self):
        self.procs, self.counts, self.sessions = [], [0] * len(SINKS), [0] * len(SINKS)
        self.lock = threading.Lock()

    def start(self):
        from remote_peers import greets
        from orvo_server import eventually
        for i, a in enumerate(SINKS):
            p = subprocess.Popen(["smtp-sink", "-c", "-u", "nobody", "-m", "2000",
                                  "%s:25" % a, "1024"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            self.procs.append(p)
            threading.Thread(target=self.read, args=(i, p), daemon=True).start()
            if not eventually(lambda: greets(a, 25), 30):
                raise RuntimeError("smtp-sink on %s does not greet" % a)

    def read(self, i, p):
        buf = b""
        while True:
            chunk = p.stdout.read1(4096)
            if not chunk:
                return
            buf += chunk
            found = re.findall(rb"sess=(\d+) quit=\d+ mesg=(\d+)", buf)
            if found:
                with self.lock:
                    self.sessions[i], self.counts[i] = map(int, found[-1])
                buf = buf[buf.rindex(b"sess="):]

    def messages(self):
        with self.lock:
            return sum(self.counts)

    def connections(self):
        """The sessions that have ended."""
        with self.lock:
            return sum(self.sessions)

    def stop(self):
        for p in self.procs:
            p.terminate()
            p.wait()


def wait(cond, limit, what):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise RuntimeError("timed out: " + (what() if callable(what) else what))
        time.sleep(0.005)


class Bench:
    def __init__(self, args):
        from imap_bench import cpu_seconds, descendants, postmaster
        self.cpu_seconds, self.descendants, self.postmaster = cpu_seconds, descendants, postmaster
        self.args = args
        self.tpl = template()
        self.batch = 0
        self.keydir = tempfile.mkdtemp(prefix="orvo-bench-dkim-")
        self.key = os.path.join(self.keydir, "bench.private")
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", self.key, "2048"],
                       check=True, capture_output=True)
        with open(self.key) as f:
            self.pem = f.read()
        self.sinks = Sinks()
        self.app = self.postfix = self.opendkim = None
        self.app_config = None

    # ---- the app

    def start_app(self):
        from smtp_app_test import OrvoSmtp
        self.app = OrvoSmtp("bench_remote", users={SENDER: "secret"})
        # A failed attempt would come back only after the default 5 minutes.
        self.app.settings["Queue.RetryStrategy"] = [2] * 20
        self.app.__enter__()

    def configure_app(self, items, jobs):
        if self.app_config == (items, jobs):
            return
        from orvo_server import eventually
        self.app.settings["System.SmtpQueue"]["MaxQueueItems"] = items
        self.app.settings["Queue.ConcurrentJobs"] = jobs
        self.app.node.stop()
        self.app.node = None
        self.app.start_node()
        if not eventually(self.app.smtp_greets, 120):
            raise RuntimeError(self.app.output())
        self.app_config = (items, jobs)

    def app_rows(self):
        from orvo_server import psql
        return int(psql(self.app.queue_db, "select count(*) from smtp_queue"))

    def app_cpu(self):
        return self.cpu_seconds([self.app.node.proc.pid] + self.descendants(self.postmaster()))

    def run_app(self, name, n):
        from orvo_server import dollar_quoted, psql
        items, jobs, dkim = APP_SIDES[name]
        self.configure_app(items, jobs)
        psql(self.app.db, "delete from dkim")
        if dkim:
            psql(self.app.db, "insert into dkim (domain, key, selector) values ('example.org', "
                              "%s, '%s')" % (dollar_quoted(self.pem), SELECTOR))
        self.batch += 1
        to = "'u' || (g % 10) || '@d' || ((g / 10) % 10) || '.bench.test'"
        psql(self.app.queue_db,
             "with g as (select g, nextval(pg_get_serial_sequence('queue_payload', 'id')) pid "
             "from generate_series(1, %d) g), "
             "p as (insert into queue_payload (id, data) select pid, "
             "convert_to(replace(replace(%s, '@N@', '%d-' || g), '@RCPT@', %s), 'UTF8') from g) "
             "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, "
             "meta, payload_id) select md5('%d-' || g), 'bench-%d-' || g || '@example.org', "
             "'client.example', '127.0.0.1', false, '%s', %s, '{}'::jsonb, pid from g"
             % (n, dollar_quoted(self.tpl), self.batch, to, self.batch, self.batch, SENDER, to))
        return self.timed(n, self.app_cpu, lambda: None, lambda: self.app_rows() == 0)

    # ---- Postfix

    def start_postfix(self):
        from cluster_test import free_port
        from remote_peers import set_main_cf
        from smtp_app_test import Postfix
        self.postfix = Postfix(1)
        self.milter_port, self.signing_port = free_port(), free_port()
        # The recipients' MX hosts, plain text, no debug logging, every
        # submitted message held until the run releases it.
        set_main_cf(self.postfix.etc, {
            "relayhost": "", "smtp_bind_address": "", "debug_peer_list": "",
            "smtp_tls_security_level": "none", "myhostname": "sender.test",
            "smtpd_client_connection_count_limit": "0",
            "smtpd_client_connection_rate_limit": "0",
            "smtpd_client_restrictions": "check_client_access static:HOLD",
            "milter_default_action": "tempfail"})
        with open(os.path.join(self.postfix.etc, "master.cf"), "a") as f:
            # A second smtpd whose messages opendkim signs.
            f.write("127.0.0.1:%d inet n - n - - smtpd -o smtpd_milters=inet:127.0.0.1:%d\n"
                    % (self.signing_port, self.milter_port))
        self.postfix.start()
        conf = os.path.join(self.keydir, "opendkim.conf")
        with open(conf, "w") as f:
            f.write("Syslog no\nMode s\nDomain example.org\nSelector %s\nKeyFile %s\n"
                    "Socket inet:%d@127.0.0.1\nCanonicalization relaxed/relaxed\n"
                    "RequireSafeKeys false\nBackground no\n"
                    % (SELECTOR, self.key, self.milter_port))
        self.opendkim = subprocess.Popen(["opendkim", "-f", "-x", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def postfix_command(self, *cmd):
        subprocess.run(list(cmd[:1]) + ["-c", self.postfix.etc] + list(cmd[1:]), check=True,
                       capture_output=True, timeout=300)

    def postfix_pids(self):
        with open(os.path.join(self.postfix.dir, "spool", "pid", "master.pid")) as f:
            return self.descendants(int(f.read().strip())) + [self.opendkim.pid]

    def postfix_cpu(self):
        return self.cpu_seconds(self.postfix_pids())

    def postfix_queued(self, *queues):
        n = 0
        for q in queues or ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.postfix.dir, "spool", q)):
                n += len(files)
        return n

    def submit(self, n, port):
        """Submits n messages over 10 connections to port; the CPU it took."""
        cpu = self.postfix_cpu()
        errors = []
        self.batch += 1

        def send(part):
            c = smtplib.SMTP("127.0.0.1", port, timeout=120)
            try:
                for g in part:
                    c.sendmail(SENDER, [rcpt(g)], message(self.batch, g, self.tpl))
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(e)
            finally:
                c.quit()
        threads = [threading.Thread(target=send, args=(range(i + 1, n + 1, 10),))
                   for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise RuntimeError("submission: %r" % errors[0])
        wait(lambda: self.postfix_queued("hold") == n and
             self.postfix_queued("maildrop", "incoming", "active", "deferred") == 0, 600,
             "Postfix holds the submitted messages")
        return self.postfix_cpu() - cpu

    def run_postfix(self, name, n):
        dkim = POSTFIX_SIDES[name]
        submitted = self.submit(n, self.signing_port if dkim else self.postfix.port)
        if dkim:
            self.check_signed()

        def go():
            self.postfix_command("postsuper", "-H", "ALL")
            self.postfix_command("postqueue", "-f")
        r = self.timed(n, self.postfix_cpu, go, lambda: self.postfix_queued() == 0)
        r["submit_cpu"] = submitted * 1000 / n
        return r

    def check_signed(self):
        d = os.path.join(self.postfix.dir, "spool", "hold")
        for root, _, files in os.walk(d):
            if files:
                out = subprocess.run(["postcat", "-c", self.postfix.etc, "-bh",
                                      os.path.join(root, files[0])],
                                     capture_output=True, text=True).stdout
                if "DKIM-Signature:" not in out:
                    raise RuntimeError("opendkim did not sign:\n" + out)
                return

    # ---- one run

    def timed(self, n, cpu, go, empty):
        got, sessions = self.sinks.messages(), self.sinks.connections()
        before = cpu()
        go()
        wait(lambda: sink_connections() > 0 or self.sinks.connections() > sessions, 120,
             "a first connection")
        start = time.perf_counter()
        wait(lambda: self.sinks.messages() - got >= n, 1800,
             lambda: "%d of %d messages at the sinks" % (self.sinks.messages() - got, n))
        took = time.perf_counter() - start
        wait(empty, 600, "the queue empties")
        used = cpu() - before
        # Connections Postfix keeps for reuse close 2 seconds after their
        # last use.
        wait(lambda: sink_connections() == 0, 60, "the connections to the sinks end")
        return {"rate": n / took, "cpu": used * 1000 / n,
                "conns": self.sinks.connections() - sessions, "n": n,
                "received": self.sinks.messages() - got}


def main():
    from imap_bench import with_own_pg
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--default-messages", type=int, default=1000)
    ap.add_argument("--sides", default=",".join(ALL_SIDES))
    args = ap.parse_args()
    with_own_pg(run_all, args)


def run_all(args):
    from imap_bench import set_pg_durability
    from remote_peers import Nsd
    sides = args.sides.split(",")
    # A queue server's durability: each removed row is on disk.
    print("PostgreSQL fsync, full_page_writes, synchronous_commit = %s" % set_pg_durability("on"),
          flush=True)
    b = Bench(args)
    dns = Nsd({"bench.test": ZONE})
    dns.start()
    try:
        b.sinks.start()
        if any(s in APP_SIDES for s in sides):
            b.start_app()
        if any(s in POSTFIX_SIDES for s in sides):
            b.start_postfix()

        def one(side, n):
            return b.run_app(side, n) if side in APP_SIDES else b.run_postfix(side, n)

        def count(side):
            return args.default_messages if side.startswith("app-default") else args.messages
        results = {s: [] for s in sides}
        for s in sides:  # untimed
            one(s, min(count(s), 200))
        for r in range(args.runs):
            for s in (sides if r % 2 == 0 else sides[::-1]):
                got = one(s, count(s))
                results[s].append(got)
                print("run %d %-16s %8.1f msg/s %6.2f cpu-s/1000 %6d connections %6d "
                      "received%s" % (
                    r + 1, s, got["rate"], got["cpu"], got["conns"], got["received"],
                    " (submission %.2f cpu-s/1000)" % got["submit_cpu"]
                    if "submit_cpu" in got else ""), flush=True)
        report(results)
    finally:
        if b.app:
            b.app.__exit__(None, None, None)
        if b.postfix:
            b.postfix.stop()
        if b.opendkim:
            b.opendkim.terminate()
            b.opendkim.wait()
        b.sinks.stop()
        dns.stop()
        shutil.rmtree(b.keydir, ignore_errors=True)


def report(results):
    med = {s: {k: statistics.median(r[k] for r in runs) for k in runs[0]}
           for s, runs in results.items() if runs}
    print("\nmedians of %d runs" % len(next(iter(results.values()))))
    for s, m in med.items():
        print("%-16s %6d msgs %8.1f msg/s %6.2f cpu-s/1000 %6d connections%s" % (
            s, m["n"], m["rate"], m["cpu"], m["conns"],
            " (submission %.2f cpu-s/1000)" % m["submit_cpu"] if "submit_cpu" in m else ""))
    if "postfix" in med and "postfix-dkim" in med:
        sign = med["postfix-dkim"]["submit_cpu"] - med["postfix"]["submit_cpu"]
        pf_dkim = med["postfix-dkim"]["cpu"] + sign
        print("postfix-dkim with its signing (%.2f cpu-s/1000 more at submission): "
              "%.2f cpu-s/1000" % (sign, pf_dkim))
        for s in APP_SIDES:
            if s not in med:
                continue
            pf = med["postfix-dkim"] if s.endswith("-dkim") else med["postfix"]
            pf_cpu = pf_dkim if s.endswith("-dkim") else pf["cpu"]
            print("%-16s vs %-12s rate %.2f  cpu %.2f" % (
                s, "postfix-dkim" if s.endswith("-dkim") else "postfix",
                m_ratio(med[s]["rate"], pf["rate"]), m_ratio(med[s]["cpu"], pf_cpu)))


def m_ratio(a, b):
    return a / b if b else float("nan")


if __name__ == "__main__":
    main()
