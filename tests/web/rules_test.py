"""The rule list editor of the real app through its API, with Python
requests: its four instances (a domain's incoming and outgoing rules, the
server's address rules, a user's own incoming rules) with the same operation
table, rules the engines cannot run refused on save, edits from many clients
at once, write-only smart-host passwords, the folder and group choices, and
which token reaches which routes."""

import imaplib
import json
import threading
import unittest
import warnings

import requests

from admin_app import LOGIN, AdminApp
from web_app import DOMAIN, psql

warnings.simplefilter("ignore", ResourceWarning)

USER = "rules-owner@" + DOMAIN
PASSWORD = "Rul3s-owner"


class UserApi:
    """A mailbox user logged in through the API."""

    def __init__(self, base, address, password):
        self.base = base
        r = requests.post(base + LOGIN, json={"username": address, "password": password,
                                              "fingerprint": "fp-" + address}, timeout=60)
        r.raise_for_status()
        self.headers = {"Authorization": "Bearer " + r.json()["result"]["accessToken"]}

    def call(self, method, path, **kw):
        headers = dict(self.headers, **kw.pop("headers", {}))
        r = requests.request(method, self.base + path, headers=headers, timeout=120, **kw)
        try:
            return r.status_code, r.json()
        except ValueError:
            return r.status_code, None


def rule(name, conditions, actions, op="and", disabled=False):
    return {"Name": name, "Disabled": disabled,
            "Condition": {"Op": op, "Conditions": conditions},
            "Action": {"Actions": actions}}


# Per instance: a rule the instance's engine runs, and one it refuses with
# the engine's text.
SOUND = {
    "incoming": rule("r", [["from", "=", "boss"]], [["to_folder", "Junk"], ["mark_as_seen"]]),
    "outgoing": rule("r", [["to", "$", "@outside.test"]], [["copy_to", "audit@" + DOMAIN]]),
    "address": rule("r", [["to", "==", "old@" + DOMAIN]],
                    [["transform_to_address", "old@* => new@" + DOMAIN]]),
}
UNSOUND = {
    "incoming": (rule("bad", [["size", ">", "lots"]], [["stop"]]),
                 'strconv.Atoi: parsing "lots": invalid syntax'),
    "outgoing": (rule("bad", [["all"]], [["send_via_smart-host", "a@b@relay.test"]]),
                 "the smart host is not [user:password@]host[:port]"),
    "address": (rule("bad", [["all"]], [["transform_to_address", "(old => new"]]),
                "missing ): (old"),
}


class Editors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower(), users={USER: PASSWORD})
        cls.app.__enter__()
        cls.api = cls.app.api()
        # The mailbox is made at the user's first login.
        cls.sep = cls.app.document()["IMAP"]["PathSep"]
        c = imaplib.IMAP4("127.0.0.1", cls.app.port, timeout=120)
        c.login(USER, PASSWORD)
        c.create("Work")
        c.create("Work" + cls.sep + "Plans")
        c.logout()
        cls.user = UserApi(cls.app.base, USER, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    # Each instance: (name, engine, call(method, path, **kw) -> (status, envelope)).
    def instances(self):
        admin = lambda base: (lambda m, p, **kw: self.api.call(m, base + p, **kw))  # noqa: E731
        user = lambda m, p, **kw: self.user.call(m, "/backend/user/incoming_rules" + p, **kw)  # noqa: E731
        return [("domain incoming", "incoming", admin("/domains/%s/incoming_rules" % DOMAIN)),
                ("domain outgoing", "outgoing", admin("/domains/%s/outgoing_rules" % DOMAIN)),
                ("address rules", "address", admin("/settings/address_rules")),
                ("own incoming", "incoming", user)]

    def ok(self, call, method, path, **kw):
        status, env = call(method, path, **kw)
        self.assertEqual((status, env["error"]), (200, ""), (method, path, env))
        return env["result"]

    def refused(self, call, method, path, **kw):
        status, env = call(method, path, **kw)
        self.assertEqual((status, env["result"]), (422, []), (method, path, env))
        return env["error"]

    def names(self, rules):
        return [r["Name"] + ("-" if r["Disabled"] else "") for r in rules]

    def test_operation_table(self):
        for what, engine, call in self.instances():
            with self.subTest(what):
                self.assertEqual(self.ok(call, "GET", ""), [])
                sound = dict(SOUND[engine])
                self.assertEqual(self.refused(call, "POST", "", json=dict(sound, Idx=0)),
                                 "no rule with this index")
                for name in "abc":
                    listed = self.ok(call, "POST", "", json=dict(sound, Name=name, Idx=-1))
                self.assertEqual(self.names(listed), ["a", "b", "c"])
                self.assertEqual(listed[0]["Condition"], sound["Condition"])
                self.assertNotIn("Idx", listed[0])
                self.assertEqual(self.names(self.ok(call, "POST", "", json=dict(sound, Name="B",
                                                                                 Idx=1))),
                                 ["a", "B", "c"])
                self.assertEqual(self.refused(call, "POST", "", json=dict(sound, Idx=3)),
                                 "no rule with this index")
                bad, text = UNSOUND[engine]
                self.assertEqual(self.refused(call, "POST", "", json=dict(bad, Idx=-1)), text)
                self.assertEqual(self.refused(call, "POST", "", json=dict(bad, Idx=0)), text)
                self.assertTrue(self.refused(call, "POST", "", data="{not json",
                                             headers={"Content-Type": "application/json"}))
                for query in ["idx=0&direction=up", "idx=2&direction=down",
                              "idx=1&direction=Up", "idx=7&direction=up",
                              "idx=-1&direction=down", "idx=1&direction=sideways"]:
                    self.assertEqual(self.refused(call, "POST", "/move?" + query),
                                     "wrong direction", query)
                self.assertEqual(self.refused(call, "POST", "/move?direction=up"),
                                 'strconv.ParseInt: parsing "": invalid syntax')
                self.assertEqual(self.refused(call, "POST", "/move?idx=one&direction=up"),
                                 'strconv.ParseInt: parsing "one": invalid syntax')
                self.assertEqual(self.names(self.ok(call, "POST", "/move?idx=1&direction=up")),
                                 ["B", "a", "c"])
                self.assertEqual(self.names(self.ok(call, "POST", "/move?idx=1&direction=down")),
                                 ["B", "c", "a"])
                self.assertEqual(self.refused(call, "POST", "/enable?enabled=yes&idx=0"),
                                 'strconv.ParseBool: parsing "yes": invalid syntax')
                self.assertEqual(self.refused(call, "POST", "/enable?idx=0"),
                                 'strconv.ParseBool: parsing "": invalid syntax')
                self.assertEqual(self.refused(call, "POST", "/enable?enabled=true&idx=3"),
                                 "no rule with this index")
                self.assertEqual(self.names(self.ok(call, "POST", "/enable?enabled=F&idx=0")),
                                 ["B-", "c", "a"])
                self.assertEqual(self.names(self.ok(call, "POST", "/enable?enabled=True&idx=1")),
                                 ["B-", "c", "a"])
                self.assertEqual(self.names(self.ok(call, "POST", "/enable?enabled=1&idx=0")),
                                 ["B", "c", "a"])
                self.assertEqual(self.refused(call, "DELETE", "?idx=3"), "no rule with this index")
                self.assertEqual(self.refused(call, "DELETE", ""),
                                 'strconv.ParseInt: parsing "": invalid syntax')
                self.assertEqual(self.names(self.ok(call, "DELETE", "?idx=0")), ["c", "a"])
                self.assertEqual(self.names(self.ok(call, "GET", "")), ["c", "a"])
                self.ok(call, "DELETE", "?idx=0")
                self.assertEqual(self.ok(call, "DELETE", "?idx=0"), [])
                self.assertEqual(self.ok(call, "GET", ""), [])

    def test_address_rules_setting_holds_a_json_array(self):
        self.ok(self.instances()[2][2], "POST", "", json=dict(SOUND["address"], Idx=-1))
        try:
            stored = self.app.document()["AddressRules"]["Rules"]
            self.assertEqual([r["Name"] for r in json.loads(stored)], ["r"])
        finally:
            self.ok(self.instances()[2][2], "DELETE", "?idx=0")

    def test_edits_at_once_lose_nothing(self):
        # Without one read-change-write under the list's lock, appends that
        # run at the same time each write back the list they read, and all
        # but one are lost.
        for what, engine, call in self.instances():
            with self.subTest(what):
                names = ["n%02d" % i for i in range(16)]
                errors = []

                def append(name):
                    status, env = call("POST", "", json=dict(SOUND[engine], Name=name, Idx=-1))
                    if status != 200:
                        errors.append(env)

                threads = [threading.Thread(target=append, args=(n,)) for n in names]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                self.assertEqual(sorted(self.names(self.ok(call, "GET", ""))), names)
                deleted = []

                def delete_first():
                    status, env = call("DELETE", "?idx=0")
                    deleted.append(status)

                threads = [threading.Thread(target=delete_first) for _ in names]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(deleted, [200] * len(names))
                self.assertEqual(self.ok(call, "GET", ""), [])
                self.assertEqual(self.refused(call, "DELETE", "?idx=0"), "no rule with this index")

    def stored_outgoing(self):
        return [json.loads(t) for t in psql(self.app.mail_db, "select rule from outgoing_global_rules "
                                            "where domain = '%s' order by id" % DOMAIN).splitlines()]

    def test_smart_host_password_is_write_only(self):
        call = self.instances()[1][2]
        relay = rule("relay", [["all"]], [["send_via_smart-host", "relay-user:S3cret@relay.test:587"]])
        listed = self.ok(call, "POST", "", json=dict(relay, Idx=-1))
        try:
            self.assertEqual(listed[0]["Action"]["Actions"][0][1], "relay-user:@relay.test:587")
            self.assertNotIn("S3cret", json.dumps(self.ok(call, "GET", "")))
            self.assertEqual(self.stored_outgoing()[0]["Action"]["Actions"][0][1],
                             "relay-user:S3cret@relay.test:587")
            # The rule as shown, saved back with another name and port:
            # the password stays.
            shown = dict(listed[0], Name="relay 2", Idx=0)
            shown["Action"]["Actions"][0][1] = "relay-user:@relay.test:2525"
            listed = self.ok(call, "POST", "", json=shown)
            self.assertNotIn("S3cret", json.dumps(listed))
            self.assertEqual(self.stored_outgoing()[0]["Action"]["Actions"][0][1],
                             "relay-user:S3cret@relay.test:2525")
            for moved in ["enable?enabled=false&idx=0", "enable?enabled=true&idx=0"]:
                self.assertNotIn("S3cret", json.dumps(self.ok(call, "POST", "/" + moved)))
            self.assertEqual(self.stored_outgoing()[0]["Action"]["Actions"][0][1],
                             "relay-user:S3cret@relay.test:2525")
            # Another host or user with an empty password: no password.
            for text in ["relay-user:@other.test:587", "someone:@relay.test:587"]:
                shown["Action"]["Actions"][0][1] = "relay-user:@relay.test:2525"
                self.ok(call, "POST", "", json=shown)
                shown["Action"]["Actions"][0][1] = text
                self.ok(call, "POST", "", json=shown)
                self.assertEqual(self.stored_outgoing()[0]["Action"]["Actions"][0][1], text)
        finally:
            while self.ok(call, "GET", ""):
                self.ok(call, "DELETE", "?idx=0")

    def test_folder_and_group_choices(self):
        inbox = self.app.document()["Web"]["InboxCn"]
        folders = self.api.ok("GET", "/domains/%s/incoming_rules/folders" % DOMAIN)
        self.assertEqual(folders[0], [inbox, "INBOX"])
        self.assertEqual(sorted(f[0] for f in folders[1:]), [f[0] for f in folders[1:]])
        status, env = self.user.call("GET", "/backend/user/incoming_rules/folders")
        self.assertEqual(status, 200, env)
        self.assertEqual(env["result"][0], [inbox, "INBOX"])
        self.assertIn(["Work", "Work"], env["result"])
        self.assertIn(["..Plans", "Work" + self.sep + "Plans"], env["result"])
        for path in ["/domains/nowhere.test/incoming_rules", "/domains/nowhere.test/outgoing_rules",
                     "/domains/nowhere.test/incoming_rules/folders"]:
            self.assertTrue(self.api.refusal("GET", path), path)
        self.assertEqual(self.api.ok("GET", "/domains/%s/outgoing_rules/groups" % DOMAIN), [])
        groups = "/domains/%s/userdb/users/groups" % DOMAIN
        for name, email in [("zeta", "zeta@" + DOMAIN), ("alpha", "alpha@" + DOMAIN)]:
            self.api.ok("POST", groups, json={"Name": name, "Email": email})
        self.assertEqual(self.api.ok("GET", "/domains/%s/outgoing_rules/groups" % DOMAIN),
                         ["alpha", "zeta"])
        self.assertEqual(self.api.ok("GET", "/domains/%s/outgoing_rules/group_emails" % DOMAIN),
                         ["alpha@" + DOMAIN, "zeta@" + DOMAIN])

    def test_which_token_reaches_which_routes(self):
        for path in ["/backend/admin/settings/address_rules",
                     "/backend/admin/domains/%s/incoming_rules" % DOMAIN,
                     "/backend/admin/server_meta"]:
            status, _ = self.user.call("GET", path)
            self.assertIn(status, (401, 403), path)
            status, _ = self.api.call("GET", path[len("/backend/admin"):])
            self.assertEqual(status, 200, path)
        for path in ["/backend/user/incoming_rules", "/backend/user/meta"]:
            status, env = self.user.call("GET", path)
            self.assertEqual(status, 200, (path, env))
        anonymous = requests.get(self.app.base + "/backend/user/incoming_rules", timeout=60)
        self.assertEqual(anonymous.status_code, 401)


if __name__ == "__main__":
    unittest.main()


def swaks(app, sender, rcpts, subject):
    import subprocess
    args = ["swaks", "--server", "127.0.0.1", "--port", str(app.smtp_port), "--from", sender,
            "--header", "Subject: " + subject, "--body", "hello"]
    args += ["--to", ",".join(rcpts)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return out.stdout + out.stderr


class EffectsAtTheQueue(unittest.TestCase):
    """Rules saved through the API act on the next message: the queue rows
    show it. Local delivery goes to an LMTP port where nothing listens, so
    the rows stay in the queue to be looked at."""

    WRITER = "writer@" + DOMAIN
    READER = "reader@" + DOMAIN

    @classmethod
    def setUpClass(cls):
        from web_app import free_port
        cls.app = AdminApp(cls.__name__.lower(), users={cls.WRITER: PASSWORD, cls.READER: PASSWORD})
        cls.app.settings.update({"LMTP.Delivery": True, "LMTP.Host": "127.0.0.1",
                                 "LMTP.Port": free_port()})
        cls.app.__enter__()
        cls.api = cls.app.api()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def rcpts(self, subject):
        return sorted(psql(self.app.queue_db, "select rcpt_email from smtp_queue q join queue_payload p "
                                              "on p.id = q.payload_id where position(%s in "
                                              "convert_from(q.header || p.data, 'UTF8')) > 0"
                                              % ("'Subject: " + subject + "'")).split())

    def test_address_rule_rewrites_a_recipient(self):
        base = "/settings/address_rules"
        self.api.ok("POST", base, json=dict(rule("to reader", [["to", "==", "old@outside.test"]],
                                                 [["transform_to_address",
                                                   "old@outside.test => " + self.READER]]), Idx=-1))
        try:
            self.assertIn("250 Mail queued", swaks(self.app, "someone@outside.test",
                                                   ["old@outside.test"], "rewritten"))
            self.assertEqual(self.rcpts("rewritten"), [self.READER])
        finally:
            self.api.ok("DELETE", base + "?idx=0")
        self.assertIn("250 Mail queued", swaks(self.app, "someone@outside.test",
                                               ["old@outside.test"], "kept"))
        self.assertEqual(self.rcpts("kept"), ["old@outside.test"])

    def test_outgoing_reject_external_refuses_a_remote_recipient(self):
        base = "/domains/%s/outgoing_rules" % DOMAIN
        self.api.ok("POST", base, json=dict(rule("local only", [["all"]], [["reject_external"]]),
                                            Idx=-1))
        try:
            out = swaks(self.app, self.WRITER, [self.READER, "far@outside.test"], "refused")
            self.assertIn("250 Mail queued", out)
            self.assertEqual(self.rcpts("refused"), [self.READER], out + psql(
                self.app.queue_db, "select rcpt_email, sender_email, retry_count from smtp_queue"))
        finally:
            self.api.ok("DELETE", base + "?idx=0")


class EffectsAtDelivery(unittest.TestCase):
    """A domain's incoming rule and a user's own rule saved through the API
    act on the next delivery, as imaplib sees it."""

    READER = "reader@" + DOMAIN

    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower(), users={cls.READER: PASSWORD})
        cls.app.__enter__()
        cls.api = cls.app.api()
        c = imaplib.IMAP4("127.0.0.1", cls.app.port, timeout=120)
        c.login(cls.READER, PASSWORD)
        c.logout()
        cls.user = UserApi(cls.app.base, cls.READER, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def test_domain_to_folder_and_own_mark_as_seen(self):
        folders = self.api.ok("GET", "/domains/%s/incoming_rules/folders" % DOMAIN)
        # A system folder of the domain other than INBOX and the recovery folder.
        target = next(name for _, name in folders if name != "INBOX" and not name.startswith("__"))
        self.api.ok("POST", "/domains/%s/incoming_rules" % DOMAIN,
                    json=dict(rule("boss to folder", [["from", "^", "boss@"]], [["to_folder", target]]),
                              Idx=-1))
        status, env = self.user.call("POST", "/backend/user/incoming_rules",
                                     json=dict(rule("boss is read", [["from", "^", "boss@"]],
                                                    [["mark_as_seen"]]), Idx=-1))
        self.assertEqual(status, 200, env)
        self.assertIn("250 Mail queued", swaks(self.app, "boss@outside.test", [self.READER], "from boss"))
        self.assertIn("250 Mail queued", swaks(self.app, "plain@outside.test", [self.READER], "plain notice"))

        def flags_of(folder, subject):
            c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
            try:
                c.login(self.READER, PASSWORD)
                if c.select(folder, readonly=True)[0] != "OK":
                    return None
                found = c.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()
                if not found:
                    return None
                return c.fetch(found[0], "(FLAGS)")[1][0].decode()
            finally:
                c.logout()

        from web_app import eventually
        self.assertTrue(eventually(lambda: flags_of(target, "from boss") is not None, 120),
                        (target, folders, flags_of("INBOX", "from boss"), psql(
                            self.app.queue_db, "select rcpt_email, retry_count from smtp_queue"),
                         self.app.output()[-3000:]))
        self.assertIn("\\Seen", flags_of(target, "from boss"))
        self.assertTrue(eventually(lambda: flags_of("INBOX", "plain notice") is not None, 120))
        self.assertNotIn("\\Seen", flags_of("INBOX", "plain notice"))
        self.assertIsNone(flags_of("INBOX", "from boss"))
