"""The web port of the real app under idle connections, and the time of a
failed web login for an address with a user against one without.

  idle     the time a new client (from 127.0.0.2) waits for GET /backend/ping
           while other clients hold idle connections that never send: 300
           from 127.0.0.1 with the app's open-file limit lowered to 1,026
           (prlimit, the hard limit kept), 5,000 from 127.0.0.1, and 4,000
           and 5,000 spread over 20 addresses (127.0.1.1 ...) at the limit
           the app runs with. "no answer" when none came within 10 s ("503 in" when
           the port was full and said so); afterwards,
           with the idle connections closed, whether the port answers again.
  login    POST /backend/auth/ui/login with a wrong password for an address
           with a user and for one without, interleaved; the median of RUNS
           of each (a PostgreSQL user directory, the user's password hashed
           as the app hashes new ones: yescrypt at libxcrypt's default cost).

  ORVO_APP=... python3 bench/web/doors_bench.py [--runs 30] [--cases idle,login]

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh) unless
ORVO_PGTEST_DIR names a running one."""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))


def ping_time(port, source, limit=10.0, want=b"200"):
    """Seconds until the answer to GET /backend/ping (of status want) on a new
    connection from source, or None when none came within limit."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET /backend/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = s.recv(64)
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 " + want):
        return None
    return time.monotonic() - start


def shown(t):
    return "no answer" if t is None else "%.1f ms" % (t * 1000)


def hold_idle(port, sources, count):
    """count connections that never send, spread over sources; those the app
    closes or refuses are counted apart."""
    held, failed = [], 0
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5,
                                         source_address=(sources[i % len(sources)], 0))
            held.append(s)
        except OSError:
            failed += 1
    return held, failed


def idle_case(app_cls, label, sources, count, nofile=None):
    app = app_cls()
    app.start()
    try:
        if nofile:
            hard = resource.prlimit(app.proc.pid, resource.RLIMIT_NOFILE)[1]
            resource.prlimit(app.proc.pid, resource.RLIMIT_NOFILE, (nofile, hard))
        limit = resource.prlimit(app.proc.pid, resource.RLIMIT_NOFILE)
        held, failed = hold_idle(app.port, sources, count)
        time.sleep(2)  # let the app take what it takes
        threads = len(os.listdir("/proc/%d/task" % app.proc.pid))
        fds = len(os.listdir("/proc/%d/fd" % app.proc.pid))
        times = [ping_time(app.port, "127.0.0.2") for _ in range(5)]
        answered = [t for t in times if t is not None]
        during = shown(statistics.median(answered)) if answered else "no answer"
        if not answered:
            # A port at its cap answers 503 at once.
            busy = [ping_time(app.port, "127.0.0.2", want=b"503") for _ in range(5)]
            busy = [t for t in busy if t is not None]
            if busy:
                during = "503 in " + shown(statistics.median(busy))
        for s in held:
            s.close()
        after = None
        for _ in range(20):
            after = ping_time(app.port, "127.0.0.1")
            if after is not None:
                break
            time.sleep(0.5)
        print("%-44s limit %6d: answer %-10s (%d of 5 answered), app %5d threads %5d fds, "
              "afterwards %s" % (label, limit[0], during, len(answered), threads, fds, shown(after)))
    finally:
        app.stop()


def login_case(runs):
    from web_app import WebApp
    from orvo_server import DOMAIN, psql
    import requests
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import crypt
    known = "joe@" + DOMAIN
    app = WebApp("doorsbench", users={known: "secret"})
    app.start()
    try:
        # The hash the app makes of a new password: yescrypt at libxcrypt's
        # default cost, not the test users' quick bcrypt.
        alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
        salt = "".join(alphabet[b % 64] for b in os.urandom(16))
        hashed = crypt.crypt("secret", "$y$j9T$" + salt)
        psql(app.users_db, "update users set password = '%s'" % hashed)
        url = app.base + "/backend/auth/ui/login"

        def attempt(user):
            t = time.monotonic()
            r = requests.post(url, json={"username": user, "password": "wrong",
                                         "fingerprint": "f"}, timeout=60)
            took = time.monotonic() - t
            assert r.status_code == 422, r.text
            return took

        attempt(known)
        attempt("nobody@" + DOMAIN)
        kt, ut = [], []
        for _ in range(runs):
            kt.append(attempt(known))
            ut.append(attempt("nobody@" + DOMAIN))
        print("wrong password, address with a user:    %.1f ms" % (statistics.median(kt) * 1000))
        print("wrong password, address without a user: %.1f ms" % (statistics.median(ut) * 1000))
    finally:
        app.stop()


def run(args):
    from web_app import BareApp
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    many = ["127.0.1.%d" % i for i in range(1, 21)]
    if "idle" in args.cases:
        idle_case(BareApp, "300 idle from 127.0.0.1", ["127.0.0.1"], 300, nofile=1026)
        idle_case(BareApp, "5,000 idle from 127.0.0.1", ["127.0.0.1"], 5000)
        idle_case(BareApp, "4,000 idle from 20 addresses", many, 4000)
        idle_case(BareApp, "5,000 idle from 20 addresses", many, 5000)
    if "login" in args.cases:
        login_case(args.runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--cases", default="idle,login")
    args = ap.parse_args()
    if os.environ.get("ORVO_PGTEST_DIR"):
        return run(args)
    fixture = os.path.join(ROOT, "tests", "pg", "pg_fixture.sh")
    own_pg = tempfile.mkdtemp(prefix="orvo-bench-pg-")
    subprocess.run(["bash", fixture, "start", own_pg], check=True, capture_output=True)
    os.environ["ORVO_PGTEST_DIR"] = own_pg
    try:
        return run(args)
    finally:
        subprocess.run(["bash", fixture, "stop", own_pg], capture_output=True)
        shutil.rmtree(own_pg, ignore_errors=True)


if __name__ == "__main__":
    main()
