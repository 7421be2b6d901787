"""The public free-time page on the real app: its settings through the
user's web API (curl), the page's data on the DAV web server by token, and
the page itself in Debian's headless chromium (selenium), which follows the
DAV server's redirect into the frontend. Calendars and events are rows of
the domain's storage database, written with psql."""

import datetime
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from davweb_test import OTHER, PASSWORD, USER, OrvoDav, curl  # noqa: E402
from orvo_server import DOMAIN, listens, psql  # noqa: E402

warnings.simplefilter("ignore", ResourceWarning)

NOT_FOUND = "Страница не найдена"
SHOTS = os.environ.get("ORVO_SHOTS_DIR", "")
MSK = datetime.timezone(datetime.timedelta(hours=3))


class FreeTimeApp(OrvoDav):
    """The DAV node whose web API port (from its INI file) is also waited for."""

    def web_port(self):
        with open(os.path.join(self.node.home, "orvo.conf")) as f:
            return int(re.search(r"httpPort = (\d+)", f.read()).group(1))

    def listen_ports(self):
        return super().listen_ports() + [self.web_port()]

    @property
    def web(self):
        return "http://127.0.0.1:%d" % self.web_port()


class Api:
    """A user logged in to the web API, calling it with curl."""

    def __init__(self, node, user):
        self.base = node.web
        st, _, data, _, trace = curl(
            self.base + "/backend/auth/ui/login", "POST",
            headers=("Content-Type: application/json",),
            body=json.dumps({"username": user, "password": node.users[user],
                             "fingerprint": "fp-" + user}))
        if st != 200:
            raise AssertionError("login of %s: %d %s\n%s" % (user, st, data, trace))
        self.token = json.loads(data)["result"]["accessToken"]

    def call(self, method, path, body=None):
        headers = ["Authorization: Bearer " + self.token]
        if body is not None:
            headers.append("Content-Type: application/json")
            body = json.dumps(body)
        st, _, data, _, trace = curl(self.base + "/backend/user" + path, method, headers=headers,
                                     body=body)
        return st, json.loads(data) if data else None


def public(node, token, timezone=-180):
    st, hdrs, data, _, trace = curl(
        node.url + "/backend/shared/free_time/%s?timezone=%d" % (token, timezone))
    return st, json.loads(data) if data else None


def next_monday():
    """Monday of next week at +03, as a date."""
    today = datetime.datetime.now(MSK).date()
    return today + datetime.timedelta(days=7 - today.weekday())


def add_event(node, owner, start, end, uid):
    """An event of the owner's free-busy calendar "work" (made on first use)."""
    psql(node.mail_db,
         "with c as (select c.id from cals_calendars c join cals_calendars_access a on "
         "a.cal_id = c.id and a.is_owner where a.access_to = '%(o)s' and c.name = 'work'), "
         "n as (insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
         "allow_freebusy) select 'work', 0, 0, true where not exists (select 1 from c) "
         "returning id), "
         "acc as (insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
         "permissions) select id, '%(d)s', '%(o)s', true, 'all' from n), "
         "cal as (select id from c union all select id from n), "
         "obj as (insert into cals_objects(uid, updated_at, start, \"end\", cal_id) "
         "select '%(u)s', now(), '%(s)s', '%(e)s', id from cal returning id) "
         "insert into cals_objects_data(object_id, data) select id, '{}' from obj"
         % {"o": owner, "d": DOMAIN, "u": uid, "s": start.isoformat(), "e": end.isoformat()})


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = FreeTimeApp("davfreetime", users={USER: PASSWORD, OTHER: "other"})
        cls.node.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def rows(self):
        return psql(self.node.mail_db, "select coalesce(string_agg(concat_ws('|', domain, email, "
                    "token, timezone, work_days, work_time, time_between_events_mins, "
                    "two_month_restriction), ';' order by email), '') from share_free_time_data")

    def test_defaults_changes_refresh_and_a_token_taken(self):
        # The table is made when the storage is first used.
        psql(self.node.mail_db, "do $$ begin if to_regclass('share_free_time_data') is not null "
             "then delete from share_free_time_data; end if; end $$")
        me, other = Api(self.node, USER), Api(self.node, OTHER)
        st, env = me.call("GET", "/share_free_time?timezone=-180")
        self.assertEqual(st, 200, env)
        got = env["result"]
        server = self.node.document()["Srv"]["ServerName"]
        token = got.pop("Token")
        self.assertEqual(got, {"Domain": DOMAIN, "Email": USER, "Timezone": "+03",
                               "WorkDays": ["1", "2", "3", "4", "5"],
                               "WorkTime": ["10:00", "19:00"], "TimeBetweenEventsMins": 0,
                               "TwoMonthRestriction": True,
                               "Hostname": "http://%s:%d" % (server, self.node.dav_port)})
        # A second read returns what is stored, whatever the browser's zone.
        st, env = me.call("GET", "/share_free_time?timezone=300")
        self.assertEqual((env["result"]["Timezone"], env["result"]["Token"]), ("+03", token))

        # The session decides whose settings change, not the body.
        st, env = me.call("POST", "/share_free_time", {
            "Domain": "other.example", "Email": OTHER, "Token": token, "Timezone": "+05",
            "WorkDays": ["1", "3"], "WorkTime": ["09:00", "18:00"], "TimeBetweenEventsMins": 10,
            "TwoMonthRestriction": False})
        self.assertEqual((st, env), (200, {"error": "", "result": None}))
        self.assertEqual(self.rows(), "%s|%s|%s|+05|[\"1\", \"3\"]|[\"09:00\", \"18:00\"]|10|f"
                         % (DOMAIN, USER, token))
        st, env = public(self.node, token)
        self.assertEqual(st, 200, env)
        self.assertFalse(env["result"]["TwoMonthRestriction"])

        # A new token: the old link is gone, the new one opens the page.
        st, env = me.call("POST", "/share_free_time/refresh")
        self.assertEqual(st, 200, env)
        fresh = env["result"]["Token"]
        self.assertNotEqual(fresh, token)
        self.assertEqual(env["result"]["WorkTime"], ["09:00", "18:00"])
        self.assertEqual(public(self.node, token), (422, {"error": NOT_FOUND, "result": []}))
        st, env = public(self.node, fresh)
        self.assertEqual(st, 200, env)

        # Another user's token is refused and changes nothing.
        st, env = other.call("GET", "/share_free_time?timezone=0")
        theirs = env["result"]["Token"]
        self.assertEqual(env["result"]["Timezone"], "+00")
        before = self.rows()
        st, env = me.call("POST", "/share_free_time", {
            "Token": theirs, "Timezone": "+01", "WorkDays": ["1"], "WorkTime": ["08:00", "09:00"]})
        self.assertEqual(st, 422)
        self.assertEqual(env["result"], [])
        self.assertIn("duplicate", env["error"])
        self.assertEqual(self.rows(), before)

    def test_zones_of_the_first_read(self):
        for minutes, zone in ((-330, "+05"), (300, "-05"), (None, "+00")):
            with self.subTest(minutes):
                psql(self.node.mail_db, "delete from share_free_time_data where email = '%s'"
                     % OTHER)
                query = "" if minutes is None else "?timezone=%d" % minutes
                st, env = Api(self.node, OTHER).call("GET", "/share_free_time" + query)
                self.assertEqual((st, env["result"]["Timezone"]), (200, zone))

    def test_refusals(self):
        st, _, data, _, _ = curl(self.node.web + "/backend/user/share_free_time")
        self.assertEqual(st, 401)
        # A token of the domain that names no page, and one that names no
        # domain (whose storage cannot be found).
        self.assertEqual(public(self.node, "YWJjO2V4YW1wbGUub3JnO2Rl"),
                         (422, {"error": NOT_FOUND, "result": []}))
        st, env = public(self.node, "nonsense")
        self.assertEqual((st, env["result"]), (422, []))
        self.assertNotIn(env["error"], ("", NOT_FOUND))

    def test_the_page_data_of_an_owner_with_an_event(self):
        api = Api(self.node, USER)
        st, env = api.call("GET", "/share_free_time?timezone=-180")
        token = env["result"]["Token"]
        api.call("POST", "/share_free_time", dict(env["result"], TimeBetweenEventsMins=0,
                                                   WorkDays=["1", "2", "3", "4", "5"],
                                                   WorkTime=["10:00", "19:00"], Timezone="+03",
                                                   TwoMonthRestriction=True))
        mon = next_monday()
        noon = datetime.datetime.combine(mon, datetime.time(12), MSK)
        add_event(self.node, USER, noon, noon + datetime.timedelta(hours=1), "data-lunch")
        st, env = public(self.node, token, -180)
        self.assertEqual(st, 200, env)
        days = env["result"]["DayToData"]
        self.assertEqual([(w["Start"], w["End"]) for w in days[mon.isoformat()]],
                         [("10:00", "12:00"), ("13:00", "19:00")])
        self.assertNotIn((mon + datetime.timedelta(days=5)).isoformat(), days)
        # A viewer at +05 sees the same windows two hours later.
        st, env = public(self.node, token, -300)
        self.assertEqual([(w["Start"], w["End"]) for w in env["result"]["DayToData"][mon.isoformat()]],
                         [("12:00", "14:00"), ("15:00", "21:00")])


def browser(profile, width):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--user-data-dir=" + profile, "--window-size=%d,900" % width, "--lang=ru-RU"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser's zone is Moscow's (+03, no summer time), the owner's too.
    env = dict(os.environ, TZ="Europe/Moscow")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=opts)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = FreeTimeApp("davftbrowser", users={USER: PASSWORD})
        cls.node.__enter__()
        cls.profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        try:
            api = Api(cls.node, USER)
            st, env = api.call("GET", "/share_free_time?timezone=-180")
            cls.token = env["result"]["Token"]
            mon = next_monday()
            cls.monday = mon
            at = lambda d, h: datetime.datetime.combine(d, datetime.time(h), MSK)  # noqa: E731
            add_event(cls.node, USER, at(mon, 12), at(mon, 13), "lunch")
            add_event(cls.node, USER, at(mon + datetime.timedelta(days=2), 9),
                      at(mon + datetime.timedelta(days=2), 11), "standup")
            add_event(cls.node, USER, at(mon + datetime.timedelta(days=3), 15),
                      at(mon + datetime.timedelta(days=3), 23), "review")
        except BaseException:
            cls.node.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.node.__exit__(None, None, None)

    def open(self, width, path):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as EC
        from selenium.webdriver.support.ui import WebDriverWait
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.profile)
        d = browser(profile, width)
        self.addCleanup(d.quit)
        d.set_window_size(width, 900)
        d.get(self.node.url + path)
        WebDriverWait(d, 60).until(EC.presence_of_element_located(
            (By.CSS_SELECTOR, "#free-time, #ft-error")))
        return d

    def shot(self, d, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        width = d.get_window_size()["width"]
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(width, max(900, min(height + 120, 4000)))
        d.save_screenshot(os.path.join(SHOTS, "%s-%d.png" % (name, width)))

    def windows(self, d, date):
        from selenium.webdriver.common.by import By
        cards = d.find_elements(By.CSS_SELECTOR, 'li.ft-day[data-date="%s"]' % date)
        if not cards:
            return None
        return [w.text for w in cards[0].find_elements(By.CSS_SELECTOR, "li.ft-window")]

    def test_the_page_shows_the_work_days_and_their_windows(self):
        from selenium.webdriver.common.by import By
        mon = self.monday
        day = lambda n: (mon + datetime.timedelta(days=n)).isoformat()  # noqa: E731
        for width in (1280, 390):
            with self.subTest(width):
                d = self.open(width, "/sh/ft/" + self.token)
                # The redirect to the frontend is undone in the address bar.
                self.assertTrue(d.current_url.endswith("/sh/ft/" + self.token), d.current_url)
                self.assertEqual(self.windows(d, day(0)), ["10:00 – 12:00", "13:00 – 19:00"])
                self.assertEqual(self.windows(d, day(1)), ["10:00 – 19:00"])
                self.assertEqual(self.windows(d, day(2)), ["11:00 – 19:00"])
                self.assertEqual(self.windows(d, day(3)), ["10:00 – 15:00"])
                self.assertIsNone(self.windows(d, day(5)))
                self.assertIsNone(self.windows(d, day(6)))
                self.assertIn("два месяца", d.find_element(By.ID, "ft-span").text)
                # Two months of work days, nothing later.
                dates = [e.get_attribute("data-date")
                         for e in d.find_elements(By.CSS_SELECTOR, "li.ft-day")]
                self.assertEqual(dates, sorted(dates))
                today = datetime.datetime.now(MSK).date()
                self.assertLessEqual(dates[-1], (today + datetime.timedelta(days=62)).isoformat())
                self.assertGreaterEqual(dates[-1], (today + datetime.timedelta(days=56)).isoformat())
                wide, inner = d.execute_script("return [document.documentElement.scrollWidth, "
                                               "document.documentElement.clientWidth]")
                self.assertLessEqual(wide, inner)
                self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])
                self.shot(d, "free-time")

    def test_an_unknown_token_is_no_page(self):
        from selenium.webdriver.common.by import By
        for width in (1280, 390):
            with self.subTest(width):
                d = self.open(width, "/sh/ft/bm9wZTtleGFtcGxlLm9yZztubw==")
                self.assertEqual(d.find_element(By.CSS_SELECTOR, "#ft-error h1").text, NOT_FOUND)
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "li.ft-day"), [])
                self.shot(d, "free-time-not-found")


if __name__ == "__main__":
    unittest.main()
