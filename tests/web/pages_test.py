"""The administration pages of the real app through its API, with Python
requests: domains and their storage entries, mailboxes, user directories
(the PostgreSQL one and slapd) and the dashboard, against the test run's
PostgreSQL server. Renames and moves end as the background tasks end them,
as imaplib sees them; a mailbox under rename refuses IMAP and SMTP logins."""

import base64
import hashlib
import imaplib
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest
import warnings

from admin_app import AdminApp, TableLock, tcp_connection, wait_result
from web_app import DOMAIN, PG, eventually, psql

warnings.simplefilter("ignore", ResourceWarning)
LDAPTEST_DIR = os.environ.get("ORVO_LDAPTEST_DIR", "")
FLAG_LIST = re.compile(rb"UID (\d+) FLAGS \(([^)]*)\)|FLAGS \(([^)]*)\) UID (\d+)")
MESSAGES = {
    "INBOX": [(r"(\Seen)", b"From: a@example.com\r\nSubject: one\r\n\r\nfirst body\r\n"),
              (r"(\Flagged \Answered)", b"From: b@example.com\r\nSubject: two\r\n\r\nsecond\r\n")],
    "Work": [(r"(\Draft)", b"From: d@example.com\r\nSubject: plan\r\n\r\nthe plan\r\n")],
}


def prefix_of(address):
    return hashlib.sha1(address.strip().lower().encode()).hexdigest()


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


class Pages(unittest.TestCase):
    """One app for a class; each test uses addresses of its own."""

    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower())
        cls.app.__enter__()
        cls.api = cls.app.api()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    # ---- mail as a client sees it

    def imap(self, address, password):
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(address, password)
        return c

    def fill(self, address, password):
        c = self.imap(address, password)
        self.assertEqual(c.create("Work")[0], "OK")
        for folder, messages in MESSAGES.items():
            for flags, body in messages:
                self.assertEqual(c.append(folder, flags, None, body)[0], "OK")
        c.logout()

    def seen(self, address, password):
        """Per folder: UIDVALIDITY and, by UID, the flags and the message."""
        c = self.imap(address, password)
        out = {"folders": sorted(l.decode().rsplit(" ", 1)[-1].strip('"') for l in c.list()[1])}
        for folder in MESSAGES:
            self.assertEqual(c.select(folder, readonly=True)[0], "OK")
            validity = c.response("UIDVALIDITY")[1][0]
            flags, bodies = {}, {}
            for line in c.uid("FETCH", "1:*", "(UID FLAGS)")[1]:
                m = FLAG_LIST.search(line)
                uid, names = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
                flags[int(uid)] = sorted(f for f in names.decode().split() if f != "\\Recent")
            for uid in flags:
                bodies[uid] = c.uid("FETCH", str(uid), "(BODY.PEEK[])")[1][0][1]
            out[folder] = {"uidvalidity": validity, "flags": flags, "bodies": bodies}
        c.logout()
        return out

    def imap_login_refused(self, address, password):
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
        try:
            c.login(address, password)
        except imaplib.IMAP4.error:
            return True
        finally:
            try:
                c.shutdown()
            except OSError:
                pass
        return False

    def smtp_auth_reply(self, address, password):
        """The reply to AUTH PLAIN with the address and password."""
        s = smtplib.SMTP("127.0.0.1", self.app.smtp_port, timeout=60)
        try:
            s.ehlo("client.test")
            token = base64.b64encode(b"\0" + address.encode() + b"\0" + password.encode())
            return s.docmd("AUTH", "PLAIN " + token.decode())
        finally:
            s.close()

    def rcpt_reply(self, address):
        with smtplib.SMTP("127.0.0.1", self.app.smtp_port, timeout=60) as s:
            s.ehlo("client.test")
            s.mail("sender@outside.test")
            return s.rcpt(address)

    # ---- state

    def document(self):
        return self.app.document()

    def marked(self, address):
        return psql(self.app.db, "select coalesce(data #> '{renaming_processes,users}' ? %s, "
                                 "false) from cluster_status" % quoted(address)) == "t"

    def add_user(self, address, password, quota=0):
        self.app.add_user(address, password, quota)

    def mailboxes(self, domain=DOMAIN, query=""):
        status, env = self.api.call("GET", "/domains/%s/mailstorage/mailboxes%s" % (domain, query))
        self.assertEqual(status, 200, env)
        return env


class Domains(Pages):
    def test_add_names_and_refusals(self):
        self.assertEqual(self.api.ok("POST", "/domains/add",
                                     json={"Domain": "  New-Domain.TEST \t", "Type": "pgStorage"}),
                         "new-domain.test")
        for name in ["new-domain.test", "NEW-DOMAIN.test", " new-domain.test"]:
            self.assertEqual(self.api.refusal("POST", "/domains/add",
                                              json={"Domain": name, "Type": "pgStorage"}),
                             "Domain already exists", name)
        for name, text in [("", "Domain name is empty"),
                           ("a b.test", "only letters, digits"),
                           ("a/b.test", "only letters, digits"),
                           ("bad\x01.test", "only letters, digits"),
                           ("x..test", "empty label"),
                           ("x.test.", "empty label"),
                           ("-x.test", "begins or ends"),
                           ("%s.test" % ("a" * 64), "longer than 63")]:
            error = self.api.refusal("POST", "/domains/add", json={"Domain": name, "Type": "pgStorage"})
            self.assertIn(text, error, name)
        self.assertEqual(self.api.refusal("POST", "/domains/add",
                                          json={"Domain": "other.test", "Type": "nope"}),
                         "plugin not found")
        self.assertEqual(self.api.refusal("POST", "/domains/add",
                                          json={"Domain": "other.test", "Type": "pgsqlUserDB"}),
                         "plugin not found")
        status, env = self.api.call("POST", "/domains/add", data="{",
                                    headers={"Content-Type": "application/json"})
        self.assertEqual(status, 400, env)

        # A new domain: an empty storage entry of its kind, no providers.
        page = self.api.ok("GET", "/domains/new-domain.test/mailstorage/settings")
        self.assertEqual(page["Type"], "pgStorage")
        self.assertEqual(page["Settings"]["Domain"], "new-domain.test")
        self.assertEqual(page["Settings"]["PluginName"], "pgStorage")
        self.assertTrue(page["Settings"]["StorageNotReady"])
        meta = {d["Name"]: d for d in self.api.ok("GET", "/server_meta")["Domains"]}
        self.assertEqual(meta["new-domain.test"]["UDBProviders"], [])
        self.assertNotEqual(meta[DOMAIN]["UDBProviders"], [])
        board = {d["Domain"]: d for d in self.api.ok("GET", "/dashboard")["Domains"]}
        self.assertIsNone(board["new-domain.test"]["UserDBProviders"])
        self.assertEqual(self.api.refusal("GET", "/domains/none.test/mailstorage/settings"),
                         "no storage with domain: none.test")

    def test_storage_entry_passwords_check_and_save(self):
        domain = "store.test"
        main_db, extra_db = self.app.db + "_store", self.app.db + "_store2"
        for db in (main_db, extra_db):
            psql("postgres", "drop database if exists %s with (force)" % db)
            psql("postgres", "create database %s" % db)
        self.addCleanup(lambda: [psql("postgres", "drop database if exists %s with (force)" % db)
                                 for db in (main_db, extra_db)])
        self.api.ok("POST", "/domains/add", json={"Domain": domain, "Type": "pgStorage"})
        path = "/domains/%s/mailstorage/settings" % domain
        new = self.api.ok("GET", path + "/new?type=pgStorage")
        self.assertEqual(new["Type"], "pgStorage")
        entry = dict(new["Settings"], **tcp_connection(main_db), AccessKey="main",
                     StorageNotReady=False)
        extra = dict(tcp_connection(extra_db), AccessKey="extra", MailboxDistributionPattern="")
        entry["MultiStorageConnects"] = [extra]
        entry["SmartHost"] = {"Host": "relay.test", "Port": 587, "User": "relay", "Pass": "relay-pw"}
        self.assertIsNone(self.api.ok("POST", path + "/check", json={"Type": "pgStorage",
                                                                    "Settings": entry}))
        self.assertEqual(self.api.refusal("POST", path + "/check",
                                          json={"Type": "other", "Settings": entry}), "unkown type")
        self.assertEqual(self.api.refusal("POST", path, json={"Type": "", "Settings": entry}),
                         "unkown type")

        # The second additional database fails: named by its access key.
        bad = dict(extra, AccessKey="bad", Pass="wrong-password")
        error = self.api.refusal("POST", path + "/check", json={
            "Type": "pgStorage", "Settings": dict(entry, MultiStorageConnects=[extra, bad])})
        self.assertTrue(error.startswith("bad: "), error)
        self.assertIn("password authentication failed", error)
        error = self.api.refusal("POST", path + "/check", json={
            "Type": "pgStorage", "Settings": dict(entry, Pass="wrong-password")})
        self.assertIn("password authentication failed", error)

        self.assertIsNone(self.api.ok("POST", path, json={"Type": "pgStorage", "Settings": entry}))
        shown = self.api.ok("GET", path)["Settings"]
        self.assertEqual((shown["Pass"], shown["MultiStorageConnects"][0]["Pass"],
                          shown["SmartHost"]["Pass"]), ("", "", ""))
        self.assertEqual(shown["Host"], "127.0.0.1")
        stored = self.stored_entry(domain)
        self.assertEqual((stored["Pass"], stored["MultiStorageConnects"][0]["Pass"],
                          stored["SmartHost"]["Pass"]), (PG["password"], PG["password"], "relay-pw"))

        # The reply saved as it is keeps every password, and checks with them.
        self.assertIsNone(self.api.ok("POST", path + "/check", json={"Type": "pgStorage",
                                                                    "Settings": shown}))
        self.assertIsNone(self.api.ok("POST", path, json={"Type": "pgStorage", "Settings": shown}))
        self.assertTrue(eventually(lambda: self.stored_entry(domain)["Pass"] == PG["password"]))
        stored = self.stored_entry(domain)
        self.assertEqual((stored["MultiStorageConnects"][0]["Pass"], stored["SmartHost"]["Pass"]),
                         (PG["password"], "relay-pw"))

        # An empty password stands for the stored one only towards the same
        # server, database and user.
        for key, value in [("Host", "localhost"), ("User", "postgres"), ("MboxesDb", "postgres")]:
            error = self.api.refusal("POST", path + "/check", json={
                "Type": "pgStorage", "Settings": dict(shown, **{key: value})})
            self.assertTrue("password" in error or "authentication" in error, (key, error))
        moved = dict(shown, MultiStorageConnects=[dict(shown["MultiStorageConnects"][0],
                                                       Host="localhost")])
        error = self.api.refusal("POST", path + "/check", json={"Type": "pgStorage",
                                                               "Settings": moved})
        self.assertTrue(error.startswith("extra: "), error)

        # A body that cannot be read leaves the entry as it was.
        status, _ = self.api.call("POST", path, json={"Type": "pgStorage",
                                                      "Settings": {"Port": "not a number"}})
        self.assertNotEqual(status, 200)
        self.assertEqual(self.api.ok("GET", path)["Settings"]["Host"], "127.0.0.1")

    def stored_entry(self, domain):
        for e in self.document()["System"]["MailStorages"]:
            if e["Domain"] == domain:
                return e
        return None

    def test_access_key_rename(self):
        path = "/domains/%s/mailstorage/settings/change_access_key" % DOMAIN
        for body, text in [({"old": "", "new": "x"}, "Key is empty"),
                           ({"old": "main", "new": ""}, "Key is empty"),
                           ({"old": "main", "new": "main"}, "Key must be unique"),
                           ({"old": "main", "new": "second"}, "Key must be unique"),
                           ({"old": "nothing", "new": "fresh"}, "Can't find saved connection")]:
            self.assertEqual(self.api.refusal("POST", path, json=body), text, body)
        self.add_user("keys@" + DOMAIN, "pw")
        self.imap("keys@" + DOMAIN, "pw").logout()
        self.assertIsNone(self.api.ok("POST", path, json={"old": "main", "new": "first"}))
        listing = self.mailboxes(query="?search=keys@")["result"]
        self.assertEqual(listing["MultistorageAccessKeys"], ["first", "second"])
        self.assertEqual(listing["Mailboxes"][0]["MultistorageAccessKey"], "first")
        self.assertIsNone(self.api.ok("POST", path, json={"old": "first", "new": "main"}))
        self.assertEqual(self.mailboxes(query="?search=keys@")["result"]["MultistorageAccessKeys"],
                         ["main", "second"])

    def test_delete_domain_keeps_its_mail(self):
        domain = "gone.test"
        self.api.ok("POST", "/domains/add", json={"Domain": domain, "Type": "pgStorage"})
        entry = dict(self.api.ok("GET", "/domains/%s/mailstorage/settings/new?type=pgStorage"
                                 % domain)["Settings"], **tcp_connection(self.app.mail_db),
                     StorageNotReady=False)
        self.api.ok("POST", "/domains/%s/mailstorage/settings" % domain,
                    json={"Type": "pgStorage", "Settings": entry})
        sid = self.api.ok("POST", "/domains/%s/userdb/add" % domain,
                          json={"Name": "gone users", "Type": "pgsqlUserDB"})
        self.assertTrue(eventually(lambda: any(p["SourceID"] == sid for p in
                                               self.document()["System"]["UserDBProviders"])))
        before = psql(self.app.mail_db, "select count(*) from mailboxes")
        self.assertIsNone(self.api.ok("DELETE", "/domains/" + domain))
        self.assertNotIn(domain, [d["Name"] for d in self.api.ok("GET", "/server_meta")["Domains"]])

        def forgotten():
            doc = self.document()["System"]
            return (all(e["Domain"] != domain for e in doc["MailStorages"]) and
                    all(p["SourceID"] != sid for p in doc["UserDBProviders"]))
        self.assertTrue(eventually(forgotten))
        self.assertEqual(psql(self.app.mail_db, "select count(*) from mailboxes"), before)
        # Deleting a domain without an entry succeeds.
        self.assertIsNone(self.api.ok("DELETE", "/domains/never.test"))


class Renames(Pages):
    def test_domain_rename_ends_with_the_same_mail_under_the_new_name(self):
        old, new = "dan@" + DOMAIN, "dan@renamed.test"
        self.add_user(old, "dan-pw")
        self.fill(old, "dan-pw")
        before = self.seen(old, "dan-pw")
        self.api.ok("POST", "/domains/add", json={"Domain": "taken.test", "Type": "pgStorage"})
        for to in ["taken.test", "TAKEN.Test", DOMAIN.upper()]:
            self.assertEqual(self.api.refusal("POST", "/domains/%s/rename" % DOMAIN,
                                              params={"to": to}), "Domain already exists", to)
        self.assertIn("Invalid domain name",
                      self.api.refusal("POST", "/domains/%s/rename" % DOMAIN,
                                       params={"to": "bad name"}))
        self.assertIsNone(self.api.ok("GET", "/domains/%s/rename" % DOMAIN))

        # The storage's tables of the mailbox are held, so the rename waits
        # on them and stays in view.
        lock = TableLock(self.app.mail_db, prefix_of(old) + "_message")
        try:
            self.assertIsNone(self.api.ok("POST", "/domains/%s/rename" % DOMAIN,
                                          params={"to": "Renamed.TEST"}))
            self.assertEqual(self.api.ok("GET", "/domains/%s/rename" % DOMAIN), {"error": ""})
            self.assertTrue(eventually(lambda: self.api.refusal(
                "POST", "/domains/%s/rename" % DOMAIN, params={"to": "third.test"}) ==
                "Domain already renaming"))
            meta = {d["Name"]: d for d in self.api.ok("GET", "/server_meta")["Domains"]}
            self.assertTrue(meta[DOMAIN]["IsRenaming"])
            self.assertTrue(self.imap_login_refused(old, "dan-pw"))
            self.assertEqual(self.smtp_auth_reply(old, "dan-pw"),
                             (500, b"Mailbox rename in process."))
        finally:
            lock.release()
        status = wait_result(lambda: self.api.ok("GET", "/domains/%s/rename" % DOMAIN),
                             lambda s: s is None)
        self.assertIsNone(status, self.app.output()[-3000:])
        names = [d["Name"] for d in self.api.ok("GET", "/server_meta")["Domains"]]
        self.assertIn("renamed.test", names)
        self.assertNotIn(DOMAIN, names)
        self.assertEqual(self.seen(new, "dan-pw"), before)
        # Back, for the other tests of the class.
        self.api.ok("POST", "/domains/renamed.test/rename", params={"to": DOMAIN})
        self.assertIsNone(wait_result(lambda: self.api.ok("GET", "/domains/renamed.test/rename"),
                                      lambda s: s is None))
        self.assertTrue(eventually(lambda: DOMAIN in [
            d["Name"] for d in self.api.ok("GET", "/server_meta")["Domains"]]))

    def test_mailbox_rename_and_move(self):
        old, new = "ann@" + DOMAIN, "bea@" + DOMAIN
        self.add_user(old, "ann-pw")
        self.add_user("joann@" + DOMAIN, "x")
        self.fill(old, "ann-pw")
        self.imap("joann@" + DOMAIN, "x").logout()
        before = self.seen(old, "ann-pw")
        path = "/domains/%s/mailstorage/mailboxes/%s" % (DOMAIN, old)
        self.assertEqual(self.api.refusal("POST", path + "/rename", params={"to": "joann"}),
                         "Mailbox already exists")
        self.assertEqual(self.api.refusal("POST", path + "/rename", params={"to": "JoAnn"}),
                         "Mailbox already exists")
        self.assertIsNone(self.api.ok("POST", path + "/rename", params={"to": "ANN"}))
        self.assertFalse(self.marked(old))

        lock = TableLock(self.app.mail_db, prefix_of(old) + "_message")
        try:
            self.assertIsNone(self.api.ok("POST", path + "/rename", params={"to": "Bea"}))
            self.assertTrue(self.marked(old))
            self.assertEqual(self.api.refusal("POST", path + "/rename", params={"to": "cid"}),
                             "Mailbox already renaming")
            self.assertEqual(self.api.refusal("POST", path + "/change_storage",
                                              params={"new_access_key": "second"}),
                             "Mailbox already renaming")
            self.assertEqual(self.api.refusal("DELETE", "/domains/%s/mailstorage/mailboxes"
                                              % DOMAIN, params={"email": old}),
                             "Mailbox already renaming")
            self.assertTrue(self.imap_login_refused(old, "ann-pw"))
            self.assertEqual(self.smtp_auth_reply(old, "ann-pw"),
                             (500, b"Mailbox rename in process."))
        finally:
            lock.release()
        self.assertTrue(eventually(lambda: not self.marked(old), 120), self.app.output()[-3000:])
        # The directory follows the mailbox as the administrator changes it.
        psql(self.app.users_db, "update emails set email = %s where email = %s"
             % (quoted(new), quoted(old)))
        self.assertEqual(self.seen(new, "ann-pw"), before)
        listing = self.mailboxes(query="?search=%40" + DOMAIN)["result"]["Mailboxes"]
        self.assertIn(new, [m["Email"] for m in listing])
        self.assertNotIn(old, [m["Email"] for m in listing])

        # The move to the domain's second database, with its progress.
        move = "/domains/%s/mailstorage/mailboxes/%s/change_storage" % (DOMAIN, new.upper())
        started = self.api.ok("POST", move, params={"new_access_key": "second"})
        self.assertEqual(set(started), {"Active", "Percent", "Error", "LastUpdate", "Data"})
        seen_states = [started]
        final = wait_result(lambda: self.api.ok("GET", move),
                            lambda s: seen_states.append(s) or not s["Active"])
        self.assertEqual(final["Error"], "", seen_states)

        def moved():
            rows = self.mailboxes(query="?search=" + new)["result"]["Mailboxes"]
            return rows and rows[0]["MultistorageAccessKey"] == "second" and not self.marked(new)
        self.assertTrue(eventually(moved, 120), self.app.output()[-3000:])
        self.assertEqual(self.seen(new, "ann-pw"), before)
        # A key that no database of the domain has is refused, and the
        # mailbox stays where it is.
        self.assertEqual(self.api.refusal("POST", move, params={"new_access_key": "nowhere"}),
                         'No storage database with the access key "nowhere"')
        self.assertFalse(self.marked(new))
        rows = self.mailboxes(query="?search=" + new)["result"]["Mailboxes"]
        self.assertEqual(rows[0]["MultistorageAccessKey"], "second")
        self.assertEqual(self.seen(new, "ann-pw"), before)


class Mailboxes(Pages):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.names = ["list%d@%s" % (i, DOMAIN) for i in range(1, 6)]
        quotas = [0, 10, 0, 20, 0]
        others = ["d%d@%s" % (i, DOMAIN) for i in range(1, 5)] + ["e1@" + DOMAIN]
        for i, a in enumerate(cls.names + others):
            cls.app.add_user(a, "pw", quotas[i] if i < len(quotas) else 0)
        for a in cls.names + others:
            c = imaplib.IMAP4("127.0.0.1", cls.app.port, timeout=60)
            c.login(a, "pw")
            c.logout()
        # A mailbox whose user the directory no longer knows has no quota of
        # its own.
        psql(cls.app.users_db, "delete from emails where email = 'list1@%s'" % DOMAIN)

    def test_listing_pages_search_and_figures(self):
        c = self.imap("list2@" + DOMAIN, "pw")
        body = b"Subject: big\r\n\r\n" + b"x" * (1024 * 1024) + b"\r\n"
        self.assertEqual(c.append("INBOX", None, None, body)[0], "OK")
        c.logout()
        env = self.mailboxes(query="?search=list&page=0")
        self.assertEqual(env["total"], 5)
        everything = [m["Email"] for m in env["result"]["Mailboxes"]]
        self.assertEqual(everything, sorted(everything))
        self.assertEqual(env["total"], len(everything))
        for m in self.names:
            self.assertIn(m, everything)
        self.assertEqual(env["result"]["Type"], "pgStorage")
        self.assertEqual(env["result"]["MultistorageAccessKeys"], ["main", "second"])
        pages = []
        for page in (1, 2, 3):
            e = self.mailboxes(query="?search=LIST&size=2&page=%d" % page)
            self.assertEqual(e["total"], len(everything))
            pages += [m["Email"] for m in e["result"]["Mailboxes"]]
        self.assertEqual(pages, everything)
        self.assertEqual(self.mailboxes(query="?search=zzz-nothing")["result"]["Mailboxes"], [])
        self.assertNotIn("total", self.mailboxes(query="?search=zzz-nothing"))
        # Unreadable page numbers count as 0: everything.
        self.assertEqual(len(self.mailboxes(query="?search=list&page=x&size=y")["result"]["Mailboxes"]),
                         len(everything))
        self.assertEqual(self.mailboxes(query="?access_key=second")["result"]["Mailboxes"], [])

        items = {m["Email"]: m for m in self.mailboxes(query="?search=list")["result"]["Mailboxes"]}
        l2 = items["list2@" + DOMAIN]
        self.assertEqual((l2["Count"], l2["Quota"], l2["RecoverySize"]), (1, "10 MB", "0.00 MB"))
        self.assertEqual(l2["Size"], "1.00 MB")
        self.assertEqual(l2["QuotaUsed"], "10%")
        self.assertEqual(l2["Prefix"], prefix_of("list2@" + DOMAIN))
        self.assertFalse(l2["Archived"])
        default = self.api.ok("GET", "/domains/%s/mailstorage/settings" % DOMAIN)["Settings"]
        self.assertEqual(items["list1@" + DOMAIN]["Quota"], "%d MB" % default["DefaultUserQuota"])
        self.assertEqual(items["list1@" + DOMAIN]["QuotaUsed"], "0%")
        self.assertEqual((items["list3@" + DOMAIN]["Quota"], items["list3@" + DOMAIN]["QuotaUsed"]),
                         ("0 MB", "0%"))

    def test_archive_delete_and_recovery(self):
        path = "/domains/%s/mailstorage/mailboxes" % DOMAIN
        for value, archived in [("1", True), ("yes", False), ("T", True), ("0", False),
                                ("True", True), ("", False), ("TRUE", True)]:
            self.assertIsNone(self.api.ok("POST", path + "/set_archive",
                                          params={"email": "D3@" + DOMAIN.upper(), "archive": value}))
            rows = self.mailboxes(query="?search=d3@")["result"]["Mailboxes"]
            self.assertEqual(rows[0]["Archived"], archived, value)
            self.assertEqual(self.rcpt_reply("d3@" + DOMAIN)[0], 550 if archived else 250, value)
        self.assertIn("Mailbox (d3@%s) archived" % DOMAIN, self.app.output())

        self.assertIsNone(self.api.ok("POST", path + "/clear_recovery",
                                      params={"email": "d4@" + DOMAIN}))
        # A mailbox that does not exist gets no task.
        for email in ("nobody@" + DOMAIN, "d4@other.test", "d4"):
            self.assertEqual(self.api.refusal("POST", path + "/clear_recovery",
                                              params={"email": email}), "Mailbox does not exist")
        self.assertIsNone(self.api.ok("POST", path + "/clear_recovery", params={"search": "d2@"}))
        # A search deletes the matches that are not archived; a named
        # mailbox goes even when archived.
        self.assertIsNone(self.api.ok("DELETE", path, params={"search": "d3@"}))
        self.assertEqual(len(self.mailboxes(query="?search=d3@")["result"]["Mailboxes"]), 1)
        self.assertIsNone(self.api.ok("DELETE", path, params={"search": "d4@"}))
        self.assertEqual(self.mailboxes(query="?search=d4@")["result"]["Mailboxes"], [])
        self.assertIsNone(self.api.ok("DELETE", path, params={"email": "d3@" + DOMAIN}))
        self.assertEqual(self.mailboxes(query="?search=d3@")["result"]["Mailboxes"], [])
        self.assertEqual(self.tables(prefix_of("d3@" + DOMAIN)), 0)
        self.assertFalse(self.marked("d3@" + DOMAIN))

    def tables(self, prefix):
        return int(psql(self.app.mail_db, "select count(*) from pg_tables where tablename like %s"
                        % quoted(prefix + "%")))

    def test_export_with_progress(self):
        address = "e1@" + DOMAIN
        c = self.imap(address, "pw")
        self.assertEqual(c.append("INBOX", r"(\Seen)", None, b"Subject: e\r\n\r\nexported\r\n")[0],
                         "OK")
        c.logout()
        target = tempfile.mkdtemp(prefix="orvo-export-")
        self.addCleanup(shutil.rmtree, target, True)
        path = "/domains/%s/mailstorage/mailboxes/%s/export" % (DOMAIN, address)
        self.assertIsNone(self.api.ok("POST", path, json={"TargetFolder": target}))
        info = wait_result(lambda: self.api.ok("GET", path), lambda i: not i["Active"])
        self.assertEqual(info["Error"], "", info)
        found = subprocess.run(["grep", "-rl", "exported", target], capture_output=True, text=True)
        self.assertTrue(found.stdout.strip(), info)


class Directories(Pages):
    def test_providers_users_groups_and_redirects(self):
        base = "/domains/%s/userdb" % DOMAIN
        self.assertEqual(self.api.refusal("POST", base + "/add",
                                          json={"Name": "users", "Type": "pgsqlUserDB"}),
                         "Provider name already exists")
        self.assertEqual(self.api.refusal("POST", base + "/add",
                                          json={"Name": "x", "Type": "pgStorage"}),
                         "plugin not found")
        self.api.ok("POST", "/domains/add", json={"Domain": "dirs.test", "Type": "pgStorage"})
        other = self.api.ok("POST", "/domains/dirs.test/userdb/add",
                            json={"Name": "users", "Type": "pgsqlUserDB"})
        self.assertRegex(other, "^[0-9a-f]{32}$")
        sid = "users"
        # Another domain's source ID is no provider of this domain...
        for method, sub, body in [("GET", "/users", None), ("POST", "/users", {"Email": "x@y"}),
                                  ("DELETE", "/users", {"Uid": "1"}), ("GET", "/groups", None),
                                  ("POST", "/groups", {"Name": "g"}),
                                  ("DELETE", "/groups", {"Gid": "1"}), ("GET", "/redirects", None),
                                  ("POST", "/redirects", {"Email": "r@x"}),
                                  ("DELETE", "/redirects", {"Rid": "1"}),
                                  ("POST", "/settings", {"Type": "pgsqlUserDB"}),
                                  ("POST", "/settings/check", {"Type": "pgsqlUserDB"}),
                                  ("POST", "/groups/1/user", {"Ids": ["1"], "Action": "add"})]:
            self.assertEqual(self.api.refusal(method, "%s/%s%s" % (base, other, sub), json=body),
                             "Unknown provider", (method, sub))
        # ...but its settings read and its removal are by source ID alone.
        self.assertEqual(self.api.ok("GET", "%s/%s/settings" % (base, other))["Name"], "users")
        self.assertEqual(self.api.refusal("GET", base + "/nothing/settings"),
                         "no userdb provider with this source id")
        self.assertEqual(self.api.refusal("POST", base + "/nothing/groups/1/user",
                                          json={"Ids": [], "Action": "add"}), "Empty ids")

        users = "%s/%s/users" % (base, sid)
        self.api.ok("POST", users, json={"Email": "Alice@" + DOMAIN, "Password": "alice-pw",
                                         "DisplayName": "<b>x</b>", "Quota": 7,
                                         "AlternateEmails": ["al@" + DOMAIN]})
        listed = {u["Email"]: u for u in self.api.ok("GET", users)}
        alice = listed["alice@" + DOMAIN]
        self.assertEqual((alice["DisplayName"], alice["Quota"], alice["Password"],
                          alice["AlternateEmails"]), ("<b>x</b>", 7, "", ["al@" + DOMAIN]))
        self.imap("alice@" + DOMAIN, "alice-pw").logout()
        self.assertIn("already exists", self.api.refusal("POST", users, json={
            "Email": "alice@" + DOMAIN, "Password": "x", "DisplayName": "Another"}))
        # A change without a password keeps it.
        self.api.ok("POST", users, json=dict(alice, DisplayName="Alice", Password=""))
        self.imap("alice@" + DOMAIN, "alice-pw").logout()

        groups = "%s/%s/groups" % (base, sid)
        self.api.ok("POST", groups, json={"Name": "Отдел \"A\"", "Email": "dept@" + DOMAIN})
        self.api.ok("POST", groups, json={"Name": "all", "Email": "all@" + DOMAIN})
        listed = {g["Name"]: g for g in self.api.ok("GET", groups)}
        dept, every = listed["Отдел \"A\""], listed["all"]
        self.api.ok("POST", "%s/%s/user" % (groups, dept["Gid"]),
                    json={"Ids": [alice["Uid"]], "Action": "add"})
        self.api.ok("POST", "%s/%s/group" % (groups, every["Gid"]),
                    json={"Ids": [dept["Gid"]], "Action": "add"})
        self.api.ok("POST", "%s/%s/user" % (groups, every["Gid"]),
                    json={"Ids": [alice["Uid"]], "Action": "other"})
        listed = {g["Name"]: g for g in self.api.ok("GET", groups)}
        self.assertEqual(listed["Отдел \"A\""]["MemberUsers"], [alice["Uid"]])
        self.assertEqual(listed["all"]["MemberGroups"], [dept["Gid"]])
        self.assertEqual(listed["all"]["MemberUsers"], [])
        self.api.ok("POST", "%s/%s/user" % (groups, dept["Gid"]),
                    json={"Ids": [alice["Uid"]], "Action": "delete"})
        self.assertEqual({g["Name"]: g for g in self.api.ok("GET", groups)}["Отдел \"A\""]
                         ["MemberUsers"], [])
        self.assertEqual(self.api.refusal("POST", "%s/%s/user" % (groups, dept["Gid"]),
                                          json={"Ids": [], "Action": "add"}), "Empty ids")
        self.api.ok("DELETE", groups, json={"Gid": every["Gid"]})
        self.assertNotIn("all", [g["Name"] for g in self.api.ok("GET", groups)])

        redirects = "%s/%s/redirects" % (base, sid)
        self.api.ok("POST", redirects, json={"Email": "fwd@" + DOMAIN, "Name": "<i>fwd</i>",
                                             "Destinations": ["out@elsewhere.test"]})
        r = [x for x in self.api.ok("GET", redirects) if x["Email"] == "fwd@" + DOMAIN][0]
        self.assertEqual((r["Name"], r["Destinations"]), ("<i>fwd</i>", ["out@elsewhere.test"]))
        self.api.ok("DELETE", redirects, json={"Rid": r["Rid"]})
        self.assertEqual([x for x in self.api.ok("GET", redirects) if x["Email"] == "fwd@" + DOMAIN],
                         [])
        self.api.ok("DELETE", users, json={"Uid": alice["Uid"]})
        self.assertTrue(self.imap_login_refused("alice@" + DOMAIN, "alice-pw"))
        self.assertIsNone(self.api.ok("DELETE", "%s/%s" % (base, other)))
        self.assertIsNone(self.api.ok("DELETE", base + "/never-was"))

    def providers(self):
        return self.document()["System"]["UserDBProviders"]

    def test_settings_passwords_and_checks(self):
        path = "/domains/%s/userdb/users/settings" % DOMAIN
        shown = self.api.ok("GET", path)
        self.assertEqual((shown["Type"], shown["Name"], shown["Email"], shown["Params"]["Pass"]),
                         ("pgsqlUserDB", "users", "", ""))
        # Over TCP the server asks for the password.
        params = dict(shown["Params"], Host="127.0.0.1", Pass=PG["password"])
        self.assertIsNone(self.api.ok("POST", path + "/check", json=dict(shown, Params=params)))
        before = self.providers()
        self.assertIsNone(self.api.ok("POST", path, json=dict(shown, Params=params,
                                                              UseInGal=True)))
        self.assertTrue(eventually(lambda: [p for p in self.providers() if p["SourceID"] == "users"]
                                   [0]["Host"] == "127.0.0.1"))
        shown = self.api.ok("GET", path)
        self.assertEqual((shown["Params"]["Pass"], shown["UseInGal"]), ("", True))
        # Saved as shown, the password stays and the provider still works.
        self.assertIsNone(self.api.ok("POST", path + "/check", json=shown))
        self.assertIsNone(self.api.ok("POST", path, json=shown))
        stored = [p for p in self.providers() if p["SourceID"] == "users"][0]
        self.assertEqual(stored["Pass"], PG["password"])
        self.add_user("dir@" + DOMAIN, "dir-pw")
        self.imap("dir@" + DOMAIN, "dir-pw").logout()
        # Towards another host or user the empty password stays empty.
        for key, value in [("Host", "localhost"), ("User", "postgres"), ("Db", "postgres")]:
            error = self.api.refusal("POST", path + "/check",
                                     json=dict(shown, Params=dict(shown["Params"], **{key: value})))
            self.assertTrue("password" in error or "authentication" in error, (key, error))
        # A failing check leaves the providers as they were, and no check
        # adds one.
        count = len(self.providers())
        meta = {d["Name"]: d for d in self.api.ok("GET", "/server_meta")["Domains"]}
        self.assertEqual(len(meta[DOMAIN]["UDBProviders"]),
                         len([p for p in self.providers() if p["MailDomain"] == DOMAIN]))
        self.assertEqual(len(self.providers()), count)
        self.assertEqual(len(before), count)
        status, _ = self.api.call("POST", path, json=dict(shown, Params={"Port": "x"}))
        self.assertNotEqual(status, 200)

    @unittest.skipUnless(LDAPTEST_DIR, "needs the slapd fixture")
    def test_ldap_provider(self):
        with open(os.path.join(LDAPTEST_DIR, "params")) as f:
            ldap = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        base = "/domains/%s/userdb" % DOMAIN
        sid = self.api.ok("POST", base + "/add", json={"Name": "ldap", "Type": "ldapUserDB"})
        path = "%s/%s/settings" % (base, sid)
        shown = self.api.ok("GET", path)
        self.assertEqual(shown["Type"], "ldapUserDB")
        params = dict(shown["Params"], ConnectURIs=["ldap://127.0.0.1:%s" % ldap["plain_port"]],
                      ConnectBindDN=ldap["svc_dn"], ConnectPassword=ldap["svc_password"],
                      ConnectBaseDN=ldap["base"], UserObjectclass="inetOrgPerson",
                      UserMailAttr="mail", GroupObjectclass="groupOfNames", GroupNameAttr="cn",
                      GroupMailAttr="mail", GroupMemberAttr="member", UserRDNAttr="uid")
        self.assertIsNone(self.api.ok("POST", path + "/check",
                                      json=dict(shown, Params=params, Email="u1@example.org")))
        error = self.api.refusal("POST", path + "/check", json=dict(
            shown, Params=dict(params, ConnectURIs=["ldap://127.0.0.1:1"]),
            Email="u1@example.org"))
        self.assertEqual(error, "not connected")
        self.assertIsNone(self.api.ok("POST", path, json=dict(shown, Params=params)))
        shown = self.api.ok("GET", path)
        self.assertEqual(shown["Params"]["ConnectPassword"], "")
        self.assertIsNone(self.api.ok("POST", path, json=shown))
        self.assertTrue(eventually(lambda: [p for p in self.providers() if p["SourceID"] == sid]
                                   [0].get("ConnectPassword") == ldap["svc_password"]))
        self.assertEqual(self.api.refusal("GET", "%s/%s/users" % (base, sid)), "unimplemented")
        self.assertIsNone(self.api.ok("DELETE", "%s/%s" % (base, sid)))


class Dashboard(Pages):
    def test_blocks_and_zone_lines(self):
        self.api.ok("POST", "/domains/add", json={"Domain": "Пример.test", "Type": "pgStorage"})
        board = self.api.ok("GET", "/dashboard")
        doc = self.document()
        server = doc["Srv"]["ServerName"]
        self.assertEqual(board["AntispamBlock"], {"Type": "Milter-agent",
                                                  "Enabled": doc["SpamAV"]["MilterScan"],
                                                  "Host": doc["SpamAV"]["MilterHostPort"]})
        self.assertEqual(board["SmtpBlock"], {"Server": server, "Port": self.app.smtp_port,
                                              "SSL": ""})
        self.assertEqual(board["ImapBlock"], {"Server": server, "Port": self.app.port, "SSL": ""})
        port = doc["HTTP"]["PlainPort"] or 8808
        self.assertEqual(board["DavBlock"], {"BooksUrl": "http://%s:%d/carddav/" % (server, port),
                                             "CalsUrl": "http://%s:%d/caldav/" % (server, port)})
        self.assertTrue(board["SmtpQueueBlock"]["Type"])
        self.assertEqual(board["SmtpQueueBlock"]["Host"], PG["socket"])
        self.assertGreaterEqual(board["MailboxBlock"]["Used"], 0)
        blocks = {b["Domain"]: b for b in board["Domains"]}
        self.assertEqual(blocks[DOMAIN]["MailStorage"], "PostgreSQL mail storage v2, " + PG["socket"])
        self.assertEqual(len(blocks[DOMAIN]["UserDBProviders"]), 1)
        self.assertTrue(blocks[DOMAIN]["UserDBProviders"][0].startswith("PostgreSQL User DB, "))
        self.assertIsNone(blocks["пример.test"]["UserDBProviders"])
        d, s = DOMAIN, server
        smtp = doc["SMTP"]["PlainListenPort"]
        self.assertEqual(blocks[DOMAIN]["DNS"].split("\n"), [
            "%s.           \tIN\tMX\t10\t%s." % (d, s),
            "%s.           \tIN\tTXT\t\"v=spf1 mx -all\"" % d,
            "_dmarc.%s.    \tIN\tTXT\t\"v=DMARC1; p=quarantine; rua=mailto:abuse@%s\"" % (d, d),
            "imap.%s.      \tIN\tCNAME\t%s." % (d, s),
            "smtp.%s.      \tIN\tCNAME\t%s." % (d, s),
            "_smtp._tcp.%s.\tIN\tSRV\t10\t0\t%d\t%s." % (d, smtp, s)])
        idna = "xn--e1afmkfd.test"
        self.assertTrue(all(idna in line for line in blocks["пример.test"]["DNS"].split("\n")))
        # The lines are a valid zone.
        zone = tempfile.NamedTemporaryFile("w", suffix=".zone", delete=False)
        self.addCleanup(os.unlink, zone.name)
        zone.write("$ORIGIN %s.\n$TTL 3600\n@ IN SOA ns1.%s. hostmaster.%s. 1 3600 600 86400 60\n"
                   "@ IN NS ns1.%s.\nns1 IN A 127.0.0.1\n%s\n" % (d, d, d, d, blocks[DOMAIN]["DNS"]))
        zone.close()
        out = subprocess.run(["nsd-checkzone", d, zone.name], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
