"""Approvals of planned events on the real app. The creator saves each
event through the planner's events API over HTTP (curl, the user's own
login); a save with an approval period opens a new cycle. smtp-sink takes
the mails to the outside participants (an outgoing rule sends their mail through it as a
smart host), headless chromium (selenium) opens the link from the mail on
the DAV server's TLS port and answers, imaplib reads what the creator is
told, curl asks the public routes and the planner's free-time search. A
second node on the same settings and storage database runs the same
minute's check: each ended cycle still reaches its creator once."""

import datetime
import email
import email.policy
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import urllib.parse
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "imap"))
sys.path.insert(0, os.path.join(HERE, "..", "smtp"))
sys.path.insert(0, os.path.join(HERE, "..", "davweb"))
from davweb_test import curl  # noqa: E402
from orvo_server import DOMAIN, dollar_quoted, eventually, free_port, host_node, psql  # noqa: E402
from smtp_app_test import OrvoSmtp, SmtpSink  # noqa: E402

warnings.simplefilter("ignore", ResourceWarning)

ALICE, BOB = ("%s@%s" % (u, DOMAIN) for u in ("alice", "bob"))
CAROL, DAN = "carol@remote.test", "dan@remote.test"
SENDER = "calendars@" + DOMAIN
TITLE = "<img src=x onerror=alert(1)> Планёрка & \"план\""
AGENDA = "<p>Бюджет</p><script>steal()</script>"
SHOTS = os.environ.get("ORVO_SHOTS_DIR", "")
MSK = datetime.timezone(datetime.timedelta(hours=3))
ALL_ANSWERED = "Получено свободное время от всех участников события '%s'"
TIME_UP = "Истекло время согласования события '%s'"


class PlannerNode(OrvoSmtp):
    """An app node serving IMAP, SMTP, the DAV web server (plain and TLS) and
    the web API."""

    def configure(self):
        self.dav_port = free_port()
        self.dav_ssl_port = free_port()
        self.settings["HTTP.PlainPort"] = self.dav_port
        self.settings["HTTP.SslPort"] = self.dav_ssl_port
        super().configure()

    def web_port(self, node=None, key="httpPort"):
        """A port of the web interface from the node's INI file: httpPort,
        or httpsPort, which links name while the TLS files exist."""
        with open(os.path.join((node or self.node).home, "orvo.conf")) as f:
            return int(re.search(r"%s = (\d+)" % key, f.read()).group(1))

    def listen_ports(self):
        return super().listen_ports() + [self.dav_port, self.dav_ssl_port, self.web_port()]


def login(node, user):
    st, _, data, _, trace = curl(
        "http://127.0.0.1:%d/backend/auth/ui/login" % node.web_port(), "POST",
        headers=("Content-Type: application/json",),
        body=json.dumps({"username": user, "password": node.users[user],
                         "fingerprint": "fp-" + user}))
    if st != 200:
        raise AssertionError("login of %s: %d %s\n%s" % (user, st, data, trace))
    return json.loads(data)["result"]["accessToken"]


def next_monday():
    today = datetime.datetime.now(MSK).date()
    return today + datetime.timedelta(days=7 - today.weekday())


class Approvals(unittest.TestCase):
    maxDiff = None
    users = (ALICE, BOB)

    @classmethod
    def setUpClass(cls):
        cls.sink = SmtpSink()
        cls.sink.start()
        cls.app = PlannerNode("approvals" + cls.__name__.lower(),
                              users={u: "secret" for u in cls.users})
        try:
            cls.app.__enter__()
            # Each mailbox, with its calendar, is made at its first login; the
            # storage's tables exist by then.
            for u in cls.users:
                cls.app.client(u).logout()
            cls.token = login(cls.app, ALICE)
            for who in (CAROL, DAN):
                rule = {"Name": "outside " + who, "Disabled": False,
                        "Condition": {"Op": "and", "Conditions": [["to", "==", who]]},
                        "Action": {"Actions": [["send_via_smart-host",
                                                "127.0.0.1:%d" % cls.sink.port]]}}
                psql(cls.app.mail_db, "insert into outgoing_global_rules (rule, domain) values "
                     "(%s, %s)" % (dollar_quoted(json.dumps(rule)), dollar_quoted(DOMAIN)))
        except BaseException:
            cls.app.__exit__(None, None, None)
            cls.sink.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.sink.stop()

    # ---- the store

    def events_api(self, method, path, body=None):
        """A call of the creator's events API: the envelope's result."""
        headers = ("Authorization: Bearer " + self.token,)
        if body is not None:
            headers += ("Content-Type: application/json",)
            body = json.dumps(body)
        st, _, data, _, trace = curl("http://127.0.0.1:%d/backend/user/calendars/events%s"
                                     % (self.app.web_port(), path), method, headers=headers,
                                     body=body)
        env = json.loads(data) if data else None
        if st != 200 or not env or env["error"]:
            raise AssertionError("%s %s: %d %s\n%s" % (method, path, st, data, trace))
        return env["result"]

    def save_event(self, subject, mandatory, optional=(), start_day=None, depth="week",
                   message=AGENDA, duration=60):
        """Saves a new event as the planner does when it asks for the
        participants' free time, which opens its first cycle: its id."""
        day = start_day or next_monday()
        self.events_api("POST", "", {
            "Subject": subject, "Message": message, "MandatoryParticipants": list(mandatory),
            "OptionalParticipants": list(optional), "DurationMins": duration,
            "IncludeCreator": True, "ApprovalDurationMins": 60,
            "ApprovalStartTime": datetime.datetime.combine(day, datetime.time(0), MSK).isoformat(),
            "ApprovalSearchDepth": depth})
        return int(psql(self.app.mail_db, "select max(id) from events_events where creator = %s "
                        "and subject = %s" % (dollar_quoted(ALICE), dollar_quoted(subject))))

    def rows(self, event_id):
        """The event's approval rows: address -> (timezone, slots)."""
        out = psql(self.app.mail_db, "select coalesce(json_object_agg(email, json_build_array("
                   "timezone, ft_data)), '{}') from events_external_approval_data where "
                   "event_id = %d" % event_id)
        return {k: (v[0], v[1]) for k, v in json.loads(out).items()}

    def open_cycle(self, event_id):
        return psql(self.app.mail_db, "select approval_created_at is not null from events_events "
                    "where id = %d" % event_id) == "t"

    # ---- mail

    def outside_mail(self, address):
        """The approval mails that reached address through the sink, parsed."""
        out = []
        for raw in self.sink.messages():
            msg = email.message_from_string(raw, policy=email.policy.default)
            if address in msg.get_all("To", []) or address in str(msg["To"]):
                out.append(msg)
        return out

    def creator_mail(self, subject=None):
        imap = self.app.client(ALICE)
        try:
            imap.select("INBOX", readonly=True)
            _, nums = imap.search(None, "ALL")
            out = []
            for n in nums[0].split():
                _, data = imap.fetch(n, "(BODY.PEEK[])")
                msg = email.message_from_bytes(data[0][1], policy=email.policy.default)
                if msg["From"] == SENDER and (subject is None or msg["Subject"] == subject):
                    out.append(msg)
            return out
        finally:
            imap.logout()

    @staticmethod
    def parts(msg):
        return {p.get_content_type(): p.get_content() for p in msg.walk() if not p.is_multipart()}

    def link_of(self, msg):
        plain = self.parts(msg)["text/plain"]
        link = plain.rstrip().splitlines()[-1]
        self.assertRegex(link, r"^https://[^/]+:%d/sh/ev/ap/[A-Za-z0-9_=-]+$"
                         % self.app.dav_ssl_port)
        return link

    # ---- the public routes

    def public(self, token, method="GET", body=None, ctype="application/json"):
        headers = ("Content-Type: " + ctype,) if body is not None else ()
        st, _, data, _, trace = curl("http://127.0.0.1:%d/backend/shared/events/approval/%s"
                                     % (self.app.dav_port, token), method, headers=headers,
                                     body=body)
        return st, json.loads(data) if data else None

    # ---- the browser

    def browser(self, width):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        server = urllib.parse.urlsplit(self.server_base()).hostname
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--user-data-dir=" + profile, "--window-size=%d,900" % width, "--lang=ru-RU",
                    # The link names the server; here it is on loopback, with
                    # the test's own certificate.
                    "--host-resolver-rules=MAP %s 127.0.0.1" % server,
                    "--ignore-certificate-errors"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        env = dict(os.environ, TZ="Europe/Moscow")
        d = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=opts)
        self.addCleanup(d.quit)
        d.set_window_size(width, 900)
        return d

    def server_base(self):
        return "https://%s:%d" % (self.app.document()["Srv"]["ServerName"], self.app.dav_ssl_port)

    def open_page(self, d, link):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as EC
        from selenium.webdriver.support.ui import WebDriverWait
        d.get(link)
        WebDriverWait(d, 60).until(EC.presence_of_element_located(
            (By.CSS_SELECTOR, "#approval, #ap-error")))

    def wait_for(self, d, css):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as EC
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(d, 60).until(EC.presence_of_element_located((By.CSS_SELECTOR, css)))

    def shot(self, d, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        width = d.get_window_size()["width"]
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(width, max(900, min(height + 120, 4000)))
        d.save_screenshot(os.path.join(SHOTS, "%s-%d.png" % (name, width)))

    def fits(self, d):
        wide, inner = d.execute_script("return [document.documentElement.scrollWidth, "
                                       "document.documentElement.clientWidth]")
        self.assertLessEqual(wide, inner)
        self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])


class RoundTrip(Approvals):
    def test_mail_page_answer_creator_and_search(self):
        from selenium.webdriver.common.by import By
        monday = next_monday()
        ev = self.save_event(TITLE, [BOB, CAROL], optional=[DAN], start_day=monday)
        # One row, for the outside mandatory participant only.
        self.assertEqual(self.rows(ev), {CAROL: ("", [])})
        self.assertTrue(eventually(lambda: self.outside_mail(CAROL), 180), self.app.output())
        mails = self.outside_mail(CAROL)
        self.assertEqual(len(mails), 1)
        msg = mails[0]
        self.assertEqual(msg["Subject"], "Согласование времени мероприятия '%s'" % TITLE)
        self.assertEqual(msg["From"], SENDER)
        self.assertEqual(self.outside_mail(DAN), [])
        parts = self.parts(msg)
        self.assertEqual(sorted(parts), ["text/html", "text/plain"])
        page = parts["text/html"]
        # The subject and the agenda are text of the page, not its markup.
        self.assertNotIn("<img", page)
        self.assertNotIn("<script", page)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt; Планёрка &amp; &#34;план&#34;", page)
        self.assertIn('<a href="mailto:%s">%s</a>' % (CAROL, CAROL), page)
        link = self.link_of(msg)
        self.assertIn('<a href="%s">ссылке</a>' % link, page)
        token = link.rsplit("/", 1)[1]

        # The public reading: the event without its scripts' contexts, and
        # the participant's row.
        st, env = self.public(token)
        self.assertEqual(st, 200, env)
        self.assertEqual(env["result"]["event"]["Subject"], TITLE)
        self.assertNotIn("ResourcesScriptsContexts", env["result"]["event"])
        self.assertEqual(env["result"]["ft_data"]["Email"], CAROL)

        d = self.browser(1280)
        self.open_page(d, link)
        self.assertTrue(d.current_url.endswith("/sh/ev/ap/" + token), d.current_url)
        self.assertEqual(d.find_element(By.ID, "ap-subject").text, TITLE)
        self.assertEqual(d.find_element(By.ID, "ap-organizer").text, ALICE)
        self.assertEqual(d.find_element(By.ID, "ap-duration").text, "1 ч")
        self.assertEqual(d.find_element(By.ID, "ap-agenda").text, "Бюджет")
        self.assertEqual(d.find_elements(By.ID, "ap-earlier"), [])
        days = [e.get_attribute("data-date") for e in d.find_elements(By.CSS_SELECTOR, "li.ap-day")]
        self.assertEqual(days, [(monday + datetime.timedelta(days=n)).isoformat()
                                for n in range(7)])
        self.fits(d)
        self.shot(d, "approval")
        slots = ["%s|10:00 - 11:00" % monday.isoformat(), "%s|11:00 - 12:00" % monday.isoformat()]
        for s in slots:
            box = d.find_element(By.CSS_SELECTOR, 'input.ap-slot[value="%s"]' % s)
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
            box.click()
        d.find_element(By.ID, "ap-submit").click()
        self.wait_for(d, "#ap-done")
        self.shot(d, "approval-done")
        self.assertEqual(self.rows(ev), {CAROL: ("+03", slots)})

        # Everyone answered: the next run of the check tells the creator.
        subject = ALL_ANSWERED % TITLE
        self.assertTrue(eventually(lambda: self.creator_mail(subject), 180), self.app.output())
        got = self.creator_mail(subject)
        self.assertEqual(len(got), 1)
        planner = "https://%s:%d/user/calendars/events_planner/%d/edit?approvalDone=true" % (
            self.app.document()["Srv"]["ServerName"], self.app.web_port(key="httpsPort"), ev)
        self.assertEqual(got[0].get_content(), "Выбрать окончательное время для события:\n\n"
                         + planner)
        self.assertFalse(self.open_cycle(ev))

        # The planner's search now offers the participant's hours: 10:00 to
        # 12:00 for an hour's event, starting 10:00 to 11:00.
        token_ui = login(self.app, ALICE)
        st, _, data, _, trace = curl(
            "http://127.0.0.1:%d/backend/user/calendars/events/find_time" % self.app.web_port(),
            "POST", headers=("Content-Type: application/json", "Authorization: Bearer " + token_ui),
            body=json.dumps({"EventId": ev, "Depth": "day", "DurationMins": 60,
                             "Start": datetime.datetime.combine(monday, datetime.time(9),
                                                                MSK).isoformat(),
                             "Participants": [CAROL], "TzOffsetMins": -180}))
        self.assertEqual(st, 200, trace)
        found = json.loads(data)["result"]
        self.assertEqual(found["external_users_without_free_time"], [])
        self.assertEqual([(w["Start"], w["End"]) for w in found["intersection"][monday.isoformat()]],
                         [("10:00", "11:00")])

        # The earlier answer is shown when the link is opened again.
        d2 = self.browser(390)
        self.open_page(d2, link)
        self.wait_for(d2, "#ap-earlier")
        checked = [e.get_attribute("value")
                   for e in d2.find_elements(By.CSS_SELECTOR, "input.ap-slot:checked")]
        self.assertEqual(checked, slots)
        self.fits(d2)
        self.shot(d2, "approval-earlier")

        # A second cycle with two outside participants, asked for by saving
        # the event again as the planner read it: the old link names no page
        # any more; Carol declines on her phone, Dan never answers, and the
        # time runs out.
        stored = self.events_api("GET", "/%d" % ev)
        stored["MandatoryParticipants"] = [CAROL, DAN]
        stored["OptionalParticipants"] = []
        self.assertIsNone(self.events_api("POST", "", stored))
        self.assertTrue(eventually(lambda: len(self.outside_mail(CAROL)) == 2
                                   and self.outside_mail(DAN), 180), self.app.output())
        self.assertEqual(self.public(token), (422, {"error": "Страница не найдена", "result": []}))
        fresh = self.link_of(self.outside_mail(CAROL)[-1])
        self.assertNotEqual(fresh, link)
        d3 = self.browser(390)
        self.open_page(d3, link)
        self.assertEqual(d3.find_element(By.CSS_SELECTOR, "#ap-error h1").text,
                         "Страница не найдена")
        self.shot(d3, "approval-not-found")
        # The refused read is the browser's one logged failure here.
        self.assertEqual([e["message"].rsplit(" ", 3)[-3] for e in d3.get_log("browser")
                          if e["level"] == "SEVERE"], ["422"])
        self.open_page(d3, fresh)
        self.assertEqual(d3.find_elements(By.ID, "ap-earlier"), [])
        self.fits(d3)
        self.shot(d3, "approval-second")
        d3.find_element(By.ID, "ap-decline").click()
        self.wait_for(d3, "#ap-done")
        self.assertEqual(self.rows(ev), {CAROL: ("+03", []), DAN: ("", [])})
        self.assertTrue(self.open_cycle(ev))
        psql(self.app.mail_db, "update events_events set approval_created_at = now() - "
             "interval '2 hours' where id = %d" % ev)
        subject = TIME_UP % TITLE
        self.assertTrue(eventually(lambda: self.creator_mail(subject), 180), self.app.output())
        got = self.creator_mail(subject)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0].get_content(),
                         "Участники, указавшие свободное время:\n%s\n\nУчастники, не указавшие "
                         "свободное время:\n%s\n\nВыбрать окончательное время для события или "
                         "отправить на согласование заново:\n\n%s" % (CAROL, DAN, planner))
        self.assertEqual(len(self.creator_mail(ALL_ANSWERED % TITLE)), 1)

    def test_public_routes(self):
        ev = self.save_event("Routes", [CAROL])
        token = psql(self.app.mail_db, "select token from events_external_approval_data where "
                     "event_id = %d" % ev)
        cases = [
            # (body, content type, status, stored timezone, stored slots)
            (json.dumps({"intervals": ["2027-01-04|10:00 - 11:00"], "timezone": "-570"}),
             "application/json", 200, "+09", ["2027-01-04|10:00 - 11:00"]),
            (json.dumps({"timezone": "300"}), "application/json", 200, "-05", []),
            (json.dumps({"intervals": [], "timezone": "east"}), "application/json", 200, "+00",
             []),
            ("{not json", "application/json", 400, None, None),
        ]
        for body, ctype, status, tz, slots in cases:
            with self.subTest(body):
                st, env = self.public(token, "POST", body, ctype)
                self.assertEqual(st, status, env)
                if status == 200:
                    self.assertEqual(env, {"error": "", "result": None})
                    self.assertEqual(self.rows(ev), {CAROL: (tz, slots)})
                else:
                    self.assertNotEqual(env["error"], "")
        # A token without a row changes nothing and is still answered.
        st, env = self.public("bm9wZTtleGFtcGxlLm9yZztubw==", "POST",
                              json.dumps({"intervals": ["x"], "timezone": "0"}))
        self.assertEqual((st, env), (200, {"error": "", "result": None}))
        self.assertEqual(self.public("bm9wZTtleGFtcGxlLm9yZztubw=="),
                         (422, {"error": "Страница не найдена", "result": []}))
        # A token that names no domain of this server.
        st, env = self.public("nonsense")
        self.assertEqual((st, env["result"]), (422, []))
        # A row whose event is gone.
        gone = self.save_event("Gone", [CAROL])
        row = psql(self.app.mail_db, "select token from events_external_approval_data where "
                   "event_id = %d" % gone)
        # Rows go with their event; without the key a row can outlive it.
        psql(self.app.mail_db, "do $$ declare k text; begin select conname into k from "
             "pg_constraint where conrelid = 'events_external_approval_data'::regclass and "
             "contype = 'f'; execute format('alter table events_external_approval_data drop "
             "constraint %I', k); end $$")
        psql(self.app.mail_db, "delete from events_events where id = %d" % gone)
        self.assertEqual(self.public(row), (422, {"error": "Ивент не найден", "result": []}))


class TwoNodes(Approvals):
    """The first node and a second one on the same databases, each with its
    own INI file: the web port in the planner link tells which node sent a
    creator's mail."""

    def test_each_cycle_is_mailed_once(self):
        first_port = self.app.web_port(key="httpsPort")
        second = host_node(self.app.name + "-second", self.app.db)
        self.addCleanup(second.stop)
        second.start()
        # It takes the ports the first node holds too: it serves without
        # them, and its minute's check runs all the same.
        self.assertTrue(eventually(lambda: "Address already in use" in second.output()
                                   or second.proc.poll() is not None, 120), second.output())
        self.assertIsNone(second.proc.poll(), second.output())
        second_port = self.app.web_port(second, "httpsPort")
        self.assertNotEqual(first_port, second_port)

        def sender_of(subject):
            mails = self.creator_mail(subject)
            if not mails:
                return None
            return int(re.search(r":(\d+)/user/calendars/events_planner/", mails[0].get_content())
                       .group(1))

        # Each cycle is answered just after the previous one was closed, so
        # that the next run is more likely the other node's.
        reporters, subjects, expected = [], [], {}
        for n in range(12):
            subject = "Cycle %d" % n
            ev = self.save_event(subject, [CAROL])
            st, env = self.public(psql(self.app.mail_db, "select token from "
                                       "events_external_approval_data where event_id = %d" % ev),
                                  "POST", json.dumps({"intervals": ["2027-01-04|10:00 - 11:00"],
                                                      "timezone": "-180"}))
            self.assertEqual(st, 200, env)
            self.assertTrue(eventually(lambda: not self.open_cycle(ev), 180),
                            self.app.output() + second.output())
            full = ALL_ANSWERED % subject
            self.assertTrue(eventually(lambda: sender_of(full) is not None, 180))
            reporters.append(sender_of(full))
            subjects.append(full)
            # Every cycle but the last is followed by a run of the other node
            # once the last two reporters differ: a second mail would have
            # come from that run.
            if len(set(reporters)) == 2 and reporters[-1] != reporters[-2]:
                break
        self.assertEqual(set(reporters), {first_port, second_port}, reporters)
        self.assertTrue(eventually(lambda: psql(self.app.queue_db, "select count(*) from "
                                                "smtp_queue") == "0", 180))
        for subject in subjects:
            self.assertEqual(len(self.creator_mail(subject)), 1, subject)


if __name__ == "__main__":
    unittest.main()
