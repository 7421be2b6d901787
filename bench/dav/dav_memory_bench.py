"""The memory the DAV door of the real app holds for large XML bodies and
large multistatus answers: CLIENTS requests at once of each kind, each run
from a reset peak, and per kind the median over RUNS runs of

  the app's peak resident memory during the run (MiB; /proc/PID/status
  VmHWM after clear_refs 5), on an app started for that kind, and
  the wall time of the run (seconds).

Kinds:
  PROPPATCH of 13 MB (one set of many small properties; the CalDAV tree
  refuses PROPPATCH, after the body is read),
  PROPFIND Depth 0 of 16 MB asking for about a million properties (the
  answer lists each of them as not found),
  PROPFIND Depth 1 of a calendar of EVENTS events with getetag and
  calendar-data (a large answer from a small body),
  calendar-multiget of every event with getetag and calendar-data.

  cmake ... && ninja app orvoctl && ninja bench_dav_memory
  (or: ORVO_APP=... ORVO_CTL=... python3 bench/dav/dav_memory_bench.py [--events 4000])

The app runs with its default settings document and a PostgreSQL user
directory and storage, on a PostgreSQL server of the benchmark's own
(tests/pg/pg_fixture.sh) unless ORVO_PGTEST_DIR names a running one."""

import argparse
import datetime
import os
import statistics
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import caldav_bench  # noqa: E402
from caldav_bench import USER, XML, Side, first_monday, parallel  # noqa: E402
from imap_bench import descendants, reset_peak, rss_kib, with_own_pg  # noqa: E402

DESCRIPTION = "Повестка встречи, подробности в письме. " * 60


def event(uid, start):
    text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvo bench//EN\r\nBEGIN:VEVENT\r\n"
            "UID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:%s\r\n"
            "DESCRIPTION:%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (
                uid, start.strftime("%Y%m%dT%H%M%SZ"),
                (start + datetime.timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ"), uid,
                DESCRIPTION))
    # Folded at 75 octets as the app stores it; the fold never cuts a
    # character.
    out = []
    for line in text.split("\r\n"):
        b = line.encode()
        first = True
        while len(b) > 75 - (0 if first else 1):
            n = 75 - (0 if first else 1)
            while n > 0 and (b[n] & 0xC0) == 0x80:
                n -= 1
            out.append((b"" if first else b" ") + b[:n])
            b = b[n:]
            first = False
        out.append((b"" if first else b" ") + b)
    return b"\r\n".join(out)


def corpus(n):
    base = datetime.datetime.combine(first_monday(), datetime.time(8), datetime.timezone.utc)
    return [("m-%05d" % i, event("m-%05d" % i, base + datetime.timedelta(
        days=i % 336, hours=(i // 336) % 10))) for i in range(n)]


def proppatch_body(size):
    head = b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
    tail = b"</D:prop></D:set></D:propertyupdate>"
    one = b'<Z:p xmlns:Z="urn:z">v</Z:p>'
    return head + one * ((size - len(head) - len(tail)) // len(one)) + tail


def propfind_body(size):
    head = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:" xmlns:Z="urn:z"><D:prop>'
    tail = b"</D:prop></D:propfind>"
    one = b"<Z:p/>"
    count = (size - len(head) - len(tail)) // (len(one) + 4)
    return head + b"".join(b"<Z:p%d/>" % (i % 1000) for i in range(count)) + tail


PROPFIND_DATA = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:" '
                 b'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/>'
                 b"<C:calendar-data/></D:prop></D:propfind>")


def multiget(side, uids):
    return ('<?xml version="1.0"?><C:calendar-multiget xmlns:D="DAV:" '
            'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/><C:calendar-data/>'
            "</D:prop>%s</C:calendar-multiget>" % "".join(
                "<D:href>%s</D:href>" % urllib.parse.quote(side.href(u)) for u in uids)).encode()


def expect(side, method, body, status, depth):
    def job(c):
        h = {"Authorization": side.auth, "Depth": depth}
        h.update(XML)
        c.request(method, urllib.parse.quote(side.calendar), body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        if r.status != status:
            raise RuntimeError("%s: %d %s" % (method, r.status, data[:300]))
        job.answer = len(data)
    job.answer = 0
    return job


def run_kind(args, events, kind):
    """The median peak and wall time of one kind, on an app of its own: the
    memory that one kind leaves to the allocator does not flatter the next."""
    import caldav_app_test

    name, method, make_body, status, depth, with_events = kind
    node = caldav_app_test.Node("davmembench")
    try:
        node.start()
        app = node.node.proc.pid
        side = Side("app", node.dav_port, node.path(USER, node.personal(USER)),
                    lambda: descendants(app))
        if with_events:
            caldav_bench.load(side, events)
        body = make_body(side)
        idle = rss_kib([app]) / 1024
        peaks, walls, answer = [], [], 0
        for r in range(-1, args.runs):
            job = expect(side, method, body, status, depth)
            reset_peak([app])
            wall = parallel(side, [job] * args.clients, args.clients)
            answer = job.answer
            if r >= 0:
                peaks.append(rss_kib([app], "VmHWM") / 1024)
                walls.append(wall)
        print("%-32s %8.1f %9.1f %8.0f %10.0f %8.2f" % (
            name, len(body) / 1e6, answer / 1e6, idle, statistics.median(peaks),
            statistics.median(walls)))
        sys.stdout.flush()
    finally:
        node.stop()


def run_all(args):
    events = corpus(args.events)
    uids = [u for u, _ in events]
    kinds = [
        ("PROPPATCH 13 MB", "PROPPATCH", lambda s: proppatch_body(13 << 20), 400, "0", False),
        ("PROPFIND 15 MB, ~1.4M props", "PROPFIND", lambda s: propfind_body((16 << 20) - 4096),
         207, "0", False),
        ("PROPFIND Depth 1, %d events" % args.events, "PROPFIND", lambda s: PROPFIND_DATA, 207,
         "1", True),
        ("multiget of %d events" % args.events, "REPORT", lambda s: multiget(s, uids), 207, "1",
         True),
    ]
    print("%d runs of %d requests at once, each kind on an app of its own; the app's resident "
          "memory when idle and its peak during a run (MiB), medians" % (args.runs, args.clients))
    print("%-32s %8s %9s %8s %10s %8s" % ("request", "body MB", "answer MB", "idle", "peak RSS",
                                          "wall s"))
    for kind in kinds:
        if not args.only or args.only in kind[0]:
            run_kind(args, events, kind)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=4000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--only", default="", help="only the kinds whose name holds this text")
    args = ap.parse_args()
    with_own_pg(run_all, args)


if __name__ == "__main__":
    main()
