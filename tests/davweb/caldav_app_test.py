"""The real app serving CalDAV from its mail storage: vdirsyncer and khal,
python3-caldav and cadaver against the calendars that mailbox preparation
makes, conditional writes and bad input over curl (the calendar tables
dumped before and after), and writers racing over HTTP."""

import base64
import datetime
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
from zoneinfo import ZoneInfo

from davweb_test import PROPFIND, OrvoDav, curl
from orvo_server import DOMAIN, eventually, psql

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smtp"))
from smtp_app_test import OrvoSmtp  # noqa: E402

ALICE = "alice@" + DOMAIN
BOB = "bob@" + DOMAIN
CAROL = "carol@" + DOMAIN
PASSWORDS = {ALICE: "alice-pw", BOB: "bob-pw", CAROL: "carol-pw"}
NS = {"D": "DAV:", "C": "urn:ietf:params:xml:ns:caldav"}
XML = ("Content-Type: application/xml",)
ICS = ("Content-Type: text/calendar; charset=utf-8",)
TABLES = ("cals_calendars", "cals_objects", "cals_objects_data", "cals_objects_attendees")


def today():
    return datetime.datetime.now(datetime.timezone.utc).date()


def monday(weeks_ahead):
    """The Monday weeks_ahead weeks after this week's: inside the default
    calendar's window (two weeks back, 52 ahead)."""
    d = today()
    return d - datetime.timedelta(days=d.weekday()) + datetime.timedelta(weeks=weeks_ahead)


def stamp(dt):
    return dt.strftime("%Y%m%dT%H%M%SZ")


def vcalendar(body):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvo tests//caldav app//EN\r\n"
            + body + "END:VCALENDAR\r\n")


def vevent(uid, start, end, summary="Встреча", extra=""):
    """start and end are whole content lines without their name
    (":20270105T100000Z", ";TZID=Europe/Moscow:20270105T100000",
    ";VALUE=DATE:20270105")."""
    return vcalendar("BEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART%s\r\n"
                     "DTEND%s\r\nSUMMARY:%s\r\n%sEND:VEVENT\r\n"
                     % (uid, start, end, summary, extra))


class Node(OrvoDav, OrvoSmtp):
    """The real app (ORVO_APP) with three users whose mailboxes are prepared
    by a first IMAP login (a DAV login only makes the mailbox's tables), so
    that each owns the calendar "Персональный". It has a queue, since an
    event with attendees is stored only once their invitations are queued."""

    def __init__(self, name):
        super().__init__(name, users=dict(PASSWORDS))

    def start(self):
        super().start()
        for user in PASSWORDS:
            imap = self.client(user)
            imap.select("INBOX")
            imap.logout()
            if not eventually(lambda: self.sql(
                    "select count(*) from cals_calendars_access where access_to = '%s' and "
                    "is_owner" % user) == "1", 60):
                raise RuntimeError("no calendar for %s:\n%s" % (user, self.output()))
            st, _, _, _, trace = self.request("/caldav/%s/" % user, "PROPFIND", user,
                                              XML + ("Depth: 0",), PROPFIND)
            if st != 207:
                raise RuntimeError("no principal for %s: %s\n%s" % (user, trace, self.output()))

    def request(self, path, method="GET", user=ALICE, headers=(), body=None):
        return curl(self.url + path, method, user, self.users[user], headers, body)

    def sql(self, query):
        return psql(self.mail_db, query)

    def personal(self, user):
        """The number of the user's own calendar "Персональный"."""
        return int(self.sql("select c.id from cals_calendars c join cals_calendars_access a on "
                            "a.cal_id = c.id where a.access_to = '%s' and a.is_owner and c.name "
                            "= 'Персональный'" % user))

    def new_calendar(self, owner, name, allow_freebusy=True):
        return int(self.sql(
            "with c as (insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
            "allow_freebusy, color, notify_all_with_access) values ('%s', 2, 52, %s, '#007bff', "
            "false) returning id), a as (insert into cals_calendars_access(cal_id, domain, "
            "access_to, is_owner, permissions, is_group) select id, '%s', '%s', true, 'all', "
            "false from c) select id from c" % (name, "true" if allow_freebusy else "false",
                                                DOMAIN, owner)))

    def share(self, cal, to, perm):
        self.sql("insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
                 "permissions, is_group) values (%d, '%s', '%s', false, '%s', false)"
                 % (cal, DOMAIN, to, perm))

    def dump(self):
        """Every row of the four calendar tables, in a fixed order."""
        return {t: self.sql("select coalesce(string_agg(x::text, E'\\n' order by x::text), '') "
                            "from %s x" % t) for t in TABLES}

    def path(self, user, cal, uid=""):
        return "/caldav/%s/calendars/%d/%s" % (user, cal, uid + ".ics" if uid else "")


def app_kib(pid, field):
    """A memory figure of the app's /proc status (VmRSS, VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for the app" % field)


def etag_of(hdrs):
    return hdrs.get("etag", [""])[0]


class Sync(unittest.TestCase):
    """vdirsyncer two-way with a local vdir, then khal on that vdir."""

    @classmethod
    def setUpClass(cls):
        cls.node = Node("caldavsync")
        cls.node.__enter__()
        # Also when the rest of the class's set-up fails.
        cls.addClassCleanup(cls.node.__exit__, None, None, None)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-vdirsyncer-")
        self.vdir = os.path.join(self.dir, "vdir")
        os.makedirs(self.vdir)
        self.cal = self.node.personal(ALICE)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write('[general]\nstatus_path = "%s/status/"\n\n'
                    '[pair personal]\na = "local"\nb = "remote"\ncollections = null\n\n'
                    '[storage local]\ntype = "filesystem"\npath = "%s/"\nfileext = ".ics"\n\n'
                    '[storage remote]\ntype = "caldav"\nurl = "%s%s"\nusername = "%s"\n'
                    'password = "%s"\n'
                    % (self.dir, self.vdir, self.node.url, self.node.path(ALICE, self.cal), ALICE,
                       PASSWORDS[ALICE]))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def vdirsyncer(self, *args):
        env = dict(os.environ, HOME=self.dir, LC_ALL="C.UTF-8")
        r = subprocess.run(["vdirsyncer", "-c", os.path.join(self.dir, "config")] + list(args),
                           env=env, capture_output=True, text=True, timeout=900, input="")
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out)
        return out

    def transfers(self, out):
        return [l for l in out.splitlines()
                if re.match(r"Copying |Deleting item |Doing conflict resolution", l)]

    def write_local(self, uid, text):
        with open(os.path.join(self.vdir, uid + ".ics"), "w", newline="") as f:
            f.write(text)

    def local_events(self):
        return sorted(n[:-4] for n in os.listdir(self.vdir) if n.endswith(".ics"))

    def khal(self, start, days):
        kdir = os.path.join(self.dir, "khal")
        os.makedirs(kdir, exist_ok=True)
        cfg = os.path.join(kdir, "config")
        with open(cfg, "w") as f:
            f.write("[calendars]\n[[personal]]\npath = %s\ntype = calendar\n\n"
                    "[locale]\ntimeformat = %%H:%%M\ndateformat = %%Y-%%m-%%d\n"
                    "longdateformat = %%Y-%%m-%%d\ndatetimeformat = %%Y-%%m-%%d %%H:%%M\n"
                    "longdatetimeformat = %%Y-%%m-%%d %%H:%%M\n"
                    "local_timezone = Asia/Tokyo\ndefault_timezone = Asia/Tokyo\n\n"
                    "[default]\ndefault_calendar = personal\n\n[sqlite]\npath = %s/khal.db\n"
                    % (self.vdir, kdir))
        env = dict(os.environ, HOME=self.dir, TZ="Asia/Tokyo", LC_ALL="C.UTF-8",
                   XDG_DATA_HOME=kdir, XDG_CONFIG_HOME=kdir)
        end = start + datetime.timedelta(days=days - 1)
        r = subprocess.run(["khal", "-c", cfg, "list", "--format", "{start} {end} {title}",
                            "--day-format", "", start.isoformat(), end.isoformat()],
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return [l for l in r.stdout.splitlines() if l.strip()]

    def test_two_way_sync_of_500_events_then_khal(self):
        node = self.node
        base = monday(3)
        # 500 events over about 20 weeks: every tenth recurs, every seventh
        # has an alarm, every eleventh lasts all day; one is in Moscow time.
        for i in range(500):
            day = base + datetime.timedelta(days=i // 4)
            start = datetime.datetime.combine(day, datetime.time(6 + i % 4 * 2),
                                              datetime.timezone.utc)
            extra = ""
            if i % 10 == 0:
                extra += "RRULE:FREQ=WEEKLY;COUNT=5\r\n"
            if i % 7 == 0:
                extra += ("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\n"
                          "TRIGGER:-PT15M\r\nEND:VALARM\r\n")
            if i == 1:
                times = (";TZID=Europe/Moscow:%s" % start.strftime("%Y%m%dT100000"),
                         ";TZID=Europe/Moscow:%s" % start.strftime("%Y%m%dT113000"))
            elif i % 11 == 0:
                times = (";VALUE=DATE:" + day.strftime("%Y%m%d"),
                         ";VALUE=DATE:" + (day + datetime.timedelta(days=1)).strftime("%Y%m%d"))
            else:
                times = (":" + stamp(start), ":" + stamp(start + datetime.timedelta(hours=1)))
            self.write_local("ev-%03d" % i, vevent("ev-%03d" % i, times[0], times[1],
                                                   "Событие %d" % i, extra))

        self.vdirsyncer("discover")
        out = self.vdirsyncer("sync")
        self.assertEqual(len([l for l in self.transfers(out) if "Copying" in l]), 500, out)
        self.assertEqual(node.sql("select count(*) from cals_objects where cal_id = %d"
                                  % self.cal), "500")
        self.assertEqual(node.sql("select count(*) from cals_objects where cal_id = %d and "
                                  "scheduled" % self.cal), "50")
        # Moscow 10:00 is 07:00 UTC.
        day1 = base
        self.assertEqual(node.sql("select to_char(start at time zone 'UTC', 'HH24:MI') || ' ' || "
                                  "to_char(\"end\" at time zone 'UTC', 'HH24:MI') from "
                                  "cals_objects where uid = 'ev-001'"), "07:00 08:30")
        st, _, data, _, trace = node.request(node.path(ALICE, self.cal, "ev-007"))
        self.assertEqual(st, 200, trace)
        self.assertIn(b"BEGIN:VALARM", data)

        # A change on each side.
        self.write_local("ev-002", vevent("ev-002", ":" + stamp(datetime.datetime.combine(
            day1, datetime.time(12), datetime.timezone.utc)), ":" + stamp(datetime.datetime.combine(
                day1, datetime.time(13), datetime.timezone.utc)), "Изменено локально"))
        st, hdrs, _, _, trace = node.request(node.path(ALICE, self.cal, "ev-003"), "HEAD")
        self.assertEqual(st, 200, trace)
        st, _, _, _, trace = node.request(
            node.path(ALICE, self.cal, "ev-003"), "PUT", ALICE,
            ICS + ("If-Match: " + etag_of(hdrs),),
            vevent("ev-003", ";TZID=Europe/Moscow:%s" % day1.strftime("%Y%m%dT150000"),
                   ";TZID=Europe/Moscow:%s" % day1.strftime("%Y%m%dT160000"),
                   "Изменено на сервере"))
        self.assertEqual(st, 201, trace)
        out = self.vdirsyncer("sync")
        self.assertEqual(len(self.transfers(out)), 2, out)
        st, _, data, _, trace = node.request(node.path(ALICE, self.cal, "ev-002"))
        self.assertIn("Изменено локально".encode(), data, trace)
        with open(os.path.join(self.vdir, "ev-003.ics"), encoding="utf-8") as f:
            self.assertIn("Изменено на сервере", f.read())
        # A PUT answers no entity tag, since the stored form is not the
        # text sent (RFC 7231); vdirsyncer 0.19 then keeps the old item's
        # hash for the new tag and fetches the item it uploaded back once.
        out = self.vdirsyncer("sync")
        self.assertIn(self.transfers(out), ([], ["Copying (updating) item ev-002 to local"]), out)
        with open(os.path.join(self.vdir, "ev-002.ics"), encoding="utf-8") as f:
            self.assertIn("Изменено локально", f.read())

        # A delete on each side.
        os.remove(os.path.join(self.vdir, "ev-004.ics"))
        st, _, _, _, trace = node.request(node.path(ALICE, self.cal, "ev-005"), "DELETE")
        self.assertEqual(st, 204, trace)
        out = self.vdirsyncer("sync")
        self.assertEqual(len(self.transfers(out)), 2, out)
        self.assertEqual(node.request(node.path(ALICE, self.cal, "ev-004"))[0], 404)
        self.assertNotIn("ev-005", self.local_events())
        self.assertEqual(len(self.local_events()), 498)

        # Nothing changed: nothing moves, and the server stores nothing.
        before = node.dump()
        out = self.vdirsyncer("sync")
        self.assertEqual(self.transfers(out), [], out)
        self.assertEqual(node.dump(), before)

        # khal in Tokyo (UTC+9) lists the first days as the client stored
        # them and as the server changed them.
        lines = self.khal(day1, 1)
        day = day1.isoformat()
        self.assertIn("%s 16:00 %s 17:30 Событие 1" % (day, day), lines)  # Moscow 10:00
        self.assertIn("%s 21:00 %s 22:00 Изменено локально" % (day, day), lines)
        self.assertIn("%s 21:00 %s 22:00 Изменено на сервере" % (day, day), lines)  # Moscow 15:00
        third = (day1 + datetime.timedelta(days=2)).isoformat()
        lines = self.khal(day1 + datetime.timedelta(days=2), 1)
        self.assertIn("%s 15:00 %s 16:00 Событие 8" % (third, third), lines)  # 06:00 UTC
        self.assertTrue([l for l in lines if "Событие 11" in l and l.startswith(third)], lines)
        # The week: each of its events once; the weekly ones repeat only
        # in the weeks after it.
        week = self.khal(day1, 7)
        expected = {"Событие %d" % i for i in range(28) if i not in (2, 3, 4, 5)}
        expected |= {"Изменено локально", "Изменено на сервере"}
        self.assertEqual(len(week), len(expected), "\n".join(week))
        for t in expected:
            self.assertEqual(len([l for l in week if l.endswith(" " + t)]), 1, (t, week))


class Clients(unittest.TestCase):
    """python3-caldav and cadaver."""

    @classmethod
    def setUpClass(cls):
        cls.node = Node("caldavclients")
        cls.node.__enter__()
        # Also when the rest of the class's set-up fails.
        cls.addClassCleanup(cls.node.__exit__, None, None, None)

    def client(self, user, url=None):
        import caldav
        return caldav.DAVClient(url=url or self.node.url + "/.well-known/caldav", username=user,
                                password=PASSWORDS[user])

    def test_python_caldav(self):
        node = self.node
        own = node.personal(BOB)
        second = node.new_calendar(BOB, "Работа")
        carols = node.new_calendar(CAROL, "Общий")
        alices = node.personal(ALICE)
        node.share(alices, BOB, "read")
        node.share(carols, BOB, "all")

        principal = self.client(BOB).principal()
        self.assertEqual(urllib.parse.unquote(str(principal.url)),
                         node.url + "/caldav/%s/" % BOB)
        cals = principal.calendars()
        # Own first, then shared; each by number descending.
        expected = [second, own] + sorted([alices, carols], reverse=True)
        self.assertEqual([urllib.parse.unquote(str(c.url.path)) for c in cals],
                         [node.path(BOB, n) for n in expected])
        self.assertEqual(cals[1].name, "Персональный")

        cal = cals[1]
        week = monday(2)
        events = [
            ("in-week", ":" + stamp(datetime.datetime.combine(
                week + datetime.timedelta(days=2), datetime.time(9), datetime.timezone.utc)),
             ":" + stamp(datetime.datetime.combine(week + datetime.timedelta(days=2),
                                                   datetime.time(10), datetime.timezone.utc))),
            ("moscow-in-week", ";TZID=Europe/Moscow:" +
             (week + datetime.timedelta(days=4)).strftime("%Y%m%dT100000"),
             ";TZID=Europe/Moscow:" + (week + datetime.timedelta(days=4)).strftime(
                 "%Y%m%dT110000")),
            ("next-week", ":" + stamp(datetime.datetime.combine(
                week + datetime.timedelta(days=8), datetime.time(9), datetime.timezone.utc)),
             ":" + stamp(datetime.datetime.combine(week + datetime.timedelta(days=8),
                                                   datetime.time(10), datetime.timezone.utc))),
            ("later", ":" + stamp(datetime.datetime.combine(
                week + datetime.timedelta(days=60), datetime.time(9), datetime.timezone.utc)),
             ":" + stamp(datetime.datetime.combine(week + datetime.timedelta(days=60),
                                                   datetime.time(10), datetime.timezone.utc))),
        ]
        saved = {}
        for uid, start, end in events:
            saved[uid] = cal.save_event(vevent(uid, start, end, "Событие " + uid))
        got = cal.event_by_url(saved["moscow-in-week"].url)
        got.load()
        ev = got.icalendar_instance.walk("VEVENT")[0]
        self.assertEqual(str(ev["SUMMARY"]), "Событие moscow-in-week")
        self.assertEqual(ev["DTSTART"].dt.utcoffset(), datetime.timedelta(hours=3))

        found = cal.date_search(datetime.datetime.combine(week, datetime.time(0)),
                                datetime.datetime.combine(week + datetime.timedelta(days=7),
                                                          datetime.time(0)))
        # The answers carry their data: no further request is needed.
        self.assertEqual(sorted(str(e.icalendar_instance.walk("VEVENT")[0]["UID"])
                                for e in found), ["in-week", "moscow-in-week"])

        saved["later"].delete()
        self.assertEqual(node.request(node.path(BOB, own, "later"), user=BOB)[0], 404)
        self.assertEqual(len(cal.events()), 3)

    def test_freebusy_request_for_a_colleague(self):
        node = self.node
        day = monday(5)

        def at(days, hour):
            return stamp(datetime.datetime.combine(day + datetime.timedelta(days=days),
                                                   datetime.time(hour), datetime.timezone.utc))
        quiet = node.new_calendar(CAROL, "Без занятости", allow_freebusy=False)
        carols = node.personal(CAROL)
        alices = node.personal(ALICE)
        node.share(alices, CAROL, "read")
        puts = [
            (CAROL, carols, "fb-own", ":" + at(0, 9), ":" + at(0, 10), ""),
            (CAROL, carols, "fb-transparent", ":" + at(0, 11), ":" + at(0, 12),
             "TRANSP:TRANSPARENT\r\n"),
            (CAROL, quiet, "fb-quiet", ":" + at(1, 9), ":" + at(1, 10), ""),
            (ALICE, alices, "fb-accepted", ":" + at(2, 9), ":" + at(2, 10),
             "ORGANIZER:mailto:%s\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:%s\r\n" % (ALICE, CAROL)),
            (ALICE, alices, "fb-tentative", ":" + at(2, 13), ":" + at(2, 14),
             "ORGANIZER:mailto:%s\r\nATTENDEE;PARTSTAT=TENTATIVE:mailto:%s\r\n" % (ALICE, CAROL)),
            (CAROL, carols, "fb-outside", ":" + at(9, 9), ":" + at(9, 10), ""),
        ]
        for user, cal, uid, start, end, extra in puts:
            st, _, _, _, trace = node.request(node.path(user, cal, uid), "PUT", user, ICS,
                                              vevent(uid, start, end, uid, extra))
            self.assertEqual(st, 201, trace)

        client = self.client(ALICE)
        principal = client.principal()
        # The library hands back little of the schedule-response: its raw
        # answer is kept on the way.
        answers = []
        post = client.post

        def kept(*args, **kw):
            answers.append(post(*args, **kw))
            return answers[-1]
        client.post = kept
        principal.freebusy_request(
            datetime.datetime.combine(day, datetime.time(0), datetime.timezone.utc),
            datetime.datetime.combine(day + datetime.timedelta(days=7), datetime.time(0),
                                      datetime.timezone.utc),
            ["mailto:" + CAROL])
        self.assertEqual(len(answers), 1)
        self.assertEqual(answers[0].status, 200)
        resp = ET.fromstring(answers[0].raw).find("C:response", NS)
        self.assertEqual(resp.find("C:recipient/C:href", NS).text, "mailto:" + CAROL)
        self.assertEqual(resp.find("C:request-status", NS).text, "2.0;Success")
        import icalendar
        reply = icalendar.Calendar.from_ical(resp.find("C:calendar-data", NS).text)
        self.assertEqual(str(reply["METHOD"]), "REPLY")
        vfb = reply.walk("VFREEBUSY")[0]
        self.assertEqual(str(vfb["ATTENDEE"]), "mailto:" + CAROL)
        periods = vfb.get("FREEBUSY")
        periods = periods if isinstance(periods, list) else [periods]
        busy = sorted(p.to_ical().decode() for p in periods)
        self.assertEqual(busy, sorted(["%s/%s" % (at(0, 9), at(0, 10)),
                                       "%s/%s" % (at(2, 9), at(2, 10))]))
        for p in periods:
            self.assertEqual(p.params.get("FBTYPE"), "BUSY")

    def test_cadaver_ls_and_get(self):
        node = self.node
        cal = node.personal(CAROL)
        body = vevent("cadaver-1", ":20270105T100000Z", ":20270105T110000Z", "Для cadaver")
        st, _, _, _, trace = node.request(node.path(CAROL, cal, "cadaver-1"), "PUT", CAROL, ICS,
                                          body)
        self.assertEqual(st, 201, trace)
        st, _, stored, _, _ = node.request(node.path(CAROL, cal, "cadaver-1"), user=CAROL)
        with tempfile.TemporaryDirectory() as home:
            netrc = os.path.join(home, ".netrc")
            with open(netrc, "w") as f:
                f.write("machine 127.0.0.1\n  login %s\n  password %s\n"
                        % (CAROL, PASSWORDS[CAROL]))
            os.chmod(netrc, 0o600)
            script = "ls\ncd %d\nls\nget cadaver-1.ics got.ics\nquit\n" % cal
            r = subprocess.run(["cadaver", node.url + "/caldav/%s/calendars/" % CAROL],
                               input=script, cwd=home, env=dict(os.environ, HOME=home,
                                                                LC_ALL="C.UTF-8"),
                               capture_output=True, text=True, timeout=120)
            out = r.stdout + r.stderr
            self.assertEqual(r.returncode, 0, out)
            self.assertNotIn("failed", out.lower(), out)
            self.assertRegex(out, r"Coll:\s+%d\b" % cal)
            self.assertIn("cadaver-1.ics", out)
            with open(os.path.join(home, "got.ics"), "rb") as f:
                self.assertEqual(f.read(), stored)
        self.assertIn(b"SUMMARY:\xd0\x94\xd0\xbb\xd1\x8f cadaver", stored)


def server_midnight(d):
    """Midnight of the date in the zone the app runs in (it is started
    without TZ, so the machine's zone)."""
    try:
        with open("/etc/localtime", "rb") as f:
            zone = ZoneInfo.from_file(f)
    except OSError:
        zone = datetime.timezone.utc
    return datetime.datetime.combine(d, datetime.time(0), zone).astimezone(datetime.timezone.utc)


class Writes(unittest.TestCase):
    """Conditional writes, times, bad input and racing writers over curl."""

    @classmethod
    def setUpClass(cls):
        cls.node = Node("caldavwrites")
        cls.node.__enter__()
        # Also when the rest of the class's set-up fails.
        cls.addClassCleanup(cls.node.__exit__, None, None, None)
        cls.cal = cls.node.personal(ALICE)

    def put(self, uid, headers=(), summary="x", user=ALICE, cal=None, body=None):
        path = self.node.path(user, self.cal if cal is None else cal, uid)
        if body is None:
            body = vevent(uid, ":20270105T100000Z", ":20270105T110000Z", summary)
        return self.node.request(path, "PUT", user, ICS + tuple(headers), body)

    def tag(self, uid):
        st, hdrs, _, _, trace = self.node.request(self.node.path(ALICE, self.cal, uid), "HEAD")
        self.assertEqual(st, 200, trace)
        return etag_of(hdrs)

    def summary(self, uid):
        st, _, data, _, _ = self.node.request(self.node.path(ALICE, self.cal, uid))
        m = re.search(rb"SUMMARY:(.*)\r\n", data)
        return m.group(1).decode() if m else None

    def test_conditional_writes(self):
        st, _, _, _, trace = self.put("cond", summary="v1")
        self.assertEqual(st, 201, trace)
        old = self.tag("cond")
        self.assertNotIn(" ", old)
        self.assertEqual(self.put("cond", summary="v2")[0], 201)
        cases = [
            # name, headers (a function of the current and the old tag), status, stored
            ("If-Match with the current tag stores", lambda cur: ["If-Match: " + cur], 201, True),
            ("If-Match with an older tag", lambda cur: ["If-Match: " + old], 412, False),
            ("If-None-Match with the current tag", lambda cur: ["If-None-Match: " + cur], 412,
             False),
            ("If-None-Match * on an existing object", lambda cur: ["If-None-Match: *"], 412,
             False),
            ("a weak tag places no condition", lambda cur: ["If-Match: W/" + old], 201, True),
            ("a list places no condition", lambda cur: ["If-Match: %s, %s" % (old, old)], 201,
             True),
        ]
        for i, (name, headers, status, stored) in enumerate(cases):
            with self.subTest(name):
                before = self.summary("cond")
                st, _, _, _, trace = self.put("cond", headers(self.tag("cond")),
                                              summary="case %d" % i)
                self.assertEqual(st, status, trace)
                self.assertEqual(self.summary("cond"), "case %d" % i if stored else before)
        with self.subTest("a new object with If-Match stores"):
            st, _, _, _, trace = self.put("cond-new", ["If-Match: " + old], summary="new")
            self.assertEqual(st, 201, trace)
            self.assertEqual(self.summary("cond-new"), "new")
        with self.subTest("a new object with If-None-Match *"):
            st, _, _, _, trace = self.put("cond-new-2", ["If-None-Match: *"], summary="new")
            self.assertEqual(st, 201, trace)

    def test_options_of_an_object(self):
        # The store's not-found comes traced: an object not there yet may
        # only be made.
        self.assertEqual(self.put("opts")[0], 201)
        for uid, allow in (("opts", "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND"),
                           ("not-there", "OPTIONS, PUT")):
            with self.subTest(uid):
                st, hdrs, _, _, trace = self.node.request(self.node.path(ALICE, self.cal, uid),
                                                          "OPTIONS")
                self.assertEqual((st, hdrs.get("allow")), (204, [allow]), trace)

    def test_times_of_the_stored_rows(self):
        node = self.node
        cases = [
            ("moscow", ";TZID=Europe/Moscow:20270105T100000", ";TZID=Europe/Moscow:20270105T110000",
             datetime.datetime(2027, 1, 5, 7, tzinfo=datetime.timezone.utc)),
            ("zulu-ignores-tzid", ";TZID=Europe/Moscow:20270105T100000Z",
             ";TZID=Europe/Moscow:20270105T110000Z",
             datetime.datetime(2027, 1, 5, 10, tzinfo=datetime.timezone.utc)),
            ("date-only", ";VALUE=DATE:20270105", ";VALUE=DATE:20270106",
             server_midnight(datetime.date(2027, 1, 5))),
        ]
        for uid, start, end, want in cases:
            with self.subTest(uid):
                st, _, _, _, trace = self.put(uid, body=vevent(uid, start, end))
                self.assertEqual(st, 201, trace)
                got = node.sql("select extract(epoch from start)::bigint from cals_objects "
                               "where uid = '%s'" % uid)
                self.assertEqual(int(got), int(want.timestamp()))

    def test_xml_bodies_of_a_million_elements_within_a_memory_budget(self):
        """A PROPPATCH of a million empty properties, and a calendar-query
        whose filter holds a million of them, read into one compact
        document each: the app's peak resident memory grows by a small
        multiple of the body (a libxml2 tree and a tree of objects per
        element took about seventy times it), and the answers are the
        tree's refusal of PROPPATCH and an empty multistatus."""
        pid = self.node.node.proc.pid
        many = b"<Z:p/>" * 1000000
        cases = [
            ("PROPPATCH", b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" '
             b'xmlns:Z="urn:z"><D:set><D:prop>' + many + b"</D:prop></D:set></D:propertyupdate>",
             400, b"caldav: not supported"),
            ("REPORT", b'<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" '
             b'xmlns:C="urn:ietf:params:xml:ns:caldav" xmlns:Z="urn:z"><D:prop><D:getetag/>'
             b'</D:prop><C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VTODO">'
             + many + b"</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>",
             207, b"multistatus"),
        ]
        auth = "Basic " + base64.b64encode(
            ("%s:%s" % (ALICE, PASSWORDS[ALICE])).encode()).decode()
        for method, body, status, answer in cases:
            with self.subTest(method):
                base = app_kib(pid, "VmRSS")
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")
                c = http.client.HTTPConnection("127.0.0.1", self.node.dav_port, timeout=300)
                c.request(method, self.node.path(ALICE, self.cal), body=body, headers={
                    "Authorization": auth, "Content-Type": "application/xml", "Depth": "1"})
                r = c.getresponse()
                data = r.read()
                c.close()
                self.assertEqual(r.status, status, data[:300])
                self.assertIn(answer, data)
                grown = (app_kib(pid, "VmHWM") - base) * 1024
                self.assertLess(grown, 20 * len(body),
                                "%.0f MB for a body of %.1f MB" % (grown / 1e6, len(body) / 1e6))

    def test_a_large_multistatus_goes_in_chunks_within_a_memory_budget(self):
        """A calendar-multiget of 250 events of 80 KB each, a 20 MB answer to
        a small body, is sent in chunks as it is written: the answer read
        whole holds every event, and the app's peak resident memory grows
        by a small part of the answer (held whole, the text alone took
        more than the answer)."""
        pid = self.node.node.proc.pid
        cal = self.node.new_calendar(ALICE, "Большой")
        auth = "Basic " + base64.b64encode(
            ("%s:%s" % (ALICE, PASSWORDS[ALICE])).encode()).decode()
        # A long description, folded at 75 octets as the app keeps it.
        text = "DESCRIPTION:" + "d" * 63 + "".join("\r\n " + "d" * 74 for _ in range(1080))
        uids = ["big-%03d" % i for i in range(250)]
        c = http.client.HTTPConnection("127.0.0.1", self.node.dav_port, timeout=300)
        for uid in uids:
            c.request("PUT", self.node.path(ALICE, cal, uid),
                      body=vevent(uid, ":20270105T100000Z", ":20270105T110000Z",
                                  extra=text + "\r\n").encode(),
                      headers={"Authorization": auth, "Content-Type": "text/calendar"})
            r = c.getresponse()
            self.assertEqual(r.status, 201, r.read()[:300])
            r.read()
        body = ('<?xml version="1.0"?><C:calendar-multiget xmlns:D="DAV:" '
                'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/><C:calendar-data/>'
                "</D:prop>%s</C:calendar-multiget>" % "".join(
                    "<D:href>%s</D:href>" % urllib.parse.quote(self.node.path(ALICE, cal, u))
                    for u in uids)).encode()
        base = app_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        c.request("REPORT", self.node.path(ALICE, cal), body=body, headers={
            "Authorization": auth, "Content-Type": "application/xml", "Depth": "1"})
        r = c.getresponse()
        data = r.read()
        grown = (app_kib(pid, "VmHWM") - base) * 1024
        self.assertEqual(r.status, 207, data[:300])
        self.assertEqual((r.getheader("Transfer-Encoding"), r.getheader("Content-Length")),
                         ("chunked", None))
        self.assertEqual(r.getheader("Content-Type"), 'text/xml; charset="utf-8"')
        self.assertGreater(len(data), 20 * 10**6)
        responses = ET.fromstring(data).findall("D:response", NS)
        self.assertEqual([urllib.parse.unquote(x.find("D:href", NS).text) for x in responses],
                         [self.node.path(ALICE, cal, u) for u in uids])
        for uid, x in zip(uids, responses):
            ics = x.find("D:propstat/D:prop/C:calendar-data", NS).text
            self.assertIn("UID:%s" % uid, ics)
            self.assertGreater(len(ics), 80000)
        # The connection goes on after the last chunk.
        c.request("PROPFIND", self.node.path(ALICE, cal), body=PROPFIND.encode(),
                  headers={"Authorization": auth, "Content-Type": "application/xml",
                           "Depth": "0"})
        r = c.getresponse()
        self.assertEqual(r.status, 207, r.read()[:300])
        c.close()
        self.assertLess(grown, len(data) / 4,
                        "%.1f MB for an answer of %.1f MB" % (grown / 1e6, len(data) / 1e6))

    def test_bad_input_changes_nothing(self):
        node = self.node
        self.assertEqual(self.put("bad-base", summary="kept")[0], 201)
        readonly = node.new_calendar(BOB, "Только чтение")
        node.share(readonly, ALICE, "read")
        good = vevent("bad-1", ":20270105T100000Z", ":20270105T110000Z")
        cases = [
            ("unreadable iCalendar", node.path(ALICE, self.cal, "bad-base"),
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nno colon here\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
             400, "400 Bad Request: caldav: failed to parse iCalendar: ical: line 3"),
            ("no DTEND", node.path(ALICE, self.cal, "bad-base"),
             vcalendar("BEGIN:VEVENT\r\nUID:bad-base\r\nDTSTART:20270105T100000Z\r\n"
                       "END:VEVENT\r\n"),
             400, "400 Bad Request: caldav: an event needs both DTSTART and DTEND"),
            ("no DTSTART", node.path(ALICE, self.cal, "bad-2"),
             vcalendar("BEGIN:VEVENT\r\nUID:bad-2\r\nDTEND:20270105T100000Z\r\nEND:VEVENT\r\n"),
             400, "400 Bad Request: caldav: an event needs both DTSTART and DTEND"),
            ("an unreadable time", node.path(ALICE, self.cal, "bad-3"),
             vevent("bad-3", ":2027-01-05", ":20270105T110000Z"), 400,
             '400 Bad Request: caldav: cannot read the time "2027-01-05"'),
            ("a calendar number that is none", "/caldav/%s/calendars/first/bad-1.ics" % ALICE,
             good, 500, 'strconv.ParseInt: parsing "first": invalid syntax'),
            ("a calendar shared read-only", node.path(ALICE, readonly, "bad-1"), good, 403,
             "403 Forbidden: Forbidden"),
            ("a calendar the user does not reach", node.path(ALICE, node.personal(CAROL),
                                                              "bad-1"), good, 403,
             "403 Forbidden: Forbidden"),
            ("another user's path", node.path(BOB, node.personal(BOB), "bad-1"), good, 403,
             None),
        ]
        for name, path, body, status, text in cases:
            with self.subTest(name):
                before = node.dump()
                st, _, data, _, trace = node.request(path, "PUT", ALICE, ICS, body)
                self.assertEqual(st, status, trace)
                if text is not None:
                    self.assertIn(text, data.decode())
                self.assertEqual(node.dump(), before)
        self.assertEqual(self.summary("bad-base"), "kept")

    def race(self, requests):
        """Runs the (path, headers, body) PUTs at once; their statuses."""
        auth = "Basic " + base64.b64encode(
            ("%s:%s" % (ALICE, PASSWORDS[ALICE])).encode()).decode()
        conns = []
        for path, headers, body in requests:
            c = http.client.HTTPConnection("127.0.0.1", self.node.dav_port, timeout=120)
            c.connect()
            conns.append((c, path, dict(headers, Authorization=auth,
                                        **{"Content-Type": "text/calendar"}), body))
        go = threading.Barrier(len(conns))
        statuses = [None] * len(conns)

        def one(i):
            c, path, headers, body = conns[i]
            go.wait()
            c.request("PUT", urllib.parse.quote(path), body=body.encode(), headers=headers)
            r = c.getresponse()
            r.read()
            statuses[i] = r.status
            c.close()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(conns))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return statuses

    def test_racing_writers(self):
        node = self.node
        path = node.path(ALICE, self.cal, "race")
        self.assertEqual(self.put("race", summary="start")[0], 201)
        for r in range(10):
            with self.subTest(round=r):
                tag = self.tag("race")
                bodies = [vevent("race", ":20270105T100000Z", ":20270105T110000Z",
                                 "round %d writer %d" % (r, w),
                                 "ATTENDEE:mailto:w%d-%d@%s\r\n" % (r, w, DOMAIN))
                          for w in range(2)]
                got = self.race([(path, {"If-Match": tag}, b) for b in bodies])
                self.assertEqual(sorted(got), [201, 412], got)
                winner = got.index(201)
                self.assertEqual(self.summary("race"), "round %d writer %d" % (r, winner))
                self.assertEqual(node.sql("select string_agg(attendee, ',') from "
                                          "cals_objects_attendees where object_uid = 'race'"),
                                 "w%d-%d@%s" % (r, winner, DOMAIN))
        for r in range(10):
            with self.subTest(first_round=r):
                uid = "first-%d" % r
                bodies = [vevent(uid, ":20270105T100000Z", ":20270105T110000Z",
                                 "writer %d" % w, "ATTENDEE:mailto:f%d@%s\r\n" % (w, DOMAIN))
                          for w in range(2)]
                got = self.race([(node.path(ALICE, self.cal, uid), {"If-None-Match": "*"}, b)
                                 for b in bodies])
                self.assertEqual(sorted(got), [201, 412], got)
                winner = got.index(201)
                self.assertEqual(self.summary(uid), "writer %d" % winner)
                self.assertEqual(node.sql("select string_agg(attendee, ',') from "
                                          "cals_objects_attendees where object_uid = '%s'" % uid),
                                 "f%d@%s" % (winner, DOMAIN))


if __name__ == "__main__":
    unittest.main()
