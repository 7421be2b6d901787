"""CardDAV of the real app against Radicale on the same machine, loopback
only: one book of CONTACTS cards, the same cards on both sides (loaded into
the app by PUT, eight at once; written into Radicale's collection folder as
its item files, since Radicale takes hours to take 10,000 by PUT), then the
medians of each request at concurrency 1 and 8:

  propfind     PROPFIND Depth 1 of the book (getetag)
  multiget100  addressbook-multiget of 100 hrefs with address-data
  multiget1000 the same with 1,000 hrefs
  put-create   PUT of a new card
  put-update   PUT over an existing card
  vdirsyncer   the initial sync of the book into an empty vdir, and a
               resync with nothing changed (one run each, seconds)

and ours alone: PROPFIND Depth 1, a multiget of every entry and a vdirsyncer
initial sync and resync of the global book with GAL entries made in the
PostgreSQL user directory, and the app's resident memory after the run.

  ORVO_APP=... ORVO_CTL=... /usr/bin/python3 bench/dav/carddav_bench.py [--contacts 10000]
      [--gal 2000] [--runs 10] [--c8-runs 2]

--runs is the number of timed requests at concurrency 1, --c8-runs the
number each of the eight clients makes at concurrency 8. The first request
of each case on each side is a warm-up and not timed (Radicale reads its
item files and builds its caches then).

Starts its own PostgreSQL server (tests/pg/pg_fixture.sh) unless
ORVO_PGTEST_DIR names a running one."""

import argparse
import base64
import http.client
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TESTS = os.path.join(ROOT, "tests", "davweb")

PHOTO = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJ"
         "RU5ErkJggg==")


def card(i, tag=""):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c%05d\r\nFN:Ёжиков Номер %d%s\r\n"
            "N:Ёжиков;Номер %d;;;\r\nEMAIL;TYPE=HOME:home%d@example.org\r\n"
            "EMAIL;TYPE=WORK:work%d@example.org\r\nTEL;TYPE=CELL:+7 900 %07d\r\n"
            "item1.ADR;TYPE=HOME:;;ул. Тверская\\, %d;Москва;;125009;Россия\r\n"
            "NOTE:первая строка\\nвторая\r\nPHOTO;ENCODING=b;TYPE=PNG:%s\r\nEND:VCARD\r\n"
            % (i, i, tag, i, i, i, i, i, PHOTO)).encode()


class Server:
    """One DAV server: its port, credentials and the book's path."""

    def __init__(self, name, port, user, password, book):
        self.name, self.port, self.book = name, port, book
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.user, self.password = user, password

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def request(self, c, method, path, body=None, headers=None):
        h = {"Authorization": self.auth}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        return r.status, data


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill_radicale(d, user, n):
    """The book as Radicale keeps it: a folder of the collection with its
    properties file and one item file per card, named as the app's hrefs."""
    book = os.path.join(d, "collections", "collection-root", user, "book")
    os.makedirs(book)
    with open(os.path.join(book, ".Radicale.props"), "w") as f:
        f.write('{"tag": "VADDRESSBOOK", "D:displayname": "book"}')
    for i in range(n):
        with open(os.path.join(book, "c%05d.vcf" % i), "wb") as f:
            f.write(card(i))


def start_radicale(d, user, password):
    port = free_port()
    with open(os.path.join(d, "users"), "w") as f:
        f.write("%s:%s\n" % (user, password))
    cfg = os.path.join(d, "config")
    with open(cfg, "w") as f:
        f.write("[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = htpasswd\nhtpasswd_filename = %s\n"
                "htpasswd_encryption = plain\n[storage]\nfilesystem_folder = %s\n[rights]\n"
                "type = owner_only\n[logging]\nlevel = warning\n"
                % (port, os.path.join(d, "users"), os.path.join(d, "collections")))
    proc = subprocess.Popen(["radicale", "--config", cfg], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("radicale ended with %d" % proc.returncode)
            time.sleep(0.1)
    return proc, Server("radicale", port, user, password, "/%s/book/" % user)


def load(srv, n):
    def part(k):
        c = srv.conn()
        for i in range(k, n, 8):
            st, _ = srv.request(c, "PUT", srv.book + "c%05d.vcf" % i, card(i),
                                {"Content-Type": "text/vcard"})
            assert st in (201, 204), (srv.name, st)
    threads = [threading.Thread(target=part, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def timed(srv, concurrency, runs, make):
    """Median and p90 seconds of runs requests per worker, concurrency workers;
    answers of another status are counted and reported."""
    times, errors, lock = [], [], threading.Lock()
    barrier = threading.Barrier(concurrency)

    def worker(w):
        c = srv.conn()
        if w == 0:
            method, path, body, headers, _ = make(w, -1)
            srv.request(c, method, path, body, headers)
        barrier.wait()
        for r in range(runs):
            method, path, body, headers, ok = make(w, r)
            t0 = time.monotonic()
            st, _ = srv.request(c, method, path, body, headers)
            dt = time.monotonic() - t0
            with lock:
                times.append(dt)
                if st not in ok:
                    errors.append(st)
    threads = [threading.Thread(target=worker, args=(w,)) for w in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times.sort()
    if errors:
        print("  %s: %d of %d answers failed (%s)" % (srv.name, len(errors), len(times),
                                                      sorted(set(errors))), flush=True)
    return statistics.median(times), times[max(0, math.ceil(len(times) * 0.9) - 1)]


def multiget(book, hrefs):
    return ('<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
            "<D:prop><D:getetag/><C:address-data/></D:prop>%s</C:addressbook-multiget>"
            % "".join("<D:href>%s</D:href>" % h for h in hrefs)).encode()


# Cards made by the put-create runs, per server, so that no run makes a
# name an earlier one made.
CREATED, CREATED_LOCK = {}, threading.Lock()


def cases(srv, n):
    xml = {"Content-Type": "application/xml"}
    prop = b'<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>'
    mg100 = multiget(srv.book, [srv.book + "c%05d.vcf" % i for i in range(0, n, max(1, n // 100))][:100])
    mg1000 = multiget(srv.book, [srv.book + "c%05d.vcf" % i
                                 for i in range(0, n, max(1, n // 1000))][:1000])
    def fresh():
        with CREATED_LOCK:
            CREATED[srv.name] = CREATED.get(srv.name, 0) + 1
            return n + CREATED[srv.name]
    return [
        ("propfind", lambda w, r: ("PROPFIND", srv.book, prop, dict(xml, Depth="1"), (207,))),
        ("multiget100", lambda w, r: ("REPORT", srv.book, mg100, xml, (207,))),
        ("multiget1000", lambda w, r: ("REPORT", srv.book, mg1000, xml, (207,))),
        ("put-create", lambda w, r: (lambda k: ("PUT", srv.book + "c%05d.vcf" % k, card(k),
                                                {"Content-Type": "text/vcard"},
                                                (201, 204)))(fresh())),
        ("put-update", lambda w, r: ("PUT", srv.book + "c%05d.vcf" % (w * 97 + r + 1),
                                     card(w * 97 + r + 1, " v%d" % r),
                                     {"Content-Type": "text/vcard"}, (201, 204))),
    ]


def vdirsyncer(srv, d):
    local = os.path.join(d, "vdir-" + srv.name)
    os.makedirs(local)
    cfg = os.path.join(d, srv.name + ".conf")
    with open(cfg, "w") as f:
        f.write('[general]\nstatus_path = "%s/status-%s/"\n[pair p]\na = "l"\nb = "r"\n'
                'collections = null\n[storage l]\ntype = "filesystem"\npath = "%s"\n'
                'fileext = ".vcf"\n[storage r]\ntype = "carddav"\nurl = "http://127.0.0.1:%d%s"\n'
                'username = "%s"\npassword = "%s"\n'
                % (d, srv.name, local, srv.port, srv.book, srv.user, srv.password))
    run = lambda *a: subprocess.run(["vdirsyncer", "-c", cfg] + list(a), capture_output=True,
                                    text=True, timeout=3600)
    run("discover")
    out = []
    for _ in range(2):
        t0 = time.monotonic()
        r = run("sync")
        out.append(time.monotonic() - t0)
        assert r.returncode == 0, r.stderr[-2000:]
    return out


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--contacts", type=int, default=10000)
    ap.add_argument("--gal", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--c8-runs", type=int, default=2)
    args = ap.parse_args()

    fixture = None
    if not os.environ.get("ORVO_PGTEST_DIR"):
        pgdir = tempfile.mkdtemp(prefix="orvo-bench-pg-")
        subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "start", pgdir],
                       check=True)
        os.environ["ORVO_PGTEST_DIR"] = pgdir
        fixture = pgdir
    try:
        run(args)
    finally:
        if fixture:
            subprocess.run(["bash", os.path.join(ROOT, "tests", "pg", "pg_fixture.sh"), "stop",
                            fixture])
            shutil.rmtree(fixture, ignore_errors=True)


def run(args):
    sys.path.insert(0, TESTS)
    import carddav_test as t  # noqa: E402
    from davweb_test import PASSWORD, USER  # noqa: E402
    from orvo_server import dollar_quoted, psql  # noqa: E402

    node = t.CardNode("carddavbench", users={USER: PASSWORD})
    node.__enter__()
    radicale = None
    try:
        node.client(USER).logout()
        book_id = int(psql(node.mail_db, "select b.id from books_books b join books_books_access a "
                                         "on a.book_id = b.id where a.is_owner and a.access_to = %s"
                           % dollar_quoted(USER)))
        ours = Server("orvo", node.dav_port, USER, PASSWORD,
                      "/carddav/%s/contacts/%d/" % (USER, book_id))
        with tempfile.TemporaryDirectory() as d:
            fill_radicale(d, "bench", args.contacts)
            radicale, rsrv = start_radicale(d, "bench", "bench")
            servers = [ours, rsrv]
            t0 = time.monotonic()
            load(ours, args.contacts)
            print("orvo load of %d cards by PUT (8 at once): %.1f s"
                  % (args.contacts, time.monotonic() - t0), flush=True)
            print("\n%-14s %5s %22s %22s %8s" % ("case", "conc", "orvo median (p90) ms",
                                                  "radicale median (p90) ms", "ratio"))
            for name in [n for n, _ in cases(ours, args.contacts)]:
                for conc in (1, 8):
                    got = []
                    for s in servers:
                        make = dict(cases(s, args.contacts))[name]
                        got.append(timed(s, conc, args.runs if conc == 1 else args.c8_runs,
                                         make))
                    (om, op), (rm, rp) = got
                    print("%-14s %5d %14.1f (%6.1f) %16.1f (%6.1f) %8.3g"
                          % (name, conc, om * 1e3, op * 1e3, rm * 1e3, rp * 1e3, om / rm),
                          flush=True)
            for s in servers:
                first, again = vdirsyncer(s, d)
                print("%-9s vdirsyncer initial sync %.1f s, no-op resync %.1f s"
                      % (s.name, first, again), flush=True)

        # The global book: GAL entries are the directory's users.
        psql(node.users_db,
             "with u as (insert into users (password, display_name) select 'x', 'Сотрудник ' || g "
             "from generate_series(1, %d) g returning id, display_name) insert into emails "
             "(email, main, user_id) select 'gal' || substr(display_name, 11) || '@example.org', "
             "true, id from u" % args.gal)
        glob = Server("orvo", node.dav_port, USER, PASSWORD, "/carddav/%s/contacts/global/" % USER)
        c = glob.conn()
        st, data = glob.request(c, "PROPFIND", glob.book,
                                b'<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>',
                                {"Content-Type": "application/xml", "Depth": "1"})
        assert st == 207, st
        names = [r.find("{DAV:}href").text for r in ET.fromstring(data).findall("{DAV:}response")][1:]
        prop = b'<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>'
        mg = multiget(glob.book, names)
        for name, make in (
                ("gal-propfind", lambda w, r: ("PROPFIND", glob.book, prop,
                                               {"Content-Type": "application/xml", "Depth": "1"},
                                               (207,))),
                ("gal-multiget", lambda w, r: ("REPORT", glob.book, mg,
                                               {"Content-Type": "application/xml"}, (207,)))):
            for conc in (1, 8):
                m, p = timed(glob, conc, args.runs if conc == 1 else args.c8_runs, make)
                print("%-14s %5d %14.1f (%6.1f)   (%d entries)"
                      % (name, conc, m * 1e3, p * 1e3, len(names)), flush=True)
        # Its entity tags are those of each listing's time, so a sync with
        # nothing changed still fetches every card again.
        with tempfile.TemporaryDirectory() as d:
            first, again = vdirsyncer(glob, d)
            print("orvo      vdirsyncer of the global book: initial sync %.1f s, resync with "
                  "nothing changed %.1f s" % (first, again), flush=True)
        print("app RSS after the run: %.1f MiB" % (rss_kib(node.node.proc.pid) / 1024.0))
    finally:
        if radicale:
            radicale.terminate()
            radicale.wait()
        node.__exit__(None, None, None)


if __name__ == "__main__":
    main()
