"""The DAV web server on the real app (the build with the DAV engine over a
calendar store in memory): curl against the router and Basic
authentication, with the app's own settings database and a PostgreSQL user
directory; python3-caldav against CalDAV; the TLS port."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imap"))
from orvo_server import DOMAIN, OrvoImap, eventually, free_port, listens, psql  # noqa: E402

USER = "u@" + DOMAIN
OTHER = "v@" + DOMAIN
THIRD = "w@" + DOMAIN
PASSWORD = "s3cret:with colon"
CHALLENGE = "Basic realm=OrvoWebServices"


class OrvoDav(OrvoImap):
    """An app node that also serves the DAV web server on free loopback
    ports; with cert and key (file paths, which need not exist) its TLS
    port is configured too."""

    def __init__(self, name, cert=None, key=None, **kw):
        super().__init__(name, **kw)
        self.cert, self.key = cert, key
        self.dav_port = self.dav_ssl_port = None

    def configure(self):
        self.dav_port = free_port()
        self.dav_ssl_port = free_port()
        self.settings["HTTP.PlainPort"] = self.dav_port
        self.settings["HTTP.SslPort"] = self.dav_ssl_port
        if self.cert:
            self.settings["TransportEnc.SslCert"] = self.cert
            self.settings["TransportEnc.SslKey"] = self.key
        super().configure()

    def listen_ports(self):
        ports = [self.port, self.dav_port]
        if self.cert and os.path.exists(self.cert) and os.path.exists(self.key):
            ports.append(self.dav_ssl_port)
        return ports

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.dav_port


def curl(url, method="GET", user=None, password=None, headers=(), body=None, extra=()):
    """One request with curl: (status, headers by lower-case name, body,
    curl's exit code, curl's trace)."""
    with tempfile.TemporaryDirectory() as d:
        head, out = os.path.join(d, "head"), os.path.join(d, "body")
        args = ["curl", "-sv", "--max-time", "60", "-D", head, "-o", out, "-X", method]
        if method == "HEAD":
            args = ["curl", "-sv", "--max-time", "60", "-D", head, "-o", out, "-I"]
        if user is not None:
            args += ["-u", "%s:%s" % (user, password)]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["--data-binary", body]
        args += list(extra) + [url]
        done = subprocess.run(args, capture_output=True, timeout=120)
        status, hdrs = 0, {}
        if os.path.exists(head):
            with open(head, "rb") as f:
                for line in f.read().decode("latin-1").split("\r\n"):
                    m = re.match(r"HTTP/\S+ (\d+)", line)
                    if m:
                        status, hdrs = int(m.group(1)), {}
                    elif ":" in line:
                        k, v = line.split(":", 1)
                        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        return status, hdrs, data, done.returncode, done.stderr.decode("latin-1")


def failed_logins(node):
    return psql(node.db, "select coalesce(sum(attempts), 0) from failed_auth")


PROPFIND = ('<?xml version="1.0"?><propfind xmlns="DAV:"><prop><current-user-principal/>'
            "</prop></propfind>")


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = OrvoDav("davroutes", users={USER: PASSWORD, OTHER: "other"})
        cls.node.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def test_route_table(self):
        base = self.node.url
        me = (USER, PASSWORD)
        xml = ("Content-Type: application/xml",)
        cases = [
            # name, method, path, credentials, headers, status, location, body
            ("ping", "GET", "/backend/ping", None, (), 200, None, b'{"error":"","result":false}'),
            ("HEAD of the ping is the frontend's", "HEAD", "/backend/ping", None, (), 307,
             "/?redirect=/backend/ping", None),
            ("well-known without credentials", "PROPFIND", "/.well-known/caldav", None, xml, 401,
             None, b""),
            ("well-known", "PROPFIND", "/.well-known/caldav", me, xml, 301,
             "/caldav/%s/" % USER, None),
            ("well-known by GET", "GET", "/.well-known/caldav", me, (), 301,
             "/caldav/%s/" % USER, None),
            ("/caldav by GET", "GET", "/caldav", None, (), 301, "/caldav/", None),
            ("/caldav by PROPFIND", "PROPFIND", "/caldav", None, xml, 307, "/caldav/", None),
            ("MKCOL", "MKCOL", "/caldav/%s/calendars/new/" % USER, None, (), 307,
             "/?redirect=/caldav/%s/calendars/new/" % USER, None),
            ("MKCOL with credentials", "MKCOL", "/caldav/%s/calendars/new/?x=1" % USER, me, (),
             307, "/?redirect=/caldav/%s/calendars/new/?x=1" % USER, None),
            ("MKCALENDAR", "MKCALENDAR", "/caldav/%s/calendars/new/" % USER, me, (), 307,
             "/?redirect=/caldav/%s/calendars/new/" % USER, None),
            ("another user's path", "PROPFIND", "/caldav/%s/" % OTHER, me, xml, 403, None, b""),
            ("another user's REPORT", "REPORT", "/caldav/%s/calendars/1/" % OTHER, me, xml, 403,
             None, b""),
            ("own principal", "PROPFIND", "/caldav/%s/" % USER, me, xml + ("Depth: 0",), 207, None,
             None),
            ("the root of the mount", "PROPFIND", "/caldav/", me, xml + ("Depth: 0",), 207, None,
             None),
            ("a login in mixed case", "PROPFIND", "/caldav/%s/" % USER,
             (USER.upper(), PASSWORD), xml + ("Depth: 0",), 207, None, None),
            ("wrong password", "PROPFIND", "/caldav/%s/" % USER, (USER, "wrong"), xml, 401, None,
             b""),
            ("unknown path with a query", "GET", "/no/such/page?a=1&b=%20", None, (), 307,
             "/?redirect=/no/such/page?a=1&b=%20", None),
        ]
        for name, method, path, cred, headers, status, location, body in cases:
            with self.subTest(name):
                user, password = cred if cred else (None, None)
                st, hdrs, data, rc, trace = curl(base + path, method, user, password, headers,
                                                 PROPFIND if method in ("PROPFIND", "REPORT") else None)
                self.assertEqual(st, status, trace)
                if location is not None:
                    self.assertEqual(hdrs.get("location"), [location])
                if body is not None:
                    self.assertEqual(data, body)
                if status == 401:
                    self.assertEqual(hdrs.get("www-authenticate"), [CHALLENGE])
                if name == "ping":
                    self.assertEqual(hdrs.get("content-type"), ["application/json"])

    def test_a_body_over_the_cap_is_refused_before_it_is_read(self):
        # 17 MiB announced, none of it sent: the answer comes at once.
        import socket
        with socket.create_connection(("127.0.0.1", self.node.dav_port), timeout=60) as s:
            s.sendall(("PUT /caldav/%s/calendars/1/big.ics HTTP/1.1\r\nHost: x\r\n"
                       "Content-Type: text/calendar\r\nContent-Length: %d\r\n\r\n"
                       % (USER, 17 << 20)).encode())
            reply = s.makefile("rb").readline()
        self.assertEqual(reply, b"HTTP/1.1 413 Payload Too Large\r\n")

    def test_a_header_never_finished_is_dropped(self):
        # A client that sends half a header and nothing more is disconnected
        # after the header deadline, and an idle kept-alive connection too
        # (both connections wait at once).
        import socket
        half = socket.create_connection(("127.0.0.1", self.node.dav_port), timeout=300)
        idle = socket.create_connection(("127.0.0.1", self.node.dav_port), timeout=300)
        with half, idle:
            half.sendall(b"PROPFIND /caldav/ HTTP/1.1\r\nHost: x\r\n")
            idle.sendall(b"GET /backend/ping HTTP/1.1\r\nHost: x\r\n\r\n")

            def until_closed(s):
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return got
                    got += chunk
            self.assertEqual(until_closed(half), b"")
            self.assertTrue(until_closed(idle).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_the_start_page_of_the_frontend(self):
        st, hdrs, data, _, trace = curl(self.node.url + "/")
        self.assertEqual(st, 200, trace)
        self.assertIn(b"<", data)

    def test_principal_properties(self):
        st, _, data, _, trace = curl(
            self.node.url + "/caldav/%s/" % USER, "PROPFIND", USER, PASSWORD,
            ("Content-Type: application/xml", "Depth: 0"),
            '<propfind xmlns="DAV:"><allprop/></propfind>')
        self.assertEqual(st, 207, trace)
        for prop in (b"current-user-principal", b"calendar-home-set", b"resourcetype",
                     b"calendar-user-address-set", b"schedule-inbox-URL", b"schedule-outbox-URL"):
            self.assertIn(prop, data)
        self.assertIn(b"mailto:" + USER.encode(), data)


EVENT = """BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Orvo tests//davweb//EN
BEGIN:VEVENT
UID:%(uid)s
DTSTAMP:20240101T090000Z
DTSTART:20240110T100000Z
DTEND:20240110T110000Z
SUMMARY:%(summary)s
END:VEVENT
END:VCALENDAR
"""


class Clients(unittest.TestCase):
    """python3-caldav against the CalDAV layer, and REPORT bodies by curl."""

    @classmethod
    def setUpClass(cls):
        cls.node = OrvoDav("davclients",
                           users={USER: PASSWORD, OTHER: "other", THIRD: "third"})
        cls.node.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def client(self, user=USER):
        import caldav
        return caldav.DAVClient(url=self.node.url + "/caldav/", username=user,
                                password=self.node.users[user])

    def test_principal_calendars_events_save_load_delete(self):
        principal = self.client(THIRD).principal()
        self.assertEqual(urllib.parse.unquote(str(principal.url)),
                         self.node.url + "/caldav/%s/" % THIRD)
        cals = principal.calendars()
        self.assertEqual([c.name for c in cals], ["Personal"])
        cal = cals[0]
        self.assertEqual(cal.events(), [])
        saved = cal.save_event(EVENT % {"uid": "lunch-1", "summary": "Обед с командой"})
        cal.save_event(EVENT % {"uid": "lunch-2", "summary": "Second"})
        events = cal.events()
        self.assertEqual(len(events), 2)
        summaries = set()
        for e in events:
            e.load()
            summaries.add(str(e.icalendar_instance.walk("VEVENT")[0]["SUMMARY"]))
        self.assertEqual(summaries, {"Обед с командой", "Second"})
        saved.delete()
        self.assertEqual(len(cal.events()), 1)

    def test_multiget_with_a_missing_href(self):
        cal = self.client().principal().calendars()[0]
        cal.save_event(EVENT % {"uid": "m1", "summary": "one"})
        cal.save_event(EVENT % {"uid": "m3", "summary": "three"})
        base = urllib.parse.unquote(str(cal.url.path))
        hrefs = [base + "m1.ics", base + "m2.ics", base + "m3.ics"]
        body = ('<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
                "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
                + "".join("<D:href>%s</D:href>" % h for h in hrefs)
                + "</C:calendar-multiget>")
        st, _, data, _, trace = curl(self.node.url + base, "REPORT", USER, PASSWORD,
                                     ("Content-Type: application/xml",), body)
        self.assertEqual(st, 207, trace)
        import xml.etree.ElementTree as ET
        ns = {"D": "DAV:", "C": "urn:ietf:params:xml:ns:caldav"}
        responses = ET.fromstring(data).findall("D:response", ns)
        self.assertEqual([r.find("D:href", ns).text for r in responses], hrefs)
        self.assertIn("404", responses[1].find("D:status", ns).text)
        for i in (0, 2):
            self.assertIn("UID:m%d" % (i + 1), responses[i].find(".//C:calendar-data", ns).text)

    def test_freebusy_request_through_the_outbox(self):
        from datetime import datetime
        principal = self.client().principal()
        found = principal.freebusy_request(datetime(2024, 1, 1), datetime(2024, 1, 8),
                                           ["mailto:" + OTHER])
        self.assertIsNotNone(found)
        # The same request by hand, to read the answer itself.
        fb = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nMETHOD:REQUEST\r\n"
              "BEGIN:VFREEBUSY\r\nUID:fb-1\r\nDTSTAMP:20240101T000000Z\r\n"
              "DTSTART:20240101T000000Z\r\nDTEND:20240108T000000Z\r\n"
              "ORGANIZER:mailto:%s\r\nATTENDEE:mailto:%s\r\nEND:VFREEBUSY\r\n"
              "END:VCALENDAR\r\n" % (USER, OTHER))
        st, hdrs, data, _, trace = curl(self.node.url + "/caldav/%s/outbox/" % USER, "POST", USER,
                                        PASSWORD, ("Content-Type: text/calendar; charset=utf-8",),
                                        fb)
        self.assertEqual(st, 200, trace)
        import xml.etree.ElementTree as ET
        ns = {"C": "urn:ietf:params:xml:ns:caldav"}
        resp = ET.fromstring(data).find("C:response", ns)
        self.assertEqual(resp.find("C:recipient/C:href", ns).text, "mailto:" + OTHER)
        self.assertEqual(resp.find("C:request-status", ns).text, "2.0;Success")
        self.assertIn("BEGIN:VFREEBUSY", resp.find("C:calendar-data", ns).text)

    def test_error_texts(self):
        base = self.node.url + "/caldav/%s/calendars/1/" % USER
        xml = ("Content-Type: application/xml",)

        def query(filt):
            return ('<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
                    "<D:prop><D:getetag/></D:prop><C:filter>%s</C:filter></C:calendar-query>"
                    % filt)

        cases = [
            ("REPORT", xml, '<propfind xmlns="DAV:"><allprop/></propfind>',
             '400 Bad Request: caldav: unsupported REPORT root "DAV:" "propfind"'),
            ("REPORT", xml,
             query('<C:comp-filter name="VCALENDAR"><C:prop-filter name="UID"><C:text-match '
                   'negate-condition="maybe">x</C:text-match></C:prop-filter></C:comp-filter>'),
             '400 Bad Request: caldav: invalid negate-condition value: "maybe"'),
            ("REPORT", xml,
             query('<C:comp-filter name="VCALENDAR"><C:is-not-defined/>'
                   '<C:time-range start="20240101T000000Z"/></C:comp-filter>'),
             "400 Bad Request: caldav: failed to parse comp-filter: if is-not-defined is "
             "provided, time-range, prop-filter, or comp-filter can't be provided"),
            ("REPORT", xml,
             '<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
             '<D:prop><C:calendar-data><C:comp name="VCALENDAR"><C:allprop/>'
             '<C:prop name="VERSION"/></C:comp></C:calendar-data></D:prop>'
             "<D:href>/x</D:href></C:calendar-multiget>",
             "400 Bad Request: caldav: only one of allprop or prop can be specified in "
             "calendar-data"),
            ("REPORT", xml,
             query('<C:comp-filter name="VCALENDAR"><C:time-range start="20240101T000000"/>'
                   "</C:comp-filter>"),
             '400 Bad Request: caldav: invalid date-time "20240101T000000": the form is '
             "YYYYMMDDTHHMMSSZ"),
            ("POST", ("Content-Type: text/plain",), "hello",
             "400 Bad Request: caldav: expected ical type"),
            ("PUT", ("Content-Type: text/vcard",), "BEGIN:VCARD\r\nEND:VCARD\r\n",
             '400 Bad Request: caldav: unsupported Content-Type "text/vcard"'),
            ("PROPPATCH", xml,
             '<propertyupdate xmlns="DAV:"><set><prop><displayname>x</displayname></prop>'
             "</set></propertyupdate>",
             "400 Bad Request: caldav: not supported"),
        ]
        for method, headers, body, text in cases:
            with self.subTest(text):
                target = base + ("x.ics" if method == "PUT" else "")
                st, hdrs, data, _, trace = curl(target, method, USER, PASSWORD, headers, body)
                self.assertEqual(st, 400, trace)
                self.assertEqual(data.decode(), text + "\n")
                self.assertEqual(hdrs.get("content-type"), ["text/plain; charset=utf-8"])


def prefix_of(address):
    """The table prefix of a mailbox."""
    return hashlib.sha1(address.strip().lower().encode()).hexdigest()


def eventually_status(request, status, limit=60):
    """Repeats the curl request until it answers status (a change that the
    node reads from its databases, at once or at the next refresh of the
    cluster status); the last answer."""
    last = []

    def done():
        last[:] = [request()]
        return last[0][0] == status
    eventually(done, limit)
    return last[0]


class Logins(unittest.TestCase):
    """The refusals of Basic authentication that the directory, the storage
    and the settings database decide: the CIDR access policy, a mailbox
    under rename, a master user with shared access."""

    ADMIN = "admin@" + DOMAIN
    OFFICE = "office@" + DOMAIN
    LOOPBACK = "loop@" + DOMAIN
    RENAMED = "renamed@" + DOMAIN

    @classmethod
    def setUpClass(cls):
        users = {USER: PASSWORD, OTHER: "other", cls.ADMIN: "master", cls.OFFICE: "office",
                 cls.LOOPBACK: "loop", cls.RENAMED: "renamed"}
        cls.node = OrvoDav("davlogins", users=users)
        cls.node.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def propfind(self, user, password, path):
        return curl(self.node.url + path, "PROPFIND", user, password,
                    ("Content-Type: application/xml", "Depth: 0"), PROPFIND)

    def test_cidr_pools_of_the_users_groups(self):
        node = self.node
        for group, member in (("office", self.OFFICE), ("loopback", self.LOOPBACK)):
            psql(node.users_db, "insert into groups (name) values ('%s')" % group)
            psql(node.users_db,
                 "insert into group_member_users (group_id, member_user_id) select g.id, e.user_id "
                 "from groups g, emails e where g.name = '%s' and e.email = '%s'" % (group, member))
        psql(node.mail_db, "insert into cidr_access_pools (name, domain, ips) values "
                           "('office', '%s', '[\"10.0.0.0/8\"]'), "
                           "('loopback', '%s', '[\"127.0.0.0/8\"]')" % (DOMAIN, DOMAIN))
        psql(node.mail_db, "insert into cidr_access_policy (domain, group_name, pool_id) "
                           "select domain, name, id from cidr_access_pools")
        psql(node.db, "insert into cidr_access (domain, enabled, updated_at) "
                      "values ('%s', true, now())" % DOMAIN)
        try:
            st, hdrs, data, _, trace = eventually_status(
                lambda: self.propfind(self.OFFICE, "office", "/caldav/%s/" % self.OFFICE), 403)
            self.assertEqual(st, 403, trace)
            self.assertEqual(data, b"")
            self.assertNotIn("www-authenticate", hdrs)
            st, _, _, _, trace = self.propfind(self.LOOPBACK, "loop", "/caldav/%s/" % self.LOOPBACK)
            self.assertEqual(st, 207, trace)
        finally:
            psql(node.db, "delete from cidr_access")

    def test_a_mailbox_under_rename(self):
        node = self.node
        path = "/caldav/%s/" % self.RENAMED
        st, _, _, _, trace = self.propfind(self.RENAMED, "renamed", path)
        self.assertEqual(st, 207, trace)
        psql(node.db, "update cluster_status set data = jsonb_set(data, '{renaming_processes}', "
                      "'{\"users\": {\"%s\": {}}, \"domains\": {}}')" % self.RENAMED)
        try:
            st, hdrs, data, _, trace = eventually_status(
                lambda: self.propfind(self.RENAMED, "renamed", path), 401)
            self.assertEqual(st, 401, trace)
            self.assertNotIn("www-authenticate", hdrs)
            self.assertEqual(data, b"")
        finally:
            psql(node.db, "update cluster_status set data = jsonb_set(data, "
                          "'{renaming_processes}', '{\"users\": {}, \"domains\": {}}')")

    def test_a_master_user_with_shared_access(self):
        node = self.node
        # The first login prepares the mailbox, and with it its tables.
        st, _, _, _, trace = self.propfind(USER, PASSWORD, "/caldav/%s/" % USER)
        self.assertEqual(st, 207, trace)
        master = "%s*%s" % (USER, self.ADMIN)
        st, hdrs, _, _, trace = self.propfind(master, "master", "/caldav/%s/" % USER)
        self.assertEqual(st, 401, trace)
        self.assertEqual(hdrs.get("www-authenticate"), [CHALLENGE])
        psql(node.mail_db, "insert into \"%s_mailbox_shared_access\" (access_to, type) "
                           "values ('%s', 'user')" % (prefix_of(USER), self.ADMIN))
        st, _, data, _, trace = self.propfind(master, "master", "/caldav/%s/" % USER)
        self.assertEqual(st, 207, trace)
        self.assertIn(("<href>/caldav/%s/</href>" % USER).encode(), data)
        st, _, _, _, trace = self.propfind(master, "master", "/caldav/%s/" % OTHER)
        self.assertEqual(st, 403, trace)


class Tls(unittest.TestCase):
    """A certificate and key made here: the TLS port serves the same routes;
    without the key only the plain port listens."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.dir.name, "cert.pem")
        cls.key = os.path.join(cls.dir.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_tls_port_serves_the_same_routes(self):
        with OrvoDav("davtls", users={USER: PASSWORD}, cert=self.cert, key=self.key) as node:
            tls = "https://127.0.0.1:%d" % node.dav_ssl_port
            for base in (node.url, tls):
                with self.subTest(base):
                    st, _, data, _, trace = curl(base + "/backend/ping", extra=("--cacert", self.cert))
                    self.assertEqual((st, data), (200, b'{"error":"","result":false}'), trace)
                    st, hdrs, _, _, trace = curl(base + "/.well-known/caldav", "PROPFIND", USER,
                                                 PASSWORD, ("Content-Type: application/xml",),
                                                 PROPFIND, extra=("--cacert", self.cert))
                    self.assertEqual(st, 301, trace)
                    self.assertEqual(hdrs.get("location"), ["/caldav/%s/" % USER])
                    st, hdrs, _, _, trace = curl(base + "/caldav/%s/" % USER, "PROPFIND",
                                                 extra=("--cacert", self.cert))
                    self.assertEqual(st, 401, trace)
                    self.assertEqual(hdrs.get("www-authenticate"), [CHALLENGE])

    def test_without_the_key_only_the_plain_port_listens(self):
        missing = os.path.join(self.dir.name, "no-such-key.pem")
        with OrvoDav("davnokey", users={USER: PASSWORD}, cert=self.cert, key=missing) as node:
            st, _, _, _, trace = curl(node.url + "/backend/ping")
            self.assertEqual(st, 200, trace)
            self.assertFalse(listens(node.node.proc.pid, node.dav_ssl_port))


class Bans(unittest.TestCase):
    """The loopback address counted like any other, so that it is banned."""

    @classmethod
    def setUpClass(cls):
        security = {"Enable": True, "MaxFailedAuthAttempts": 3, "FailedAuthLookupMinutes": 60,
                    "BanTimeMinutes": 60, "FailedAuthWhitelist": []}
        cls.node = OrvoDav("davbans", users={USER: PASSWORD},
                           settings={"Auth.Security": security})
        cls.node.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def test_failed_logins_until_the_ban(self):
        url = self.node.url + "/caldav/%s/" % USER
        xml = ("Content-Type: application/xml",)
        # What the node's start counted (the user directory is made by a
        # failed IMAP login) is forgotten.
        psql(self.node.db, "delete from failed_auth")
        for _ in range(4):
            st, hdrs, _, _, trace = curl(url, "PROPFIND", headers=xml, body=PROPFIND)
            self.assertEqual(st, 401, trace)
            self.assertEqual(hdrs.get("www-authenticate"), [CHALLENGE])
        self.assertEqual(failed_logins(self.node), "0")
        for attempt in (1, 2):
            st, hdrs, _, _, trace = curl(url, "PROPFIND", USER, "wrong", xml, PROPFIND)
            self.assertEqual(st, 401, trace)
            self.assertEqual(hdrs.get("www-authenticate"), [CHALLENGE])
            self.assertEqual(failed_logins(self.node), str(attempt))
        # The third failure bans the address and closes the connection.
        st, _, data, rc, trace = curl(url, "PROPFIND", USER, "wrong", xml, PROPFIND)
        # The 403 is written to a connection the ban has closed already:
        # curl sees the close ("Empty reply from server").
        self.assertEqual(st, 0, trace)
        self.assertEqual(data, b"")
        self.assertEqual(rc, 52, trace)
        self.assertEqual(psql(self.node.db, "select count(1) from banned where ip = '127.0.0.1'"),
                         "1")
        # From now on the listener drops the address before reading from it,
        # valid credentials or not.
        st, _, _, rc, trace = curl(url, "PROPFIND", USER, PASSWORD, xml, PROPFIND)
        self.assertEqual(st, 0, trace)
        self.assertNotEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
