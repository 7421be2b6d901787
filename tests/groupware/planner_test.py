"""The event planner on the real app, inside the network namespace of
tests/netns/run.sh: a booked resource's script calls the test's HTTP server
on the namespace's extra loopback address 192.0.2.2 (an address the scripts
may reach, unlike 127/8), python3-caldav and plain DAV requests read the
resource's calendar as a member of the granted group, imaplib reads the
invitations of the local participants and smtp-sink takes the outside
participant's copy through an outgoing rule."""

import email
import email.policy
import http.server
import imaplib
import json
import os
import sys
import threading
import unittest
import urllib.parse

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "smtp"))
import icalendar  # noqa: E402
from groupware_app import (ALICE, BOB, CAROL, DAVE, DOMAIN, USERS, GroupwareCase,  # noqa: E402
                           eventually, psql)
from smtp_app_test import SmtpSink  # noqa: E402
from orvo_server import dollar_quoted  # noqa: E402

ZED = "zed@outside.test"
SENDER = "calendars@" + DOMAIN
BOOKER = "192.0.2.2"
SECRET = "s3cr3t-key-of-the-room-system"

SCRIPT = """r = http("POST", "http://%(host)s:%(port)d/book",
  {"Content-Type": "application/x-www-form-urlencoded"},
  map2query({"action": EVENT_ACTION, "subject": EVENT_SUBJECT, "message": EVENT_MESSAGE,
    "start": str(EVENT_START_UNIX), "finish": str(EVENT_FINISH_UNIX), "date": EVENT_START_DATE,
    "time": EVENT_START_TIME, "end_date": EVENT_FINISH_DATE, "end_time": EVENT_FINISH_TIME,
    "creator": EVENT_CREATOR, "participants": join(EVENT_PARTICIPANTS, "|")}), 30)
if r[2] != "" { print("booking failed: " + r[2]) exit(2) }
if "ticket" in EVENT_CONTEXT { EVENT_CONTEXT.previous = EVENT_CONTEXT.ticket }
EVENT_CONTEXT.ticket = r[1]
EVENT_CONTEXT.key = "%(secret)s"
print("Room booked, ticket " + r[1])
"""


class Booker(http.server.ThreadingHTTPServer):
    """The outside booking system: answers every request with a new ticket
    number and keeps what it was sent."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        super().__init__((BOOKER, 0), BookerHandler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)

    def record(self, method, path, body):
        with self.lock:
            self.requests.append((method, path, body))
            return len(self.requests)

    def seen(self):
        with self.lock:
            return list(self.requests)


class BookerHandler(http.server.BaseHTTPRequestHandler):
    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        n = self.server.record(self.command, self.path, body)
        answer = ("T-%d" % n).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = handle_one

    def log_message(self, *args):
        pass


def parsed(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def calendar_part(msg):
    for p in msg.walk():
        if p.get_content_type() == "text/calendar":
            return icalendar.Calendar.from_ical(p.get_content())
    return None


class Planner(GroupwareCase):
    maxDiff = None
    name = "planner"
    team = (ALICE, BOB)

    @classmethod
    def setUpClass(cls):
        cls.booker = Booker()
        cls.booker.thread.start()
        cls.sink = SmtpSink()
        cls.sink.start()
        try:
            super().setUpClass()
        except BaseException:
            cls.sink.stop()
            cls.booker.shutdown()
            raise

    @classmethod
    def prepare(cls):
        rule = {"Name": "outside", "Disabled": False,
                "Condition": {"Op": "and", "Conditions": [["to", "$", "@outside.test"]]},
                "Action": {"Actions": [["send_via_smart-host", "127.0.0.1:%d" % cls.sink.port]]}}
        psql(cls.app.mail_db, "insert into outgoing_global_rules (rule, domain) values (%s, %s)"
             % (dollar_quoted(json.dumps(rule)), dollar_quoted(DOMAIN)))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.sink.stop()
        cls.booker.shutdown()

    # ---- helpers

    def resource(self, name, script, grant="team"):
        base = "/domains/%s/resources" % DOMAIN
        cats = self.api.ok("GET", base + "/categories", params={"search": "Rooms"})
        if not cats:
            self.api.ok("POST", base + "/categories", json={"Name": "Rooms", "Script": True})
            cats = self.api.ok("GET", base + "/categories", params={"search": "Rooms"})
        cat = cats[0]["Id"]
        self.api.ok("POST", base + "/resources",
                    json={"Name": name, "CategoryId": cat, "Script": script})
        res = next(r["Id"] for r in self.api.ok("GET", base + "/resources", params={"search": name})
                   if r["Name"] == name)
        if grant:
            self.api.ok("POST", base + "/resources/access", params={"id": res},
                        json={"Access": grant, "Perm": "read"})
        return cat, res

    def script(self):
        return SCRIPT % {"host": BOOKER, "port": self.booker.server_address[1], "secret": SECRET}

    def calendar_mail(self, address):
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        try:
            c.login(address, USERS[address])
            c.select("INBOX", readonly=True)
            _, nums = c.search(None, "ALL")
            out = []
            for n in nums[0].split():
                _, data = c.fetch(n, "(BODY.PEEK[])")
                msg = parsed(data[0][1])
                if msg["From"] == SENDER and calendar_part(msg) is not None:
                    out.append(msg)
            return out
        finally:
            c.logout()

    def wait_mail(self, address, subject):
        """The calendar mail of that subject in address's INBOX, once there."""
        found = []

        def arrived():
            found[:] = [m for m in self.calendar_mail(address) if m["Subject"] == subject]
            return found
        self.assertTrue(eventually(arrived, 180), self.app.output())
        return found

    def wait_sink(self, subject):
        found = []

        def arrived():
            found[:] = [parsed(m.encode()) for m in self.sink.messages()
                        if parsed(m.encode())["Subject"] == subject]
            return found
        self.assertTrue(eventually(arrived, 180), self.app.output())
        return found

    def resource_object(self, user, res, uid):
        """GET of the event's object in the resource's calendar, as user."""
        cal = self.sql("select id from cals_calendars where name = 'resource_%d'" % res)
        return requests.get(self.dav + "/caldav/%s/calendars/%s/%s.ics" % (user, cal, uid),
                            auth=(user, USERS[user]), timeout=60)

    def bookings(self):
        return [(m, p, urllib.parse.parse_qs(b)) for m, p, b in self.booker.seen()]

    def event_row(self, subject):
        rows = json.loads(self.sql("select coalesce(json_agg(e), '[]') from events_events e "
                                   "where subject = %s" % dollar_quoted(subject)))
        return rows

    # ---- the run

    def test_save_update_and_cancel_with_a_booked_resource(self):
        alice = self.users[ALICE]
        cat, room = self.resource("Blue room", self.script())
        # Offered: the resources granted to Alice's group (other tests add
        # theirs), never an ungranted one.
        offered = alice.ok("GET", "/calendars/events/resources")["result"]
        granted = self.sql("select coalesce(string_agg(substr(c.name, 10), ',' order by "
                           "substr(c.name, 10)::bigint desc), '') from cals_calendars c join "
                           "cals_calendars_access a on a.cal_id = c.id where a.is_group and "
                           "a.access_to = 'team'")
        self.assertIn(room, [r["Id"] for r in offered["Resources"]])
        self.assertEqual(",".join(str(r["Id"]) for r in offered["Resources"]), granted)
        self.assertEqual([c["Id"] for c in offered["Categories"]], [cat])
        self.assertEqual(self.users[DAVE].ok("GET", "/calendars/events/resources")["result"],
                         {"Resources": [], "Offices": [], "Categories": []})

        event = {"Subject": "Sprint review", "Message": "<b>Demo</b> & notes",
                 "MandatoryParticipants": ["Bob <%s>" % BOB, ZED],
                 "OptionalParticipants": [" %s " % CAROL],
                 "Start": "2027-03-02T10:00:00+03:00", "DurationMins": 45,
                 "Resources": [{"CategoryId": cat, "Id": room}]}
        first = len(self.booker.seen())
        bookings = lambda: self.bookings()[first:]  # noqa: E731
        t1, t2 = "T-%d" % (first + 1), "T-%d" % (first + 2)
        env = alice.ok("POST", "/calendars/events", json=event)
        self.assertIsNone(env["result"])

        # The booking system was called once, with the event's values in the
        # zone the page gave.
        self.assertEqual(len(bookings()), 1)
        method, path, form = bookings()[0]
        self.assertEqual((method, path), ("POST", "/book"))
        self.assertEqual({k: v[0] for k, v in form.items()},
                         {"action": "create", "subject": "Sprint review",
                          "message": "<b>Demo</b> & notes", "start": "1803970800",
                          "finish": "1803973500", "date": "2027-03-02", "time": "10:00:00",
                          "end_date": "2027-03-02", "end_time": "10:45:00", "creator": ALICE,
                          "participants": "|".join([BOB, ZED, CAROL])})

        # Stored with the script's context and the cleaned lists.
        [row] = self.event_row("Sprint review")
        self.assertEqual(row["mandatory_participants"], [BOB, ZED])
        self.assertEqual(row["optional_participants"], [CAROL])
        self.assertEqual(row["resources_scripts_contexts"],
                         {str(room): {"ticket": t1, "key": SECRET}})
        uid = row["cal_object_uid"]

        # Bob, of the granted group, reads the object in the room's calendar;
        # Dave, outside it, does not.
        got = self.resource_object(BOB, room, uid)
        self.assertEqual(got.status_code, 200, got.text)
        ev = icalendar.Calendar.from_ical(got.content).walk("VEVENT")[0]
        self.assertEqual(str(ev["RESOURCES"]), "Blue room")
        self.assertEqual(str(ev["DESCRIPTION"]), "Demo &amp; notes\n\nRoom booked, ticket " + t1)
        self.assertEqual(str(ev["SUMMARY"]), "Sprint review")
        self.assertEqual(ev.decoded("DTSTART").isoformat(), "2027-03-02T07:00:00+00:00")
        self.assertEqual(sorted(str(a).lower() for a in ev.get("ATTENDEE")),
                         ["mailto:" + a for a in sorted([BOB, CAROL, ZED])])
        self.assertNotEqual(self.resource_object(DAVE, room, uid).status_code, 200)

        # Invitations: over IMAP for the local participants, in the sink for
        # the outside one.
        created = 'Создано новое событие "Sprint review"'
        for who in (BOB, CAROL):
            [msg] = self.wait_mail(who, created)
            cal = calendar_part(msg)
            self.assertEqual(str(cal["METHOD"]), "REQUEST")
            self.assertEqual(str(cal.walk("VEVENT")[0]["UID"]), uid)
        [outside] = self.wait_sink(created)
        self.assertEqual(str(calendar_part(outside).walk("VEVENT")[0]["UID"]), uid)

        # The debug line names the context's keys, never its values.
        self.assertIn("Run event script result: resource id: %d" % room, self.app.output())
        self.assertNotIn(SECRET, self.app.output())

        # Rescheduled: the script runs with "update", one object replaces the
        # other.
        stored = alice.ok("GET", "/calendars/events/%d" % row["id"])["result"]
        stored["Start"] = "2027-03-03T15:30:00+03:00"
        alice.ok("POST", "/calendars/events", json=stored)
        self.assertEqual(len(bookings()), 2)
        form = {k: v[0] for k, v in bookings()[1][2].items()}
        self.assertEqual((form["action"], form["date"], form["time"]),
                         ("update", "2027-03-03", "15:30:00"))
        self.assertEqual(self.sql("select count(*) from cals_objects o join cals_calendars c on "
                                  "c.id = o.cal_id where c.name = 'resource_%d'" % room), "1")
        got = self.resource_object(BOB, room, uid)
        self.assertEqual(got.status_code, 200, got.text)
        ev = icalendar.Calendar.from_ical(got.content).walk("VEVENT")[0]
        self.assertEqual(ev.decoded("DTSTART").isoformat(), "2027-03-03T12:30:00+00:00")
        self.assertIn("ticket " + t2, str(ev["DESCRIPTION"]))
        [row] = self.event_row("Sprint review")
        self.assertEqual(row["resources_scripts_contexts"][str(room)],
                         {"ticket": t2, "previous": t1, "key": SECRET})
        changed = 'Изменено событие "Sprint review"'
        self.wait_mail(BOB, changed)
        self.wait_sink(changed)

        # Cancelled: "cancel", the object gone, the cancellation mailed.
        alice.ok("DELETE", "/calendars/events/%d" % row["id"])
        self.assertEqual(len(bookings()), 3)
        self.assertEqual(bookings()[2][2]["action"], ["cancel"])
        self.assertEqual(self.event_row("Sprint review"), [])
        self.assertEqual(self.resource_object(BOB, room, uid).status_code, 404)
        cancelled = 'Cобытие "Sprint review" отменено'
        self.assertTrue(cancelled.startswith("C"))  # the Latin letter
        for msg in self.wait_mail(CAROL, cancelled) + self.wait_sink(cancelled):
            vevent = calendar_part(msg).walk("VEVENT")[0]
            self.assertEqual(str(vevent["METHOD"]), "CANCEL")
            self.assertEqual(str(vevent["STATUS"]), "CANCELLED")
            self.assertEqual(str(vevent["UID"]), uid)
        # The save whose script failed (run before this one) mailed nothing,
        # though its mail would have been queued before all of these.
        self.assertEqual([m["Subject"] for m in self.calendar_mail(CAROL)
                          if "Never held" in m["Subject"]], [])
        self.assertEqual([m for m in self.sink.messages() if "Never held" in m], [])

    def test_a_failing_script_stores_books_and_mails_nothing(self):
        alice = self.users[ALICE]
        cat, room = self.resource("Broken room",
                                  'EVENT_CONTEXT.step = 1\nprint("checking")\nexit(3)')
        before = len(self.bookings())
        event = {"Subject": "Never held", "MandatoryParticipants": [CAROL, ZED],
                 "Start": "2027-03-04T09:00:00+03:00", "DurationMins": 30,
                 "Resources": [{"CategoryId": cat, "Id": room}]}
        status, env = alice.call("POST", "/calendars/events", json=event)
        self.assertEqual(status, 200, env)
        meta = env["result"]
        self.assertEqual(meta["ResourceName"], "Broken room")
        self.assertEqual(meta["Error"], "exit code 3")
        self.assertEqual(meta["Output"], "checking")
        lines = meta["Script"].split("\n")
        self.assertEqual(lines[0], "EVENT_CONTEXT = {}")
        self.assertEqual(lines[7], 'EVENT_SUBJECT = "Never held"')
        self.assertEqual(lines[-3:], ["EVENT_CONTEXT.step = 1", 'print("checking")', "exit(3)"])
        self.assertEqual(self.event_row("Never held"), [])
        self.assertEqual(self.sql("select count(*) from cals_objects o join cals_calendars c on "
                                  "c.id = o.cal_id where c.name = 'resource_%d'" % room), "0")
        self.assertEqual(len(self.bookings()), before)

    def test_hostile_values_reach_the_script_as_text(self):
        alice = self.users[ALICE]
        cat, room = self.resource("Plain room", self.script())
        port = self.booker.server_address[1]
        subject = 'Trap " + http("GET", "http://%s:%d/injected", {}, "", 5) + " \\' % (BOOKER, port)
        quoted = '"x\\" + http(\\"GET\\", \\"http://%s:%d/injected\\", {}, \\"\\", 5) + \\""' \
                 '@outside.test' % (BOOKER, port)
        before = len(self.bookings())
        event = {"Subject": subject, "Message": "line one\nline two \\", "IncludeCreator": True,
                 "MandatoryParticipants": [quoted],
                 "Start": "2027-03-05T09:00:00+03:00", "DurationMins": 30,
                 "Resources": [{"CategoryId": cat, "Id": room}]}
        status, env = alice.call("POST", "/calendars/events", json=event)
        self.assertEqual(status, 200, env)
        seen = self.bookings()[before:]
        self.assertEqual([(m, p) for m, p, _ in seen], [("POST", "/book")])
        form = {k: v[0] for k, v in seen[0][2].items()}
        self.assertEqual(form["subject"], subject.replace('"', "'"))
        self.assertEqual(form["message"], "line one line two \\")
        [participant, creator] = form["participants"].split("|")
        self.assertEqual(creator, ALICE)
        self.assertIn('+ http(', participant)
        self.assertTrue(participant.endswith("@outside.test"), participant)

    def test_refusals(self):
        alice = self.users[ALICE]
        cat, hidden = self.resource("Hidden room", self.script(), grant="")
        before = len(self.bookings())
        cases = [
            ({"MandatoryParticipants": [], "IncludeCreator": False}, "No valid participants"),
            ({"Id": 999999, "IncludeCreator": True}, "Event not found"),
            ({"IncludeCreator": True, "Start": "2027-03-06T09:00:00+03:00",
              "Resources": [{"CategoryId": cat, "Id": hidden}]}, "Resource not found"),
        ]
        for body, error in cases:
            status, env = alice.call("POST", "/calendars/events", json=body)
            self.assertEqual((status, env["error"], env["result"]), (422, error, []), body)
        self.assertEqual(len(self.bookings()), before)
        status, env = alice.call("POST", "/calendars/events",
                                 json={"MandatoryParticipants": ["Ann <ann@example.org"]})
        self.assertEqual((status, env["result"]), (422, []))
        self.assertNotEqual(env["error"], "")

        # Bob's event is no event of Alice's.
        self.users[BOB].ok("POST", "/calendars/events",
                           json={"Subject": "Bob's own", "IncludeCreator": True})
        [row] = self.event_row("Bob's own")
        status, env = alice.call("GET", "/calendars/events/%d" % row["id"])
        self.assertEqual((status, env["error"]), (422, "Event not found"))
        status, env = alice.call("POST", "/calendars/events",
                                 json={"Id": row["id"], "Subject": "taken", "IncludeCreator": True})
        self.assertEqual((status, env["error"]), (422, "Event not found"))
        alice.ok("DELETE", "/calendars/events/%d" % row["id"])
        self.assertEqual(len(self.event_row("Bob's own")), 1)

        verdict = lambda body: alice.ok("POST", "/calendars/events/validate_participants",  # noqa
                                        json=body)["result"]["verdict"]
        self.assertTrue(verdict([BOB, "Carol <%s>" % CAROL]))
        self.assertFalse(verdict(["Ann <ann@example.org"]))


if __name__ == "__main__":
    unittest.main()
