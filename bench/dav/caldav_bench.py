"""CalDAV of the real app against a private Radicale on loopback, the same
input and the same requests for both: EVENTS events in one calendar (every
tenth recurring) loaded by PUT, then

  PROPFIND Depth 1 on the calendar (getetag, getcontenttype),
  calendar-query with a one-week VEVENT time range (getetag), with the
  number of hrefs and bytes each answers,
  calendar-multiget of 100 and of 1,000 hrefs (getetag, calendar-data),
  PUT of new events and PUT over existing ones, with 5 attendees and
  without (the app also queues invitations for the attendees),
  vdirsyncer's first sync into an empty folder and its sync with nothing to
  do,

at concurrency 1 (one request at a time) and 8 (eight clients at once, each
with its own connection; PUT runs share their PUTs among the clients). Each
figure is the median over RUNS runs (C8_RUNS at concurrency 8) of the wall
time of a run, seconds; the app's CPU time (the app and the
PostgreSQL backends) and Radicale's, per request, and the resident memory of
the app and of Radicale at the end. Both servers take turns run by run;
each request is made once untimed on each before the runs.

  cmake -DORVO_BENCH=ON ... && ninja app orvoctl && ninja bench_caldav
  (or: ORVO_APP=... ORVO_CTL=... python3 bench/dav/caldav_bench.py [--events 10000])

Radicale (Debian radicale) runs with htpasswd authentication (plain
passwords), its own storage folder and the owner-only rights; the app with
its default settings document, a PostgreSQL user directory and storage,
on a PostgreSQL server of the benchmark's own (tests/pg/pg_fixture.sh)
unless ORVO_PGTEST_DIR names a running one. Needs root as the fixture
does."""

import argparse
import base64
import datetime
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "davweb"))
sys.path.insert(0, os.path.join(ROOT, "tests", "imap"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))

from imap_bench import cpu_seconds, descendants, postmaster, rss_kib, with_own_pg  # noqa: E402

USER = "alice@example.org"
PASSWORD = "alice-pw"


class Side:
    """One server: where its calendar is and which processes serve it."""

    def __init__(self, name, port, calendar, pids):
        self.name, self.port, self.calendar, self.pids = name, port, calendar, pids
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()

    def connect(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.connect()
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return c

    def request(self, conn, method, path, body=b"", headers=None):
        h = {"Authorization": self.auth}
        h.update(headers or {})
        conn.request(method, urllib.parse.quote(path), body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        if r.status >= 300:
            raise RuntimeError("%s %s %s: %d %s" % (self.name, method, path, r.status, data[:300]))
        return data

    def href(self, uid):
        return self.calendar + uid + ".ics"

    def cpu(self):
        return cpu_seconds(self.pids())

    def rss_mib(self):
        return rss_kib(self.pids()) / 1024


def event(uid, start, recurring, attendees=0, summary="Событие"):
    extra = "RRULE:FREQ=WEEKLY;COUNT=20\r\n" if recurring else ""
    if attendees:
        extra += "ORGANIZER:mailto:%s\r\n" % USER
        for i in range(attendees):
            extra += "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:guest%d@remote.test\r\n" % i
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvo bench//EN\r\nBEGIN:VEVENT\r\n"
            "UID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:%s %s\r\n"
            "DESCRIPTION:Повестка встречи\\, подробности в письме\r\n%sEND:VEVENT\r\n"
            "END:VCALENDAR\r\n" % (
                uid, start.strftime("%Y%m%dT%H%M%SZ"),
                (start + datetime.timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ"), summary, uid,
                extra)).encode()


def first_monday():
    d = datetime.datetime.now(datetime.timezone.utc).date()
    return d - datetime.timedelta(days=d.weekday()) + datetime.timedelta(weeks=1)


def corpus(n):
    """n events over 48 weeks from next Monday (inside the app's default
    calendar window of 52 weeks ahead), 8 to 18 o'clock UTC."""
    base = datetime.datetime.combine(first_monday(), datetime.time(8), datetime.timezone.utc)
    out = []
    for i in range(n):
        start = base + datetime.timedelta(days=i % 336, hours=(i // 336) % 10)
        out.append(("ev-%05d" % i, event("ev-%05d" % i, start, i % 10 == 0)))
    return out


def parallel(side, jobs, clients):
    """Runs the jobs (each a function of a connection) on that many
    connections at once; the wall time."""
    conns = [side.connect() for _ in range(clients)]
    lock = threading.Lock()
    todo = list(jobs)
    errors = []

    def worker(c):
        while True:
            with lock:
                if not todo or errors:
                    return
                job = todo.pop()
            try:
                job(c)
            except Exception as e:  # noqa: BLE001
                errors.append(e)
                return
    threads = [threading.Thread(target=worker, args=(c,)) for c in conns]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    for c in conns:
        c.close()
    if errors:
        raise errors[0]
    return elapsed


def load(side, events):
    parallel(side, [lambda c, u=u, b=b: side.request(c, "PUT", side.href(u), b,
                                                     {"Content-Type": "text/calendar"})
                    for u, b in events], 8)


PROPFIND = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/>'
            b"<D:getcontenttype/></D:prop></D:propfind>")


def query_week():
    start = first_monday() + datetime.timedelta(weeks=10)
    end = start + datetime.timedelta(days=7)
    return ('<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" '
            'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/></D:prop><C:filter>'
            '<C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"><C:time-range '
            'start="%sT000000Z" end="%sT000000Z"/></C:comp-filter></C:comp-filter></C:filter>'
            "</C:calendar-query>" % (start.strftime("%Y%m%d"), end.strftime("%Y%m%d"))).encode()


def multiget(side, uids):
    return ('<?xml version="1.0"?><C:calendar-multiget xmlns:D="DAV:" '
            'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/><C:calendar-data/>'
            "</D:prop>%s</C:calendar-multiget>" % "".join(
                "<D:href>%s</D:href>" % urllib.parse.quote(side.href(u)) for u in uids)).encode()


XML = {"Content-Type": "application/xml; charset=utf-8"}


def operations(events, puts):
    """name -> (function of (side, run number) giving the jobs of one run)."""
    uids = [u for u, _ in events]
    ops = {}
    ops["PROPFIND Depth 1"] = lambda s, r: [
        lambda c: s.request(c, "PROPFIND", s.calendar, PROPFIND, dict(XML, Depth="1"))]
    ops["calendar-query, one week"] = lambda s, r: [
        lambda c: s.request(c, "REPORT", s.calendar, query_week(), dict(XML, Depth="1"))]
    n = len(uids)
    ops["multiget 100"] = lambda s, r: [
        lambda c: s.request(c, "REPORT", s.calendar, multiget(s, uids[n // 10:n // 10 + 100]),
                            dict(XML, Depth="1"))]
    ops["multiget 1000"] = lambda s, r: [
        lambda c: s.request(c, "REPORT", s.calendar, multiget(s, uids[n // 5:n // 5 + 1000]),
                            dict(XML, Depth="1"))]
    start = datetime.datetime.combine(first_monday(), datetime.time(20), datetime.timezone.utc)
    for attendees in (0, 5):
        def create(s, r, attendees=attendees):
            return [lambda c, i=i: s.request(
                c, "PUT", s.href("new-%d-%s-%d" % (attendees, r, i)),
                event("new-%d-%s-%d" % (attendees, r, i), start + datetime.timedelta(days=i),
                      False, attendees), {"Content-Type": "text/calendar"})
                for i in range(puts)]

        def update(s, r, attendees=attendees):
            return [lambda c, i=i: s.request(
                c, "PUT", s.href(uids[n // 2 + i]),
                event(uids[n // 2 + i], start + datetime.timedelta(days=i), False, attendees,
                      "Изменено %s" % r), {"Content-Type": "text/calendar"})
                for i in range(puts)]
        ops["PUT create x%d, %d attendees" % (puts, attendees)] = create
        ops["PUT update x%d, %d attendees" % (puts, attendees)] = update
    return ops


def answer_size(side, body, depth="1"):
    """The number of hrefs and the bytes of the answer."""
    c = side.connect()
    data = side.request(c, "REPORT" if b"calendar-query" in body else "PROPFIND", side.calendar,
                        body, dict(XML, Depth=depth))
    c.close()
    return data.count(b"href>") // 2, len(data)


def vdirsyncer_runs(side, runs, folder):
    """Seconds of a first sync into an empty folder (median of runs), then
    of syncs with nothing to do."""
    first, again = [], []
    for r in range(runs):
        d = os.path.join(folder, "%s-%d" % (side.name, r))
        os.makedirs(os.path.join(d, "vdir"))
        with open(os.path.join(d, "config"), "w") as f:
            f.write('[general]\nstatus_path = "%s/status/"\n\n[pair p]\na = "local"\nb = "remote"\n'
                    'collections = null\n\n[storage local]\ntype = "filesystem"\npath = "%s/vdir/"\n'
                    'fileext = ".ics"\n\n[storage remote]\ntype = "caldav"\nurl = "http://127.0.0.1:%d%s"\n'
                    'username = "%s"\npassword = "%s"\n'
                    % (d, d, side.port, urllib.parse.quote(side.calendar), USER, PASSWORD))
        env = dict(os.environ, HOME=d, LC_ALL="C.UTF-8")

        def run(*args):
            t0 = time.perf_counter()
            p = subprocess.run(["vdirsyncer", "-c", os.path.join(d, "config")] + list(args),
                               env=env, capture_output=True, text=True, input="")
            if p.returncode != 0:
                raise RuntimeError("vdirsyncer %s on %s: %s" % (args, side.name, p.stdout + p.stderr))
            return time.perf_counter() - t0
        run("discover")
        first.append(run("sync"))
        again.append(run("sync"))
        shutil.rmtree(d, ignore_errors=True)
    return statistics.median(first), statistics.median(again)


def start_radicale(folder):
    from orvo_server import free_port
    port = free_port()
    with open(os.path.join(folder, "users"), "w") as f:
        f.write("%s:%s\n" % (USER, PASSWORD))
    with open(os.path.join(folder, "config"), "w") as f:
        f.write("[server]\nhosts = 127.0.0.1:%d\n\n[auth]\ntype = htpasswd\nhtpasswd_filename = %s\n"
                "htpasswd_encryption = plain\n\n[rights]\ntype = owner_only\n\n[storage]\n"
                "filesystem_folder = %s\n\n[logging]\nlevel = warning\n"
                % (port, os.path.join(folder, "users"), os.path.join(folder, "collections")))
    log = open(os.path.join(folder, "log"), "w")
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "radicale", "--config", os.path.join(folder, "config")],
                            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("radicale ended: " + open(os.path.join(folder, "log")).read())
            time.sleep(0.1)
    return proc, Side("radicale", port, "/%s/cal/" % USER, lambda: [proc.pid])


def fill_radicale(folder, events):
    """Writes the events as the item files of Radicale's calendar folder:
    loading 10,000 by PUT would take Radicale over half an hour (500 took a
    minute). Radicale reads them, and builds its caches, on the first
    requests, which are not timed."""
    cal = os.path.join(folder, "collections", "collection-root", USER, "cal")
    os.makedirs(cal)
    with open(os.path.join(cal, ".Radicale.props"), "w") as f:
        f.write('{"tag": "VCALENDAR", "D:displayname": "cal"}')
    for uid, body in events:
        with open(os.path.join(cal, uid + ".ics"), "wb") as f:
            f.write(body)


def run_all(args):
    import caldav_app_test

    folder = tempfile.mkdtemp(prefix="orvo-caldav-bench-")
    events = corpus(args.events)
    ops = operations(events, args.puts)
    print("input: %d events (%d recurring) of %d bytes on average; %d runs each" % (
        len(events), len(events) // 10, sum(len(b) for _, b in events) // len(events), args.runs))
    node = caldav_app_test.Node("caldavbench")
    radicale = None
    try:
        node.start()
        app_pid = node.node.proc.pid
        pg = postmaster()
        ours = Side("app", node.dav_port, node.path(USER, node.personal(USER)),
                    lambda: descendants(app_pid) + descendants(pg))
        ours_app_only = lambda: descendants(app_pid)  # noqa: E731
        fill_radicale(folder, events)
        radicale, theirs = start_radicale(folder)
        sides = [ours, theirs]
        t0 = time.perf_counter()
        load(ours, events)
        print("load by PUT at concurrency 8, app: %.1f s" % (time.perf_counter() - t0))
        for s in sides:
            hrefs, size = answer_size(s, query_week())
            print("calendar-query of one week, %s: %d hrefs, %d bytes" % (s.name, hrefs, size))
            hrefs, size = answer_size(s, PROPFIND)
            print("PROPFIND Depth 1, %s: %d hrefs, %d bytes" % (s.name, hrefs, size))

        print("\n%-34s %12s %12s %8s %14s %14s" % ("operation", "app s", "radicale s", "ratio",
                                                   "app cpu/req", "radicale cpu/req"))
        for clients in (1, 8):
            for name, jobs in ops.items():
                times = {s.name: [] for s in sides}
                cpu = {s.name: [] for s in sides}
                count = 0
                # Radicale takes half a minute for one PROPFIND of 10,000
                # items and serves one request at a time: eight at once are
                # timed c8_runs times, after the warm-up of the c1 runs.
                first = -1 if clients == 1 else 0
                runs = args.runs if clients == 1 else args.c8_runs
                for r in range(first, runs):
                    for s in sides:
                        if name.startswith("PUT"):
                            js = jobs(s, "%d-%d" % (clients, r))
                        else:
                            # Eight at once: the same request from every client.
                            js = jobs(s, r) * (clients if clients > 1 else 1)
                        count = len(js)
                        c0 = s.cpu()
                        t = parallel(s, js, clients)
                        if r >= 0:
                            times[s.name].append(t)
                            cpu[s.name].append((s.cpu() - c0) / count)
                a = statistics.median(times["app"])
                b = statistics.median(times["radicale"])
                print("%-34s %12.4f %12.4f %8.2f %12.2fms %12.2fms" % (
                    "%s, c%d" % (name, clients), a, b, a / b,
                    1000 * statistics.median(cpu["app"]),
                    1000 * statistics.median(cpu["radicale"])))
                sys.stdout.flush()

        print()
        for s in sides:
            first, again = vdirsyncer_runs(s, args.sync_runs, folder)
            print("vdirsyncer, %s: first sync %.1f s, sync with nothing to do %.2f s" % (
                s.name, first, again))
        print("\nresident memory: app %.0f MiB, radicale %.0f MiB" % (
            rss_kib(ours_app_only()) / 1024, theirs.rss_mib()))
    finally:
        if radicale:
            radicale.terminate()
            radicale.wait()
        node.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--puts", type=int, default=50, help="PUTs of one PUT run")
    ap.add_argument("--c8-runs", type=int, default=1, help="runs at concurrency 8")
    ap.add_argument("--sync-runs", type=int, default=1)
    args = ap.parse_args()
    with_own_pg(run_all, args)


if __name__ == "__main__":
    main()
