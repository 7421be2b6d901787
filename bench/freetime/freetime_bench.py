"""The public free-time page and the planner's free-time search on the real
app (the build with the DAV engine), on loopback:

- the page of an owner with 5 calendars, 2,000 events in the coming six
  months and 50 recurring events that began up to a year ago;
- FindTime "week" and "month" for 5 participants (the owner, three users
  with settings and calendars of their own, one without settings) and 3
  resource entries (a category of three rooms, a projector in an office at
  +05, a category of two cars in that office).

Prints the median and spread of each and the app's resident memory (now and
at its peak). Starts its own PostgreSQL server unless ORVO_PGTEST_DIR holds
the parameters of a running one.

    ninja bench_freetime
"""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PG_DIR = os.environ["ORVO_PGTEST_DIR"]
FIXTURE = os.path.join(ROOT, "tests", "pg", "pg_fixture.sh")
OWN_SERVER = not os.path.exists(os.path.join(PG_DIR, "params"))
if OWN_SERVER:
    subprocess.run(["bash", FIXTURE, "start", PG_DIR], check=True)

sys.path.insert(0, os.path.join(ROOT, "tests", "davweb"))
from freetime_test import Api, FreeTimeApp, public  # noqa: E402
from orvo_server import DOMAIN, psql  # noqa: E402

OWNER = "owner@" + DOMAIN
LOCALS = ["p%d@%s" % (i, DOMAIN) for i in range(1, 4)]
BARE = "bare@" + DOMAIN
PASSWORD = "bench-secret"


def settings_row(email, token):
    return ("insert into share_free_time_data(domain, email, token, timezone, work_days, "
            "work_time, time_between_events_mins, two_month_restriction) values ('%s', '%s', "
            "'%s', '+03', '[\"1\",\"2\",\"3\",\"4\",\"5\"]', '[\"09:00\",\"18:00\"]', 10, false) "
            "on conflict (domain, email) do nothing" % (DOMAIN, email, token))


def calendars(owner, count, events, recurring):
    """count free-busy calendars of owner with events one-off events spread
    over the coming six months in work hours, and recurring ones started up
    to a year ago."""
    rule_json = ('{"Name":"VCALENDAR","Props":{},"Children":[{"Name":"VEVENT","Props":'
                 '{"RRULE":[{"Name":"RRULE","Params":null,"Value":"%s"}]},"Children":null}]}')
    rules = ["FREQ=WEEKLY", "FREQ=DAILY;INTERVAL=2", "FREQ=WEEKLY;BYDAY=MO,WE",
             "FREQ=MONTHLY;BYMONTHDAY=15", "FREQ=DAILY"]
    sql = []
    for c in range(count):
        name = "%s-cal-%d" % (owner.split("@")[0], c)
        sql.append(
            "with n as (insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
            "allow_freebusy) values ('%s', 2, 52, true) returning id), a as (insert into "
            "cals_calendars_access(cal_id, domain, access_to, is_owner, permissions) select id, "
            "'%s', '%s', true, 'all' from n), o as (insert into cals_objects(uid, updated_at, "
            "start, \"end\", cal_id) select '%s-' || g, now(), date_trunc('hour', now()) + "
            "(g * interval '647 minutes') + interval '1 hour', date_trunc('hour', now()) + "
            "(g * interval '647 minutes') + interval '2 hours', n.id from n, "
            "generate_series(1, %d) g returning id) insert into cals_objects_data(object_id, "
            "data) select id, '{}' from o"
            % (name, DOMAIN, owner, name, events // count))
        for r in range(recurring // count):
            uid = "%s-rec-%d" % (name, r)
            sql.append(
                "with o as (insert into cals_objects(uid, updated_at, start, \"end\", cal_id, "
                "scheduled) select '%s', now(), now() - interval '%d days', now() - interval "
                "'%d days' + interval '45 minutes', c.id, true from cals_calendars c where "
                "c.name = '%s' returning id) insert into cals_objects_data(object_id, data) "
                "select id, '%s' from o"
                % (uid, 30 + r * 33, 30 + r * 33, name, rule_json % rules[r % len(rules)]))
    return sql


def resources():
    sql = [
        "insert into resources_offices(domain, name, timezone, work_days, work_time) values "
        "('%s', 'east', '+05', '[\"1\",\"2\",\"3\",\"4\",\"5\"]', '[\"08:00\",\"17:00\"]')"
        % DOMAIN,
        "insert into resources_categories(domain, name) values ('%s', 'rooms'), ('%s', 'kit'), "
        "('%s', 'cars')" % (DOMAIN, DOMAIN, DOMAIN),
    ]
    for name, cat, office in (("room 1", "rooms", None), ("room 2", "rooms", None),
                              ("room 3", "rooms", None), ("projector", "kit", "east"),
                              ("car 1", "cars", "east"), ("car 2", "cars", "east")):
        office_sql = ("(select id from resources_offices where name = '%s')" % office
                      if office else "null")
        sql.append("insert into resources_resources(domain, name, category_id, office_id) "
                   "select '%s', '%s', id, %s from resources_categories where name = '%s'"
                   % (DOMAIN, name, office_sql, cat))
    return sql


def resource_calendars(node):
    ids = psql(node.mail_db, "select string_agg(id::text, ',' order by id) from "
               "resources_resources").split(",")
    sql = []
    for rid in ids:
        owner = "resource_%s" % rid
        sql += calendars(owner, 1, 300, 5)
    return sql, ids


def rss(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                k, v = line.split(":", 1)
                out[k] = v.strip()
    return out


def app_pid(node):
    """The app process (the node runs it under env)."""
    kids = subprocess.run(["pgrep", "-P", str(node.node.proc.pid)], capture_output=True,
                          text=True).stdout.split()
    return int(kids[0]) if kids else node.node.proc.pid


def get(url):
    with urllib.request.urlopen(url, timeout=600) as r:
        return r.read()


def post(url, token, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers={
        "Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.read()


def timed(fn, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times), min(times), max(times)


def main():
    users = {OWNER: PASSWORD, BARE: PASSWORD}
    users.update({u: PASSWORD for u in LOCALS})
    with FreeTimeApp("ftbench", users=users) as node:
        owner = Api(node, OWNER)
        st, env = owner.call("GET", "/share_free_time?timezone=-180")
        token = env["result"]["Token"]
        sql = ["update share_free_time_data set two_month_restriction = false, "
               "time_between_events_mins = 10 where email = '%s'" % OWNER]
        sql += calendars(OWNER, 5, 2000, 50)
        for i, u in enumerate(LOCALS):
            sql.append(settings_row(u, "bench-token-%d" % i))
            sql += calendars(u, 2, 400, 4)
        sql += resources()
        for s in sql:
            psql(node.mail_db, s)
        rsql, ids = resource_calendars(node)
        for s in rsql:
            psql(node.mail_db, s)
        counts = psql(node.mail_db, "select count(*) || ' objects, ' || count(*) filter (where "
                      "scheduled) || ' recurring' from cals_objects")
        pid = app_pid(node)
        print("data:", counts)
        print("app memory before:", rss(pid))

        st, env = public(node, token)
        assert st == 200, env
        print("page days: %d" % len(env["result"]["DayToData"]))
        page = node.url + "/backend/shared/free_time/%s?timezone=-180" % token
        med, lo, hi = timed(lambda: get(page), 30)
        print("public page (6 months, 5 calendars, 2,000 + 50 recurring): median %.1f ms "
              "(min %.1f, max %.1f)" % (med, lo, hi))
        print("app memory after the page:", rss(pid))

        body = {"Start": time.strftime("%Y-%m-%dT00:00:00+03:00"), "DurationMins": 60,
                "TzOffsetMins": -180, "Participants": [OWNER] + LOCALS + [BARE],
                "Resources": [
                    {"CategoryId": int(psql(node.mail_db, "select id from resources_categories "
                                                          "where name = 'rooms'"))},
                    {"CategoryId": int(psql(node.mail_db, "select id from resources_categories "
                                                          "where name = 'kit'")),
                     "OfficeId": int(psql(node.mail_db, "select id from resources_offices")),
                     "Id": int(psql(node.mail_db, "select id from resources_resources where "
                                                  "name = 'projector'"))},
                    {"CategoryId": int(psql(node.mail_db, "select id from resources_categories "
                                                          "where name = 'cars'")),
                     "OfficeId": int(psql(node.mail_db, "select id from resources_offices"))}]}
        for depth, n in (("week", 15), ("month", 8)):
            body["Depth"] = depth
            st, env = owner.call("POST", "/calendars/events/find_time", body)
            assert st == 200, env
            days = len(env["result"]["intersection"])
            url = node.web + "/backend/user/calendars/events/find_time"
            med, lo, hi = timed(lambda: post(url, owner.token, body), n)
            print("FindTime %s (5 participants, 3 resource entries, %d days with windows): "
                  "median %.1f ms (min %.1f, max %.1f)" % (depth, days, med, lo, hi))
        print("app memory after the searches:", rss(pid))


if __name__ == "__main__":
    try:
        main()
    finally:
        if OWN_SERVER:
            subprocess.run(["bash", FIXTURE, "stop", PG_DIR])
