"""Mail acceptance of the real app against a private Postfix smtpd, side by
side on loopback, driven by Postfix's smtp-source: 1, 10 and 100 sessions
(each session sends its share of the messages over one connection), 1 KB,
100 KB and 10 MB messages, 1 and 10 recipients, from 127.0.0.1 (a fully
allowed host, so no sender checks on either side), or with --checked from
192.0.2.2 with the sender checks on.

  app      its queue on PostgreSQL with fsync, synchronous_commit and
           full_page_writes on; local delivery goes over LMTP to a port where
           nothing listens, an hour between attempts, so the queue keeps what
           it took
  postfix  its own queue (fsync per queue file, as it does by default), every
           message deferred (defer_transports), relayed nowhere

Every case runs once untimed on each side, then RUNS times on each in turn;
the figures are medians: messages per second, the mean time of one
transaction (elapsed time x sessions / messages), CPU seconds per 1,000
messages (the app and every PostgreSQL backend, also those that ended,
against every Postfix process, likewise), and the proportional resident
memory of 100 idle connections per connection (measured first, before
Postfix has smtpd processes to reuse). The queues are emptied between
runs.

  cmake -DORVO_BENCH=ON ... && ninja app orvoctl && ninja bench_smtp
  (or: ORVO_APP=... ORVO_CTL=... python3 bench/smtp/smtp_bench.py [--runs 5]
       [--cases 1x1k,10x100k,...] [--checked])

--checked runs inside the network namespace of tests/netns/run.sh (the
script enters it itself), where both servers listen on 192.0.2.2 too and
smtp-source, which cannot choose its source address, reaches them there, so
its connections come from 192.0.2.2. A private nsd on 127.0.0.1:53 answers
the SPF record of the sender's domain (naming 192.0.2.2), the seven DNS block
lists (192.0.2.2 listed in none) and the client's reverse name. The app
checks its white and black lists, SPF, greylisting (the pair of client and
sender white-listed beforehand, so every message passes and renews it) and
the block lists; Postfix the block lists (reject_rbl_client with the same
seven zones), the only one of these checks it makes without a policy
service. Before the runs a probe shows that the app's checks are on: a
sender of a domain whose SPF record names another address gets "550 SPF
failed", an unknown pair "421" (greylisted).

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh, durability set by
the benchmark) unless ORVO_PGTEST_DIR names a running one. Needs root (the
Postfix instance)."""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import shutil
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "smtp"))
sys.path.insert(0, os.path.join(ROOT, "tests", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "queue"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))

SIZES = {"1k": 1024, "100k": 100 * 1024, "10m": 10 * 1024 * 1024}
# sessions x size x recipients -> messages of one run
DEFAULT_CASES = ("1x1k,10x1k,100x1k,1x100k,10x100k,100x100k,1x1k_10r,10x1k_10r,100x1k_10r,"
                 "1x10m,10x10m")
MESSAGES = {"1k": 1000, "100k": 500, "10m": 20}
USER = "u@example.org"
SENDER = "s@remote.example"
CLIENT = "192.0.2.2"
RBL = ["zen.spamhaus.org", "bl.spamcop.net", "b.barracudacentral.org", "dnsbl.sorbs.net",
       "psbl.surriel.com", "dnsbl-1.uceprotect.net", "bl.mailspike.net"]


def parse_case(c):
    rcpts = 1
    if c.endswith("_10r"):
        c, rcpts = c[:-4], 10
    sessions, size = c.split("x")
    return int(sessions), size, rcpts


class Side:
    def __init__(self, name, host, port, pids, clear):
        self.name, self.host, self.port = name, host, port
        self.pids = pids  # a function: every process whose CPU counts
        self.clear = clear  # empties the queue

    def cpu(self):
        from imap_bench import cpu_seconds
        return cpu_seconds(self.pids())


def smtp_source(host, port, sessions, size, rcpts, messages):
    cmd = ["smtp-source", "-d", "-s", str(sessions), "-m", str(messages), "-l", str(SIZES[size]),
           "-f", SENDER, "-t", USER, "-r", str(rcpts), "%s:%d" % (host, port)]
    t = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    took = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError("%s: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return took


def queued(side_name, app, postfix):
    """Messages in the side's queue (the app: rows, one per recipient)."""
    from orvo_server import psql
    if side_name == "app":
        return int(psql(app.queue_db, "select count(*) from smtp_queue"))
    out = subprocess.run(["postqueue", "-c", postfix.etc, "-j"], capture_output=True,
                         text=True).stdout
    return sum(len(__import__("json").loads(l)["recipients"]) for l in out.splitlines() if l)


def idle_memory(side, n=100):
    """Proportional resident memory (KiB) per idle greeted connection."""
    from imap_bench import pss_kib
    time.sleep(1)
    before = pss_kib(side.pids())
    conns = []
    for _ in range(n):
        s = socket.create_connection((side.host, side.port), timeout=60)
        s.makefile("rb").readline()
        conns.append(s)
    time.sleep(1)
    after = pss_kib(side.pids())
    for s in conns:
        s.close()
    return (after - before) / n


def zones():
    z = {"remote.example": '@ TXT "v=spf1 ip4:%s -all"\nclient A %s\n' % (CLIENT, CLIENT),
         "elsewhere.example": '@ TXT "v=spf1 ip4:198.51.100.1 -all"\n',
         "2.0.192.in-addr.arpa": "2 PTR client.remote.example.\n"}
    for zone in RBL:
        z[zone] = ""
    return z


def probe_checks(app):
    """The app's sender checks are on for CLIENT: SPF read from the private
    DNS, greylisting."""
    import smtplib
    for sender, want in (("x@elsewhere.example", (550, b"SPF failed")),
                         ("x@remote.example", (421, b"Temporary error. Try again later"))):
        c = smtplib.SMTP(CLIENT, app.smtp_port, source_address=(CLIENT, 0), timeout=60)
        c.ehlo("client.remote.example")
        c.mail(sender)
        c.rcpt(USER)
        got = c.docmd("DATA")
        c.close()
        if got != want:
            raise RuntimeError("probe %s: %s, not %s" % (sender, got, want))


def set_main_cf(postfix, values):
    """Sets values in the instance's main.cf in place: an entry given twice
    makes every Postfix program warn at its start, and in a network
    namespace (10 datagrams queued at most on a socket) a burst of such
    warnings can block postlogd on its own socket, and with it everything
    that logs."""
    path = os.path.join(postfix.etc, "main.cf")
    with open(path) as f:
        lines = f.read().splitlines()
    left = dict(values)
    for i, line in enumerate(lines):
        key = line.split("=", 1)[0].strip()
        if "=" in line and key in left:
            lines[i] = "%s = %s" % (key, left.pop(key))
    lines += ["%s = %s" % kv for kv in left.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def run_all(args):
    from imap_bench import descendants, postmaster, set_pg_durability
    from orvo_server import psql
    from remote_peers import Nsd
    from smtp_app_test import OrvoSmtp, Postfix

    print("PostgreSQL fsync, full_page_writes, synchronous_commit = %s" % set_pg_durability("on"),
          flush=True)

    nothing = socket.socket()
    nothing.bind(("127.0.0.1", 0))
    users = {USER: "secret"}
    # smtp-source names the recipients of a transaction of n: nu, ..., 2u, u.
    users.update({"%du@example.org" % i: "secret" for i in range(2, 11)})
    app = OrvoSmtp("bench_smtp", users=users)
    app.settings.update({"LMTP.Delivery": True, "LMTP.Host": "127.0.0.1",
                         "LMTP.Port": nothing.getsockname()[1], "Queue.RetryStrategy": [3600],
                         "SMTP.MaxClients": 1000, "Srv.MsgSizeLimit": 30})
    host = "127.0.0.1"
    nsd = None
    if args.checked:
        host = CLIENT
        # The app on every address of the namespace: the probes of the test
        # fixture greet it on 127.0.0.1, smtp-source comes to 192.0.2.2.
        app.settings["SMTP.ListenIP"] = "0.0.0.0"
        nsd = Nsd(zones())
        nsd.start()
    postfix = Postfix(1)
    # No debug logging, everything deferred, room for the sessions and the
    # big messages.
    main_cf = {"debug_peer_list": "", "defer_transports": "smtp, relay",
               "default_process_limit": "200", "message_size_limit": "31457280",
               "smtpd_client_connection_count_limit": "0", "smtp_tls_security_level": "none"}
    if args.checked:
        # A client outside mynetworks: the domain is relayed to, and the
        # client is looked up in the block lists.
        main_cf.update({
            "inet_interfaces": "127.0.0.1, " + CLIENT, "relay_domains": "example.org",
            "smtpd_relay_restrictions": "permit_mynetworks, reject_unauth_destination",
            "smtpd_client_restrictions": ", ".join("reject_rbl_client " + z for z in RBL)})
    set_main_cf(postfix, main_cf)
    if args.checked:
        master = os.path.join(postfix.etc, "master.cf")
        with open(master) as f:
            text = f.read()
        with open(master, "w") as f:
            f.write(text.replace("127.0.0.1:%d " % postfix.port, "%s:%d " % (CLIENT, postfix.port)))
    results, memory = {}, {}
    with app:
        postfix.start()
        try:
            if args.checked:
                # The pair smtp-source sends as is white-listed, as after
                # its first greylisted attempt.
                psql(app.db, "insert into lists (list, item) values ('greylist|whitelisted', "
                             "'%s,%s')" % (CLIENT, SENDER))
                probe_checks(app)
                print("sender checks from %s: SPF, greylisting, block lists (app); block lists "
                      "(Postfix)" % CLIENT, flush=True)
            def app_pids():
                return [app.node.proc.pid] + descendants(postmaster())

            def pf_pids():
                with open(os.path.join(postfix.dir, "spool", "pid", "master.pid")) as f:
                    return descendants(int(f.read().strip()))

            def app_clear():
                # Either form of the queue: the message stored per row or
                # once for its rows.
                psql(app.queue_db, "do $$ begin truncate smtp_queue cascade; if "
                                   "to_regclass('queue_payload') is not null then truncate "
                                   "queue_payload cascade; end if; end $$")

            def pf_clear():
                # Files the queue manager is moving can escape one pass.
                for _ in range(100):
                    subprocess.run(["postsuper", "-c", postfix.etc, "-d", "ALL"],
                                   capture_output=True)
                    if queued("postfix", app, postfix) == 0:
                        return
                raise RuntimeError("the Postfix queue does not empty")

            sides = [Side("app", host, app.smtp_port, app_pids, app_clear),
                     Side("postfix", host, postfix.port, pf_pids, pf_clear)]
            # First, while Postfix has no smtpd processes left over from the
            # runs to hand the connections to.
            if not args.checked:
                for s in sides:
                    memory[s.name] = idle_memory(s)
                print("memory per idle connection (PSS): app %.0f KiB, postfix %.0f KiB" % (
                    memory["app"], memory["postfix"]), flush=True)
            for case in args.cases.split(","):
                sessions, size, rcpts = parse_case(case)
                messages = max(MESSAGES[size], sessions * 2)
                for s in sides:
                    s.clear()
                    smtp_source(s.host, s.port, sessions, size, rcpts, messages)
                for r in range(args.runs):
                    for s in (sides if r % 2 == 0 else sides[::-1]):
                        s.clear()
                        cpu = s.cpu()
                        took = smtp_source(s.host, s.port, sessions, size, rcpts, messages)
                        used = s.cpu() - cpu
                        # A listing of Postfix's queue misses files the
                        # queue manager is moving at that moment.
                        end = time.monotonic() + 120
                        while (got := queued(s.name, app, postfix)) != messages * rcpts and \
                                time.monotonic() < end:
                            time.sleep(0.2)
                        if got != messages * rcpts:
                            raise RuntimeError("%s %s: %d of %d queued" % (
                                s.name, case, got, messages * rcpts))
                        results.setdefault(case, {}).setdefault(s.name, []).append(
                            (messages / took, took * sessions / messages, used * 1000 / messages))
                print_case(case, results[case], flush=True)
        except BaseException:
            # What the app said last, for a run that failed.
            print("\n".join(app.output().splitlines()[-40:]), file=sys.stderr)
            raise
        finally:
            postfix.stop()
            if nsd:
                nsd.stop()
    nothing.close()


def print_case(case, figures, flush=False):
    med = {n: [statistics.median(f[i] for f in runs) for i in range(3)]
           for n, runs in figures.items()}
    a, p = med["app"], med["postfix"]
    print("%-12s app %8.1f msg/s %8.2f ms/tx %6.2f cpu-s/1000 | postfix %8.1f msg/s %8.2f "
          "ms/tx %6.2f cpu-s/1000 | ratio msg/s %.2f cpu %.2f" % (
              case, a[0], a[1] * 1000, a[2], p[0], p[1] * 1000, p[2], a[0] / p[0],
              a[2] / p[2] if p[2] else float("nan")), flush=flush)


def main():
    from imap_bench import with_own_pg
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cases", default=DEFAULT_CASES)
    ap.add_argument("--checked", action="store_true")
    args = ap.parse_args()
    if args.checked and not os.environ.get("ORVO_BENCH_NETNS"):
        # Into a network namespace of its own, with its own PostgreSQL there.
        env = dict(os.environ, ORVO_BENCH_NETNS="1")
        env.pop("ORVO_PGTEST_DIR", None)
        sys.exit(subprocess.run(["bash", os.path.join(ROOT, "tests", "netns", "run.sh"),
                                 sys.executable] + sys.argv, env=env).returncode)
    with_own_pg(run_all, args)


if __name__ == "__main__":
    main()
