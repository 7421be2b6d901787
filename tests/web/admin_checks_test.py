"""What the administration API lets into storage, through the real app: every
bad body of a write route is refused with 422 naming its field, and what the
route keeps reads back unchanged; the bulk deletions that name nothing empty
their lists; the configuration dump of orvoctl shows the open queue."""

import imaplib
import subprocess
import unittest
import warnings

import yaml

from admin_app import AdminApp
from cluster_test import CTL
from web_app import DOMAIN, PG

warnings.simplefilter("ignore", ResourceWarning)

SID = "users"
USERS = "/domains/%s/userdb/%s/users" % (DOMAIN, SID)
GROUPS = "/domains/%s/userdb/%s/groups" % (DOMAIN, SID)
REDIRECTS = "/domains/%s/userdb/%s/redirects" % (DOMAIN, SID)
INCOMING = "/domains/%s/incoming_rules" % DOMAIN
OUTGOING = "/domains/%s/outgoing_rules" % DOMAIN
ADDRESS_RULES = "/settings/address_rules"
QUEUE_DB = "/settings/smtp_queue/settings"
SETTINGS_DB = "/settings/settings_db/settings"

SOUND_RULE = {"Name": "first", "Disabled": False,
              "Condition": {"Op": "and", "Conditions": [["from", "=", "boss"]]},
              "Action": {"Actions": [["to_folder", "Junk"]]}}
SOUND_ADDRESS_RULE = {"Name": "first", "Disabled": False,
                      "Condition": {"Op": "and", "Conditions": [["to", "==", "old@" + DOMAIN]]},
                      "Action": {"Actions": [["transform_to_address", "old@* => new@" + DOMAIN]]}}


def user(email, **kw):
    return dict({"Email": email, "Password": "Pw-123456", "DisplayName": "Someone",
                 "Quota": 0, "AlternateEmails": []}, **kw)


def queue_settings(**params):
    conn = {"PluginName": "pgsqlSmtpQueue", "Host": "localhost", "Port": 5432, "Db": "q",
            "User": "orvo", "Pass": "", "MaxConn": 5, "MaxQueueItems": 20}
    conn.update(params)
    return {"Type": "pgsqlSmtpQueue", "ConnParams": conn}


def db_settings(**params):
    conn = {"Host": "localhost", "Port": 5432, "Db": "s", "User": "orvo", "Pass": "",
            "MaxConn": 40}
    conn.update(params)
    return {"Type": "pgsqlSettingsDB", "ConnParams": conn}


class WriteChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower())
        cls.app.__enter__()
        cls.api = cls.app.api()
        cls.api.ok("POST", USERS, json=user("alice@" + DOMAIN, Quota=7,
                                             AlternateEmails=["al@" + DOMAIN]))
        cls.api.ok("POST", GROUPS, json={"Name": "team", "Email": "team@" + DOMAIN})
        cls.api.ok("POST", REDIRECTS, json={"Email": "fwd@" + DOMAIN, "Name": "fwd",
                                            "Destinations": ["out@elsewhere.test"]})
        cls.api.ok("POST", INCOMING, json=dict(SOUND_RULE, Idx=-1))
        cls.api.ok("POST", ADDRESS_RULES, json=dict(SOUND_ADDRESS_RULE, Idx=-1))

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def state(self, path, key=None):
        """What a route keeps: its page as the API shows it, and for a
        settings page the setting group in the stored document."""
        def read():
            shown = self.api.ok("GET", path)
            if key is None:
                return shown
            doc = self.app.document()
            for part in key.split("."):
                doc = doc[part]
            return shown, doc
        return read

    def test_bad_bodies_are_refused_naming_the_field(self):
        alice = {u["Email"]: u for u in self.api.ok("GET", USERS)}["alice@" + DOMAIN]
        rule = lambda **kw: dict(SOUND_RULE, Idx=0, **kw)  # noqa: E731
        users, groups = self.state(USERS), self.state(GROUPS)
        redirects, incoming = self.state(REDIRECTS), self.state(INCOMING)
        outgoing, address = self.state(OUTGOING), self.state(ADDRESS_RULES)
        zarn, cals = self.state("/settings/zarn", "Zarn"), self.state("/settings/calendars", "Cals")
        main = self.state("/settings/main", "IMAP")
        queue = self.state(QUEUE_DB, "System.SmtpQueue")
        settings_db = self.state(SETTINGS_DB)
        cases = [
            (users, USERS, user("bob"), "Email must be an address"),
            (users, USERS, user("bob@other.test"), "Email must be an address of " + DOMAIN),
            (users, USERS, user("bob @" + DOMAIN), "Email must be an address"),
            (users, USERS, user("Bob <bob@%s>" % DOMAIN), "Email must be an address"),
            (users, USERS, user("bob@" + DOMAIN, Quota=-5), "Quota must not be negative"),
            (users, USERS, user("bob@" + DOMAIN, AlternateEmails=["b@x.test", "not an address"]),
             "AlternateEmails entry 2 must be an address"),
            # A change of a stored user is checked the same way.
            (users, USERS, dict(alice, Email="alice", Password=""), "Email must be an address"),
            (users, USERS, dict(alice, Quota=-1, Password=""), "Quota must not be negative"),
            (groups, GROUPS, {"Name": "g", "Email": "not an address"}, "Email must be an address"),
            (groups, GROUPS, {"Name": "g", "Email": "g@other.test"},
             "Email must be an address of " + DOMAIN),
            (groups, GROUPS, {"Name": "g", "Email": "g@" + DOMAIN, "AlternateEmails": ["x y@z.test"]},
             "AlternateEmails entry 1 must be an address"),
            (redirects, REDIRECTS, {"Email": "r@other.test", "Destinations": ["a@b.test"]},
             "Email must be an address of " + DOMAIN),
            (redirects, REDIRECTS, {"Email": "r@" + DOMAIN, "Destinations": ["nowhere"]},
             "Destinations entry 1 must be an address"),
            # {} would take the place of the first rule (Idx 0).
            (incoming, INCOMING, {}, "Condition must not be empty"),
            (incoming, INCOMING, rule(Condition=None, Action=None), "Condition must not be empty"),
            (incoming, INCOMING, rule(Action=None), "Action must not be empty"),
            (incoming, INCOMING, rule(Action={"Actions": []}), "Action must not be empty"),
            (incoming, INCOMING, rule(Condition={"Op": "and", "Conditions": [["size", ">", "x"]]}),
             'strconv.Atoi: parsing "x": invalid syntax'),
            (outgoing, OUTGOING, {"Idx": -1}, "Condition must not be empty"),
            (address, ADDRESS_RULES, {}, "Condition must not be empty"),
            (zarn, "/settings/zarn", {"WebHttpPort": 70000},
             "WebHttpPort must be a port number from 1 to 65535"),
            (zarn, "/settings/zarn", {"DesktopHttpsPort": -1},
             "DesktopHttpsPort must be a port number from 1 to 65535"),
            (zarn, "/settings/zarn", {"MaxSessionsPerUser": -4},
             "MaxSessionsPerUser must not be negative"),
            (cals, "/settings/calendars", {"ShowFromNWeeks": -1},
             "ShowFromNWeeks must not be negative"),
            (cals, "/settings/calendars", {"ShowFromNWeeks": 3, "ShowToNWeeks": -2},
             "ShowToNWeeks must not be negative"),
            (main, "/settings/main", {"IMAP": {"IMAPListenIP": "not-an-ip"}},
             "IMAP.IMAPListenIP must be an IP address"),
            (main, "/settings/main", {"SMTP": {"SMTPListenIP": "10.0.0.256"}},
             "SMTP.SMTPListenIP must be an IP address"),
            (main, "/settings/main", {"Main": {"ServerName": "my server <b>x</b>"}},
             "Main.ServerName must be a host name"),
            (queue, QUEUE_DB, queue_settings(Port=70000), "Port must be a port number from 1 to 65535"),
            (queue, QUEUE_DB, queue_settings(MaxConn=-1), "MaxConn must not be negative"),
            (queue, QUEUE_DB, queue_settings(MaxQueueItems=-3), "MaxQueueItems must not be negative"),
            (settings_db, SETTINGS_DB, db_settings(Port=0), "Port must be a port number from 1 to 65535"),
            (settings_db, SETTINGS_DB, db_settings(MaxConn=-40), "MaxConn must not be negative"),
        ]
        storage_path = "/domains/%s/mailstorage/settings" % DOMAIN
        storage, shown = self.state(storage_path, "System.MailStorages"), self.api.ok("GET", storage_path)
        figure = lambda **kw: dict(shown, Settings=dict(shown["Settings"], **kw))  # noqa: E731
        extra = dict(shown["Settings"]["MultiStorageConnects"][0], Port=-1)
        directory_path = "/domains/%s/userdb/%s/settings" % (DOMAIN, SID)
        directory, provider = self.state(directory_path), self.api.ok("GET", directory_path)
        cases += [
            (storage, storage_path, figure(Port=0), "Port must be a port number from 1 to 65535"),
            (storage, storage_path, figure(DefaultUserQuota=-1), "DefaultUserQuota must not be negative"),
            (storage, storage_path, figure(MultiStorageConnects=[extra]),
             "MultiStorageConnects[0].Port must be a port number from 1 to 65535"),
            (directory, directory_path, dict(provider, Params=dict(provider["Params"], Port=70000)),
             "Port must be a port number from 1 to 65535"),
            (directory, directory_path, dict(provider, Params=dict(provider["Params"], MaxConn=-2)),
             "MaxConn must not be negative"),
        ]
        main_doc = self.app.document()["Srv"]
        for read, path, body, error in cases:
            with self.subTest(path=path, body=body):
                before = read()
                self.assertEqual(self.api.refusal("POST", path, json=body), error)
                self.assertEqual(read(), before)
        self.assertEqual(self.app.document()["Srv"], main_doc)
        # The first incoming rule is the one stored at the start.
        self.assertEqual(self.api.ok("GET", INCOMING)[0]["Name"], "first")

    def test_good_values_pass_the_same_checks(self):
        self.api.ok("POST", USERS, json=user("Carol@" + DOMAIN.upper(), Quota=0,
                                             AlternateEmails=["carol@elsewhere.test"]))
        self.assertIn("carol@" + DOMAIN, [u["Email"] for u in self.api.ok("GET", USERS)])
        self.api.ok("POST", GROUPS, json={"Name": "more", "Email": "more@" + DOMAIN,
                                          "AlternateEmails": ["more@elsewhere.test"]})
        self.api.ok("POST", INCOMING, json=dict(SOUND_RULE, Name="second", Idx=-1))
        shown = self.api.ok("GET", "/settings/zarn")
        self.api.ok("POST", "/settings/zarn", json=dict(shown, WebHttpPort=65535,
                                                        MaxSessionsPerUser=0))
        self.assertEqual(self.api.ok("GET", "/settings/zarn")["WebHttpPort"], 65535)
        self.api.ok("POST", "/settings/main", json={"IMAP": {"IMAPListenIP": "::"},
                                                    "Main": {"ServerName": "mail.checks.test."}})
        page = self.api.ok("GET", "/settings/main")
        self.assertEqual((page["IMAP"]["IMAPListenIP"], page["Main"]["ServerName"]),
                         ("::", "mail.checks.test."))


class BulkDeletions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower())
        cls.app.__enter__()
        cls.api = cls.app.api()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def mailboxes(self):
        return {m["Email"]: m["Archived"] for m in
                self.api.ok("GET", "/domains/%s/mailstorage/mailboxes" % DOMAIN)["Mailboxes"]}

    def test_mailboxes_without_a_selection(self):
        path = "/domains/%s/mailstorage/mailboxes" % DOMAIN
        names = ["bulk%d@%s" % (i, DOMAIN) for i in range(4)]
        for a in names:
            self.app.add_user(a, "pw")
            c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
            c.login(a, "pw")
            c.logout()
        self.api.ok("POST", path + "/set_archive", params={"email": names[1], "archive": "1"})
        self.assertTrue(set(names) <= set(self.mailboxes()))
        # An empty search and access key select as much as none.
        self.assertIsNone(self.api.ok("DELETE", path, params={"search": "", "accessKey": ""}))
        self.assertEqual(self.mailboxes(), {names[1]: True})
        # The archived one goes when it is named.
        self.assertIsNone(self.api.ok("DELETE", path, params={"email": names[1]}))
        self.assertEqual(self.mailboxes(), {})
        self.assertIsNone(self.api.ok("DELETE", path))

    def test_pools_and_policies_without_a_selection(self):
        base = "/domains/%s/cidr_access" % DOMAIN
        pools, policy = base + "/pools", base + "/policy"
        for name in ("p1", "p2", "lab"):
            self.api.ok("POST", pools, json={"Name": name, "IPs": ["10.%d.0.0/16" % len(name)]})
        ids = [p["ID"] for p in self.api.ok("GET", pools)]
        udb = "/domains/%s/userdb/%s" % (DOMAIN, SID)
        for group in ("office", "remote"):
            self.api.ok("POST", udb + "/groups", json={"Name": group, "Email": group + "@" + DOMAIN})
            self.api.ok("POST", policy, json={"GroupName": group, "Pools": [{"ID": ids[0]}]})
        self.assertEqual(len(self.api.ok("GET", policy)), 2)
        # A search deletes its matches only.
        self.api.ok("DELETE", pools, params={"search": "LA"})
        self.assertEqual(sorted(p["Name"] for p in self.api.ok("GET", pools)), ["p1", "p2"])
        # No body and no search: every policy, then every pool.
        self.api.ok("DELETE", policy)
        self.assertEqual(self.api.ok("GET", policy), [])
        self.assertLessEqual({"office", "remote"},
                             set(self.api.ok("GET", policy + "/avaliable_groups")))
        self.api.ok("DELETE", pools, json={"ID": 0})
        self.assertEqual(self.api.ok("GET", pools), [])
        self.api.ok("DELETE", pools)


class Dump(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower())
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def test_the_open_queue_with_its_password_empty(self):
        node = self.app.node
        out = subprocess.run(node.command(CTL, "--yaml", "dump"), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = yaml.safe_load(out.stdout)
        entry = doc["SMTPQueue"]
        self.assertEqual((entry["Name"], entry["PluginName"]), ("pgsqlSmtpQueue", "pgsqlSmtpQueue"))
        self.assertTrue(entry["Description"])
        self.assertNotIn("MailDomain", entry)
        config = entry["Config"]
        self.assertEqual((config["Db"], config["Host"], config["Port"], config["User"]),
                         (self.app.queue_db, PG["socket"], int(PG["port"]), PG["user"]))
        self.assertEqual(config["Pass"], "")
        self.assertEqual(doc["General"]["System"]["SmtpQueue"]["Pass"], "")
        # The dump is made from copies: the stored settings keep the password.
        stored = self.app.document()["System"]["SmtpQueue"]
        self.assertEqual(stored["Pass"], PG["password"])
        self.assertEqual({k: config[k] for k in stored if k != "Pass"},
                         {k: v for k, v in stored.items() if k != "Pass"})
        if PG["password"]:
            self.assertNotIn(PG["password"], out.stdout)


if __name__ == "__main__":
    unittest.main()
