"""Invitations, notices and answers by mail on the real app with the DAV
engine over the calendar store of its PostgreSQL mail storage: curl stores
events as alice, imaplib reads what reaches the local mailboxes, smtp-sink
takes the copy for the outside attendee (an outgoing rule sends mail for her
through it as a smart host), and swaks sends the attendees' answers to the
calendar sender address. Messages are parsed with Python's email package
and python3-icalendar."""

import email
import email.policy
import html.parser
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "imap"))
sys.path.insert(0, os.path.join(HERE, "..", "smtp"))
import icalendar  # noqa: E402
from davweb_test import curl  # noqa: E402
from orvo_server import DOMAIN, dollar_quoted, eventually, free_port, psql  # noqa: E402
from smtp_app_test import OrvoSmtp, SmtpSink  # noqa: E402

ALICE, BOB, DAVE, MALLORY = ("%s@%s" % (u, DOMAIN) for u in ("alice", "bob", "dave", "mallory"))
CAROL = "carol@remote.test"
SENDER = "calendars@" + DOMAIN
TITLE = "<img src=x onerror=alert(1)>"


class OrvoCalendars(OrvoSmtp):
    """An app node serving IMAP, SMTP and the DAV web server."""

    def configure(self):
        self.dav_port = free_port()
        self.settings["HTTP.PlainPort"] = self.dav_port
        self.settings["HTTP.SslPort"] = free_port()
        super().configure()

    def listen_ports(self):
        return super().listen_ports() + [self.dav_port]


def event(uid, summary, attendees, extra=""):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN", "BEGIN:VEVENT",
             "UID:" + uid, "DTSTAMP:20270101T000000Z", "DTSTART:20270105T100000Z",
             "DTEND:20270105T110000Z", "SUMMARY:" + summary,
             "DESCRIPTION:Agenda\\nRoom 4", "ORGANIZER:mailto:" + ALICE]
    lines += ["ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + a for a in attendees]
    if extra:
        lines.append(extra)
    lines += ["END:VEVENT", "END:VCALENDAR"]
    return "\r\n".join(lines) + "\r\n"


def answer(method, uid, who, partstat):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//mail client//EN", "METHOD:" + method,
             "BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20270102T000000Z",
             "DTSTART:20270105T100000Z", "DTEND:20270105T110000Z", "SUMMARY:Answer",
             "ORGANIZER:mailto:" + ALICE, "ATTENDEE;PARTSTAT=%s:mailto:%s" % (partstat, who),
             "END:VEVENT", "END:VCALENDAR"]
    return "\r\n".join(lines) + "\r\n"


def answer_mail(sender, ics):
    return ("From: %s\r\nTo: %s\r\nSubject: Answer\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nMy answer.\r\n"
            "--b1\r\nContent-Type: application/ics; name=\"invite.ics\"\r\n"
            "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n%s"
            "--b1--\r\n" % (sender, SENDER, ics))


class Elements(html.parser.HTMLParser):
    """The element names and the href values of a page."""

    def __init__(self):
        super().__init__()
        self.tags, self.hrefs = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.hrefs += [v for k, v in attrs if k == "href"]


class CalendarMail(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.sink = SmtpSink()
        cls.sink.start()
        cls.app = OrvoCalendars("calmail", users={u: "secret" for u in (ALICE, BOB, DAVE,
                                                                        MALLORY)})
        try:
            cls.app.__enter__()
        except BaseException:
            cls.sink.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.sink.stop()

    # ---- clients

    def messages(self, address):
        """address's INBOX, parsed."""
        imap = self.app.client(address)
        try:
            imap.select("INBOX", readonly=True)
            _, nums = imap.search(None, "ALL")
            out = []
            for n in nums[0].split():
                _, data = imap.fetch(n, "(BODY.PEEK[])")
                out.append(email.message_from_bytes(data[0][1], policy=email.policy.default))
            return out
        finally:
            imap.logout()

    def calendar_mail(self, address):
        return [m for m in self.messages(address) if m["From"] == SENDER]

    def swaks(self, sender, data, login=True):
        args = ["swaks", "--server", "127.0.0.1", "--port", str(self.app.smtp_port), "--from",
                sender, "--to", SENDER, "--data", "-", "--timeout", "30"]
        if login:
            args += ["--tls", "--auth", "PLAIN", "--auth-user", sender, "--auth-password",
                     "secret"]
        r = subprocess.run(args, input=data.replace("\r\n", "\n"), capture_output=True,
                           text=True, timeout=120)
        self.assertIn("250 Mail queued", r.stdout + r.stderr)

    def dav(self, method, path, body=None, headers=()):
        return curl("http://127.0.0.1:%d%s" % (self.app.dav_port, path), method, ALICE,
                    "secret", headers=headers, body=body)

    def queue_drained(self):
        return psql(self.app.queue_db, "select count(*) from smtp_queue") == "0"

    def wait_drained(self):
        self.assertTrue(eventually(self.queue_drained, 180), self.app.output())

    def stored(self, path):
        """alice's copy: its entity tag and its attendees' answers."""
        status, hdrs, body, _, trace = self.dav("GET", path)
        self.assertEqual(status, 200, trace)
        ev = icalendar.Calendar.from_ical(body).walk("VEVENT")[0]
        attendees = ev.get("ATTENDEE", [])
        if not isinstance(attendees, list):
            attendees = [attendees]
        answers = {str(a).lower().replace("mailto:", ""): str(a.params.get("PARTSTAT", ""))
                   for a in attendees}
        return hdrs["etag"][0], answers

    # ---- the run

    def test_invitations_notices_and_answers(self):
        # Each mailbox is made, with its calendar, at its first login.
        for u in (ALICE, BOB, DAVE, MALLORY):
            self.assertEqual(self.calendar_mail(u), [])
        cal = psql(self.app.mail_db, "select c.id from cals_calendars c join "
                   "cals_calendars_access a on a.cal_id = c.id where a.access_to = %s and "
                   "a.is_owner" % dollar_quoted(ALICE))
        self.assertRegex(cal, r"^\d+$")
        name = psql(self.app.mail_db, "select name from cals_calendars where id = " + cal)
        psql(self.app.mail_db, "update cals_calendars set notify_all_with_access = true where "
             "id = " + cal)
        psql(self.app.mail_db, "insert into cals_calendars_access (cal_id, domain, access_to, "
             "is_owner, permissions, is_group) select cal_id, domain, %s, false, 'read', false "
             "from cals_calendars_access where cal_id = %s and is_owner"
             % (dollar_quoted(DAVE), cal))
        rule = {"Name": "outside", "Disabled": False,
                "Condition": {"Op": "and", "Conditions": [["to", "==", CAROL]]},
                "Action": {"Actions": [["send_via_smart-host", "127.0.0.1:%d" % self.sink.port]]}}
        psql(self.app.mail_db, "insert into outgoing_global_rules (rule, domain) values (%s, %s)"
             % (dollar_quoted(json.dumps(rule)), dollar_quoted(DOMAIN)))

        path = "/caldav/%s/calendars/%s/evt-1.ics" % (ALICE, cal)
        body = event("evt-1", TITLE, [BOB, CAROL])
        status, _, _, _, trace = self.dav("PUT", path, body, ("Content-Type: text/calendar",))
        self.assertEqual(status, 201, trace)

        # bob's invitation.
        self.assertTrue(eventually(lambda: self.calendar_mail(BOB), 180), self.app.output())
        self.wait_drained()
        got = self.calendar_mail(BOB)
        self.assertEqual(len(got), 1)
        msg = got[0]
        self.assertEqual(msg["Subject"], 'Приглашение: "%s"' % TITLE)
        raw = msg.as_bytes().decode("latin-1")
        self.assertRegex(raw, r"\nSubject:\s+=\?utf-8\?[bBqQ]\?")
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        leaves = [(p.get_content_type(), p) for p in msg.walk() if not p.is_multipart()]
        self.assertEqual([t for t, _ in leaves],
                         ["text/plain", "text/html", "text/calendar", "application/ics"])
        plain, page, inline, attached = (p for _, p in leaves)
        self.assertEqual(inline.get_param("method"), "REQUEST")
        self.assertEqual(attached.get_filename(), "invite.ics")
        self.assertEqual(attached.get_content_disposition(), "attachment")
        self.assertIn("\t%s\n" % TITLE, plain.get_content())
        self.assertIn("\tAgenda\nRoom 4\n", plain.get_content())
        # The title reads as text in the page; no element comes from it.
        elements = Elements()
        elements.feed(page.get_content())
        self.assertNotIn("img", elements.tags)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;", page.get_content())
        self.assertIn("Agenda<br>Room 4", page.get_content())
        self.assertEqual(sorted(set(elements.hrefs)),
                         sorted(["mailto:" + a for a in (ALICE, BOB, CAROL)]))
        for part in (inline, attached):
            sent = icalendar.Calendar.from_ical(part.get_payload(decode=True))
            self.assertEqual(str(sent["METHOD"]), "REQUEST")
            ev = sent.walk("VEVENT")[0]
            self.assertEqual(str(ev["SUMMARY"]), TITLE)
            self.assertEqual(str(ev["UID"]), "evt-1")
            self.assertEqual(sorted(str(a).lower() for a in ev["ATTENDEE"]),
                             ["mailto:" + BOB, "mailto:" + CAROL])

        # carol's copy went through the sink.
        outside = self.sink.messages()
        self.assertEqual(len(outside), 1, outside)
        self.assertIn(CAROL, outside[0])
        copy = email.message_from_string(outside[0], policy=email.policy.default)
        self.assertEqual(copy["Subject"], 'Приглашение: "%s"' % TITLE)

        # dave, who reaches the calendar, is told; the organizer and the
        # attendees are not.
        notices = self.calendar_mail(DAVE)
        self.assertEqual([m["Subject"] for m in notices],
                         ['Создано новое событие в календаре "%s"' % name])
        self.assertEqual([p.get_content_type() for p in notices[0].walk()
                          if not p.is_multipart()], ["text/plain", "text/html"])
        self.assertEqual(self.calendar_mail(ALICE), [])

        # The same object stored again: a notice of the change, no
        # invitation again.
        status, _, _, _, trace = self.dav("PUT", path, body, ("Content-Type: text/calendar",))
        self.assertEqual(status, 201, trace)
        self.assertTrue(eventually(lambda: len(self.calendar_mail(DAVE)) == 2, 180))
        self.wait_drained()
        self.assertEqual(len(self.calendar_mail(BOB)), 1)
        self.assertEqual(len(self.sink.messages()), 1)

        # Answers by mail: bob over the submission road, carol from outside.
        tag, answers = self.stored(path)
        self.assertEqual(answers, {BOB: "NEEDS-ACTION", CAROL: "NEEDS-ACTION"})
        self.swaks(BOB, answer_mail(BOB, answer("REPLY", "evt-1", BOB, "ACCEPTED")))
        self.assertTrue(eventually(lambda: self.stored(path)[1][BOB] == "ACCEPTED", 180),
                        self.app.output())
        self.swaks(CAROL, answer_mail(CAROL, answer("REPLY", "evt-1", CAROL, "DECLINED")),
                   login=False)
        self.assertTrue(eventually(lambda: self.stored(path)[1][CAROL] == "DECLINED", 180),
                        self.app.output())
        self.wait_drained()

        # Mail that is no answer of an attendee changes nothing and makes no
        # event.
        tag, answers = self.stored(path)
        objects = psql(self.app.mail_db, "select count(*) from cals_objects")
        delivered = self.app.output().count("receive calendar event reply OK")
        for sender, ics in [
                (MALLORY, answer("REPLY", "evt-1", MALLORY, "ACCEPTED")),
                (MALLORY, answer("REPLY", "evt-1", BOB, "DECLINED")),
                (BOB, answer("REQUEST", "evt-2", BOB, "ACCEPTED")),
                (BOB, answer("REPLY", "evt-3", BOB, "ACCEPTED"))]:
            self.swaks(sender, answer_mail(sender, ics))
        self.assertTrue(eventually(
            lambda: self.app.output().count("receive calendar event reply OK") == delivered + 4,
            180), self.app.output())
        self.wait_drained()
        self.assertEqual(self.stored(path), (tag, answers))
        self.assertEqual(psql(self.app.mail_db, "select count(*) from cals_objects"), objects)
        # Nobody heard of any of it.
        self.assertEqual(len(self.calendar_mail(BOB)), 1)
        self.assertEqual(len(self.calendar_mail(DAVE)), 2)


if __name__ == "__main__":
    unittest.main()
