"""Resident memory of the real app while clients send over-size messages at
once: CLIENTS sessions (default 20) each send a text of MIB MiB (default 40)
after DATA, above the default size limit of 30 MiB, without declaring its
SIZE. Prints the app's resident memory before, its peak while the texts
arrive (sampled every 50 ms), the figure a few seconds after the last reply,
and the replies the clients got.

  ORVO_APP=... ORVO_CTL=... python3 bench/smtp/oversize_rss.py [--clients 20] [--mib 40]

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh) unless
ORVO_PGTEST_DIR names a running one."""

import argparse
import collections
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "smtp"))
sys.path.insert(0, os.path.join(ROOT, "tests", "imap"))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def send_oversize(port, mib, replies, lock):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    f = s.makefile("rb")

    def reply():
        while True:
            line = f.readline()
            if not line or line[3:4] != b"-":
                return line.decode(errors="replace").strip() or "<closed>"

    reply()
    for cmd in ("EHLO client.example", "MAIL FROM:<s@remote.example>", "RCPT TO:<u@example.org>"):
        s.sendall(cmd.encode() + b"\r\n")
        reply()
    s.sendall(b"DATA\r\n")
    got = reply()
    if got.startswith("354"):
        line = b"x" * 998 + b"\r\n"
        chunk = b"Subject: big\r\n\r\n" + line * 1024
        try:
            for _ in range(mib):
                s.sendall(chunk)
            s.sendall(b".\r\n")
            got = reply()
        except OSError as e:
            got = "<%s>" % type(e).__name__
    with lock:
        replies[got] += 1
    s.close()


def run(args):
    from smtp_app_test import OrvoSmtp
    app = OrvoSmtp("bench_oversize", users={"u@example.org": "secret"})
    app.settings.update({"SMTP.MaxClients": 1000, "Srv.MsgSizeLimit": 30})
    with app:
        pid = app.node.proc.pid
        time.sleep(2)
        before = rss_mib(pid)
        replies, lock = collections.Counter(), threading.Lock()
        threads = [threading.Thread(target=send_oversize,
                                    args=(app.smtp_port, args.mib, replies, lock))
                   for _ in range(args.clients)]
        peak = before
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_mib(pid))
            time.sleep(0.05)
        time.sleep(3)
        after = rss_mib(pid)
        if os.environ.get("ORVO_BENCH_SMAPS"):
            import subprocess
            print(subprocess.run("grep -E 'Rss(Anon|File)' /proc/%d/status; awk '/^[0-9a-f]+-/{r=$0} /^Rss:/{if ($2>4096) print $2, r}' /proc/%d/smaps | sort -n | tail -15" % (pid, pid), shell=True, capture_output=True, text=True).stdout)
    print("%d clients x %d MiB: RSS before %.0f MiB, peak %.0f MiB (+%.0f), after %.0f MiB (+%.0f)"
          % (args.clients, args.mib, before, peak, peak - before, after, after - before))
    print("replies: %s" % dict(replies))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--mib", type=int, default=40)
    args = ap.parse_args()
    from imap_bench import with_own_pg
    with_own_pg(run, args)


if __name__ == "__main__":
    main()
