"""The delivery queue's pages and the settings database's pages of the real
app through its API: the queue browser over 2,500 rows (counters, pages, the
search, the time of the next try), deleting and retrying rows (retried rows
delivered by the next run, read back with imaplib), the connection pages of
both databases (check against a second PostgreSQL account, write-only
passwords, a save of the node's file and of the queue settings used by the
next pass) and the background tasks."""

import base64
import hashlib
import imaplib
import json
import os
import time
import unittest
import warnings

from admin_app import AdminApp, Api, wait_result
from web_app import DOMAIN, PG, BareApp, eventually, psql

warnings.simplefilter("ignore", ResourceWarning)

DELAYS = [300, 600, 1800, 3600]
ROWS = 2500
LOCAL = "queue-reader@" + DOMAIN
LOCAL_PASSWORD = "Qu3ue-reader"


def qid(i):
    return hashlib.md5(("row-%d" % i).encode()).hexdigest()


def local_time(seconds):
    return time.strftime("%d.%m.%Y %H:%M:%S", time.localtime(seconds))


class QueuePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower(), users={LOCAL: LOCAL_PASSWORD})
        cls.app.settings["Queue.RetryStrategy"] = DELAYS
        cls.app.__enter__()
        cls.api = cls.app.api()
        # The mailbox is made at the first login.
        c = imaplib.IMAP4("127.0.0.1", cls.app.port, timeout=120)
        c.login(LOCAL, LOCAL_PASSWORD)
        c.logout()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def sql(self, text):
        return psql(self.app.queue_db, text)

    def setUp(self):
        # 2,500 rows that no queue run takes during the test: never tried
        # ones with their last try in ten days, tried ones with a retry delay
        # of at least five minutes ahead. Row i was received at base + i.
        self.now = int(time.time())
        self.base = self.now - 100000
        self.sql("delete from smtp_queue; delete from in_progress")
        self.sql(
            "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, meta, "
            "retry_count, last_try_time, recv_time) select md5('row-' || i), '<m' || i || '@x>', "
            "'h', '127.0.0.1', false, 'sender' || (i %% 50) || '@alpha.test', "
            "'rcpt' || i || '@beta.test', '{}'::jsonb, i %% 4, "
            "case when i %% 4 = 0 then %d else %d end, %d + i from generate_series(0, %d) i"
            % (self.now + 864000, self.now, self.base, ROWS - 1))
        # One stored message for all of them.
        self.sql("with p as (insert into queue_payload (data) values ('x'::bytea) returning id) "
                 "update smtp_queue set payload_id = p.id from p")

    def messages(self, **query):
        status, env = self.api.call("GET", "/settings/smtp_queue/messages", params=query)
        self.assertEqual(status, 200, env)
        return env

    def test_counters_pages_search_and_next_try(self):
        env = self.messages(page=1, size=100)
        st = env["result"]
        self.assertEqual((st["Total"], st["New"], st["Awaited"], env["total"]),
                         (ROWS, ROWS // 4, ROWS - ROWS // 4, ROWS))
        self.assertEqual([m["ID"] for m in st["Messages"]], [qid(i) for i in range(100)])
        first = st["Messages"][0]
        self.assertEqual(first, {"ID": qid(0), "MessageId": "<m0@x>", "Sender": "sender0@alpha.test",
                                 "Receiver": "rcpt0@beta.test", "Added": local_time(self.base),
                                 "WillResend": ""})
        for i in (1, 2, 3):
            self.assertEqual(st["Messages"][i]["WillResend"], local_time(self.now + DELAYS[i - 1]), i)
        last = self.messages(page=25, size=100)["result"]["Messages"]
        self.assertEqual([m["ID"] for m in last], [qid(i) for i in range(2400, ROWS)])
        self.assertEqual(self.messages(page=26, size=100)["result"]["Messages"], [])
        self.assertEqual(len(self.messages()["result"]["Messages"]), ROWS)
        # Two words in order, in the sender or the recipient, any case.
        found = self.messages(search="SENDER7 alpha", page=1, size=1000)
        want = [qid(i) for i in range(ROWS) if i % 50 == 7]
        self.assertEqual(found["total"], len(want))
        self.assertEqual([m["ID"] for m in found["result"]["Messages"]], want)
        self.assertEqual(found["result"]["Total"], ROWS, "the counters are the whole queue's")
        self.assertEqual(self.messages(search="alpha sender7")["result"]["Messages"], [])
        self.assertEqual([m["Receiver"] for m in self.messages(search="rcpt2499 beta")["result"]["Messages"]],
                         ["rcpt2499@beta.test"])

    def count(self, where="true"):
        return int(self.sql("select count(*) from smtp_queue where " + where))

    def test_deletes(self):
        self.assertEqual(self.count(), ROWS)
        self.api.ok("POST", "/settings/smtp_queue/messages/delete/" + qid(5))
        self.assertEqual(self.count("id = '%s'" % qid(5)), 0)
        self.assertEqual(self.count(), ROWS - 1)
        self.api.ok("POST", "/settings/smtp_queue/messages/delete", params={"search": "sender7@ alpha"})
        self.assertEqual(self.count("sender_email = 'sender7@alpha.test'"), 0)
        self.assertEqual(self.count(), ROWS - 1 - ROWS // 50)
        self.api.ok("POST", "/settings/smtp_queue/messages/delete_awaiting")
        self.assertEqual(self.count("retry_count > 0"), 0)
        self.assertEqual(self.count(), self.count("retry_count = 0"))
        self.assertGreater(self.count(), 0)
        # Neither a search nor an id (an empty search is none): every row,
        # the never tried ones too.
        self.api.ok("POST", "/settings/smtp_queue/messages/delete", params={"search": ""})
        self.assertEqual(self.count(), 0)
        self.assertEqual(self.messages()["result"]["Total"], 0)

    def test_retries_are_delivered_by_the_next_run(self):
        # Two real messages to a local mailbox, tried twice already and not
        # due for ten minutes; a third tried once. Retrying the first by its
        # id and then every waiting row makes all three due at once.
        self.sql("delete from smtp_queue")
        for n in (1, 2, 3):
            body = ("From: someone@outside.test\r\nTo: %s\r\nSubject: retried %d\r\n"
                    "Message-ID: <retried-%d@outside.test>\r\n\r\nbody %d\r\n" % (LOCAL, n, n, n))
            self.sql("with p as (insert into queue_payload (data) values (convert_to(%s, 'UTF8')) "
                     "returning id) insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                     "rcpt_email, meta, retry_count, last_try_time, payload_id) select '%s', "
                     "'<retried-%d@outside.test>', 'h', '127.0.0.1', false, 'someone@outside.test', '%s', "
                     "'{}'::jsonb, %d, %d, p.id from p"
                     % ("'" + body.replace("'", "''") + "'", qid(10000 + n), n, LOCAL,
                        2 if n < 3 else 1, self.now))
        self.api.ok("POST", "/settings/smtp_queue/messages/retry/" + qid(10001))
        self.assertEqual(self.sql("select retry_count || ',' || last_try_time from smtp_queue where id = '%s'"
                                  % qid(10001)), "1,0")
        # A row never tried is left alone by a retry.
        self.sql("insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, meta, "
                 "retry_count, last_try_time) values ('%s', '<new@x>', 'h', '127.0.0.1', false, 'a@b.test', "
                 "'c@d.test', '{}'::jsonb, 0, %d)" % (qid(20000), self.now + 864000))
        self.api.ok("POST", "/settings/smtp_queue/messages/retry/" + qid(20000))
        self.assertEqual(self.sql("select retry_count || ',' || last_try_time from smtp_queue where id = '%s'"
                                  % qid(20000)), "0,%d" % (self.now + 864000))
        self.api.ok("POST", "/settings/smtp_queue/messages/retry")
        self.assertEqual(self.count("id <> '%s' and last_try_time <> 0" % qid(20000)), 0)
        self.assertTrue(eventually(lambda: self.count("rcpt_email = '%s'" % LOCAL) == 0, 120),
                        self.sql("select id, retry_count, last_try_time from smtp_queue"))
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(LOCAL, LOCAL_PASSWORD)
        c.select("INBOX", readonly=True)
        subjects = sorted(d[1].decode().strip() for d in
                          c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1] if isinstance(d, tuple))
        c.logout()
        self.assertEqual(subjects, ["Subject: retried 1", "Subject: retried 2", "Subject: retried 3"])


class DatabasePages(unittest.TestCase):
    """The connection pages on an app with a settings database and a queue
    database, against a second PostgreSQL account with its own password."""

    OTHER = "orvo_pages_other"
    OTHER_PASSWORD = "Oth3r-pass"

    @classmethod
    def setUpClass(cls):
        psql("postgres", "drop role if exists %s" % cls.OTHER)
        psql("postgres", "create role %s login createdb password '%s'" % (cls.OTHER, cls.OTHER_PASSWORD))
        cls.app = AdminApp(cls.__name__.lower())
        cls.app.__enter__()
        cls.api = cls.app.api()
        cls.other_db = cls.app.db + "_other"
        psql("postgres", "drop database if exists %s with (force)" % cls.other_db)
        psql("postgres", "create database %s owner %s" % (cls.other_db, cls.OTHER))

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        psql("postgres", "drop database if exists %s with (force)" % cls.other_db)
        psql("postgres", "drop role if exists %s" % cls.OTHER)

    def other(self, **extra):
        params = {"Host": "127.0.0.1", "Port": int(PG["port"]), "Db": self.other_db,
                  "User": self.OTHER, "Pass": self.OTHER_PASSWORD}
        params.update(extra)
        return params

    def test_settings_database_page(self):
        base = "/settings/settings_db/settings"
        shown = self.api.ok("GET", base)
        self.assertEqual(shown["Type"], "pgsqlSettingsDB")
        self.assertEqual(shown["ConnParams"]["Pass"], "")
        self.assertEqual(shown["ConnParams"]["Db"], self.app.db)
        self.assertEqual(self.api.ok("GET", base + "/new", params={"type": "pgsqlSettingsDB"}),
                         {"Type": "pgsqlSettingsDB", "ConnParams": {
                             "Host": "localhost", "Port": 5432, "Db": "orvo_settings", "User": "orvo",
                             "Pass": "", "MaxConn": 40}})
        self.assertEqual(self.api.refusal("GET", base + "/new", params={"type": "pgsqlSmtpQueue"}),
                         self.api.refusal("GET", base + "/new", params={"type": "pgsqlSmtpQueue"}))
        self.assertTrue(self.api.refusal("GET", base + "/new", params={"type": "noSuchPlugin"}))
        # The other account's database checks with its password, and fails
        # with a wrong one or with none: the stored password is not the
        # other account's, and an empty one only stands for the stored one
        # towards the stored server and account.
        self.assertIsNone(self.api.ok("POST", base + "/check",
                                      json={"Type": "pgsqlSettingsDB", "ConnParams": self.other(MaxConn=2)}))
        for wrong in [self.other(Pass="nope"), self.other(Pass="")]:
            self.assertIn("password", self.api.refusal(
                "POST", base + "/check", json={"Type": "pgsqlSettingsDB", "ConnParams": wrong}))
        # The shown record posted back unchanged checks with the stored password.
        self.assertIsNone(self.api.ok("POST", base + "/check", json=shown))
        self.assertEqual(self.api.refusal("POST", base, json=dict(shown, Type="pgsqlSmtpQueue")),
                         "unkown type")
        # A node with a settings database publishes the new connection in the
        # cluster status; its own file stays as it is until the next pass.
        cfg = os.path.join(self.app.node.data, "cfg.gob")
        before = open(cfg, "rb").read()
        self.assertIsNone(self.api.ok("POST", base, json=shown))
        self.assertEqual(open(cfg, "rb").read(), before)
        published = json.loads(psql(self.app.db, "select data -> 'settingsdb_params' from cluster_status"))
        self.assertEqual(published["PluginName"], "pgsqlSettingsDB")
        self.assertEqual(published["Params"]["Db"], self.app.db)
        self.assertEqual(published["Params"]["Pass"], PG["password"])

    def test_queue_database_page(self):
        base = "/settings/smtp_queue/settings"
        shown = self.api.ok("GET", base)
        self.assertEqual(shown["Type"], "pgsqlSmtpQueue")
        self.assertEqual(shown["ConnParams"]["Pass"], "")
        self.assertEqual(shown["ConnParams"]["Db"], self.app.queue_db)
        self.assertEqual(self.api.ok("GET", base + "/new", params={"type": "pgsqlSmtpQueue"})["ConnParams"],
                         {"PluginName": "pgsqlSmtpQueue", "Host": "localhost", "Port": 5432,
                          "Db": "orvo_queue", "User": "orvo", "Pass": "", "MaxConn": 5,
                          "MaxQueueItems": 20})
        self.assertIsNone(self.api.ok("POST", base + "/check", json=shown))
        other = dict(self.other(), PluginName="pgsqlSmtpQueue", MaxConn=3, MaxQueueItems=20)
        self.assertIsNone(self.api.ok("POST", base + "/check",
                                      json={"Type": "pgsqlSmtpQueue", "ConnParams": other}))
        self.assertIn("password", self.api.refusal(
            "POST", base + "/check", json={"Type": "pgsqlSmtpQueue", "ConnParams": dict(other, Pass="")}))
        self.assertEqual(self.api.refusal("POST", base, json=dict(shown, Type="pgsqlSettingsDB")),
                         "unknown type")
        # Saved: the settings document holds it, and the next pass's queue
        # plugin opens the other database (its tables appear there).
        self.assertIsNone(self.api.ok("POST", base, json={"Type": "pgsqlSmtpQueue", "ConnParams": other}))
        self.assertTrue(eventually(
            lambda: self.app.document()["System"]["SmtpQueue"].get("Db") == self.other_db, 60))
        self.assertEqual(self.app.document()["System"]["SmtpQueue"]["Pass"], self.OTHER_PASSWORD)
        self.api.ok("POST", "/restart")
        self.assertTrue(eventually(lambda: psql(self.other_db, "select count(*) from pg_tables "
                                                               "where tablename = 'smtp_queue'") == "1", 120))
        self.api = wait_result(self.fresh_api, lambda a: a is not None)
        # The new pass serves its pages before its queue engine has opened
        # the plugin; until then the page shows no queue.
        shown = wait_result(lambda: self.api.ok("GET", base),
                            lambda s: s["Type"] != "" or s["ConnParams"]["Db"] != "")
        self.assertEqual((shown["ConnParams"]["Db"], shown["ConnParams"]["Pass"]), (self.other_db, ""))

    def fresh_api(self):
        try:
            api = self.app.api()
            api.ok("GET", "/server_meta")
            return api
        except Exception:  # noqa: BLE001 - the server is between two passes
            return None

    def test_background_tasks(self):
        tasks = "/settings/settings_db/bg_tasks"
        psql(self.app.db, "delete from tasks")
        self.assertEqual(self.api.call("GET", tasks + "/tasks")[1], {"error": "", "result": []})
        ids = []
        for n in range(3):
            ids.append(psql(self.app.db, "insert into tasks (method, module_id, data) values "
                                         "('no_such_method_%d', 'tests', convert_to('{\"n\": %d}', "
                                         "'UTF8')) returning id" % (n, n)))
        status, env = self.api.call("GET", tasks + "/tasks", params={"page": 2, "size": 2})
        self.assertEqual(status, 200, env)
        self.assertEqual([t["ID"] for t in env["result"]], ids[2:])
        self.assertEqual(env["total"], 3)
        self.assertEqual(json.loads(base64.b64decode(env["result"][0]["Data"])), {"n": 2})
        self.assertEqual([t["ID"] for t in self.api.ok("GET", tasks + "/tasks")], ids)
        self.assertIsNone(self.api.ok("DELETE", tasks + "/task/" + ids[1]))
        self.assertEqual([t["ID"] for t in self.api.ok("GET", tasks + "/tasks")], [ids[0], ids[2]])
        self.assertTrue(self.api.refusal("DELETE", tasks + "/task/00000000-0000-0000-0000-000000000000"))


class BareSettingsDatabase(unittest.TestCase):
    """A node without a settings database: the page shows the empty record,
    and a save writes the node's own file, which the next pass uses."""

    def setUp(self):
        self.app = BareApp()
        self.db = "orvo_pages_bare_%d" % os.getpid()
        psql("postgres", "drop database if exists %s with (force)" % self.db)
        psql("postgres", "create database %s" % self.db)
        self.app.start()

    def tearDown(self):
        self.app.stop()
        psql("postgres", "drop database if exists %s with (force)" % self.db)

    def test_save_writes_the_node_file_and_the_next_pass_uses_it(self):
        api = Api(self.app.base)
        base = "/settings/settings_db/settings"
        self.assertEqual(api.ok("GET", base), {"Type": "", "ConnParams": {
            "Host": "", "Port": 0, "Db": "", "User": "", "Pass": "", "MaxConn": 0}})
        self.assertEqual(api.call("GET", "/settings/settings_db/bg_tasks/tasks")[1],
                         {"error": "", "result": None})
        record = {"Type": "pgsqlSettingsDB", "ConnParams": {
            "Host": "127.0.0.1", "Port": int(PG["port"]), "Db": self.db, "User": PG["user"],
            "Pass": PG["password"], "MaxConn": 5}}
        self.assertIsNone(api.ok("POST", base + "/check", json=record))
        self.assertIsNone(api.ok("POST", base, json=record))
        cfg = os.path.join(self.app.data, "cfg.gob")
        self.assertEqual(os.stat(cfg).st_mode & 0o777, 0o600)
        self.assertFalse(api.ok("GET", "/server_meta")["SettingsDBExist"], "not before the next pass")
        api.ok("POST", "/restart")
        self.assertTrue(eventually(lambda: psql(self.db, "select count(*) from pg_tables "
                                                         "where tablename = 'settings_v2'") == "1", 120))
        meta = wait_result(lambda: self.meta(), lambda m: m is not None and m["SettingsDBExist"])
        self.assertTrue(meta and meta["SettingsDBExist"], meta)

    def meta(self):
        try:
            return Api(self.app.base).ok("GET", "/server_meta")
        except Exception:  # noqa: BLE001 - between two passes
            return None


if __name__ == "__main__":
    unittest.main()
