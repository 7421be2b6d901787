"""The webmail engines of the real app: the client engine's typed API and the
desktop engine's JSON routes, driven with python's requests. Every change to
a mailbox is read back over imaplib on the same mailbox; sent mail goes
through the delivery queue into a local INBOX and, for an outside address,
to smtp-sink as the relay chosen by an outgoing rule."""

import email
import email.policy
import imaplib
import json
import os
import re
import socket
import sys
import time
import unittest

import requests
import urllib3

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "smtp"))
sys.path.insert(0, os.path.join(HERE, "..", "imap"))
from orvo_server import DOMAIN, eventually, free_port, listens, psql  # noqa: E402
from smtp_app_test import OrvoSmtp, SmtpSink, dollar_quoted  # noqa: E402

# The test certificate is self-signed.
urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)

JOE = "joe@" + DOMAIN
ANN = "ann@" + DOMAIN
FAR = "far@remote.test"
PASSWORD = "secret"
FP = "fingerprint-1"


class OrvoZarn(OrvoSmtp):
    """An app node with the webmail enabled: the client engine on web_port
    (and webs_port with TLS), the desktop engine on desk_port (and
    desks_port). Without tls the certificate files do not exist."""

    def __init__(self, name, users=None, docs=False, tls=True, settings=None, storage=None):
        super().__init__(name, users=users)
        self.storage.update(storage or {})
        self.settings.update(settings or {})
        self.docs = docs
        self.tls = tls
        self.settings["Zarn.Enabled"] = True
        self.settings["Zarn.MaxSessionsPerUser"] = 0
        # Failed logins are counted, never up to a ban of the test client.
        self.settings["Auth.Security"] = {
            "Enable": True, "MaxFailedAuthAttempts": 100000, "FailedAuthLookupMinutes": 600,
            "BanTimeMinutes": 1, "FailedAuthWhitelist": []}
        if not tls:
            self.settings["TransportEnc.SslCert"] = self.certdir + "/missing-cert.pem"
            self.settings["TransportEnc.SslKey"] = self.certdir + "/missing-key.pem"

    def configure(self):
        self.web_port, self.webs_port = free_port(), free_port()
        self.desk_port, self.desks_port = free_port(), free_port()
        self.settings["Zarn.WebHttpPort"] = self.web_port
        self.settings["Zarn.WebHttpsPort"] = self.webs_port
        self.settings["Zarn.DesktopHttpPort"] = self.desk_port
        self.settings["Zarn.DesktopHttpsPort"] = self.desks_port
        super().configure()
        # The users of the directory are the domain's global address list.
        doc = self.document()
        doc["System"]["UserDBProviders"][0]["UseInGal"] = True
        self.write_document(doc)

    def listen_ports(self):
        ports = [self.port, self.smtp_port, self.web_port, self.desk_port]
        if self.tls:
            ports += [self.smtps_port, self.webs_port, self.desks_port]
        return ports

    def new_node(self):
        node = super().new_node()
        if self.docs:
            ini = os.path.join(node.home, "orvo.conf")
            with open(ini) as f:
                text = f.read()
            with open(ini, "w") as f:
                f.write(text.replace("[global]\n", "[global]\nenableZarnDocs = true\n", 1))
        return node

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.web_port, path)

    def desk_url(self, path):
        return "http://127.0.0.1:%d%s" % (self.desk_port, path)

    def failed_logins(self):
        n = psql(self.db, "select coalesce(sum(attempts), 0) from failed_auth")
        return int(n or 0)


class Session:
    """A logged-in webmail client: its access token and refresh cookie."""

    def __init__(self, app, user=JOE, password=PASSWORD, fingerprint=FP):
        self.app = app
        self.http = requests.Session()
        self.fingerprint = fingerprint
        r = self.http.post(app.url("/backend/auth/zarn/login"),
                           json={"username": user, "password": password,
                                 "fingerprint": fingerprint}, timeout=60)
        if r.status_code != 200:
            raise AssertionError("login of %s: %d %s" % (user, r.status_code, r.text))
        self.login_reply = r
        self.token = r.json()["accessToken"]

    def headers(self):
        return {"Authorization": "Bearer " + self.token}

    def get(self, path, **kw):
        return self.http.get(self.app.url(path), headers=self.headers(), timeout=120, **kw)

    def post(self, path, body=None, **kw):
        return self.http.post(self.app.url(path), headers=self.headers(), json=body,
                              timeout=120, **kw)

    def delete(self, path, body=None):
        return self.http.delete(self.app.url(path), headers=self.headers(), json=body,
                                timeout=120)

    def ok(self, r, status=204):
        if r.status_code != status:
            raise AssertionError("%s %s: %d %s" % (r.request.method, r.request.url,
                                                   r.status_code, r.text))
        return r.json() if status == 200 else None

    def folders(self):
        return self.ok(self.get("/backend/mailbox/folders"), 200)

    def mails(self, folder, **kw):
        body = {"key": folder, "filter": {"filterStatus": kw.get("filter", ""),
                                          "search": kw.get("search", "")},
                "sort": {"field": kw.get("field", "id"), "order": kw.get("order", "asc")},
                "pagination": {"offset": kw.get("offset", 0), "count": kw.get("count", 100)}}
        return self.post("/backend/mailbox/mails", body)

    def ids(self, folder, **kw):
        return [m["id"] for m in self.ok(self.mails(folder, **kw), 200)["items"]]

    def folder_key(self, kind):
        """The key of the default folder of a kind ("Sent", "Trash"...)."""
        return next(f["key"] for f in self.folders() if f["type"] == kind)

    def send(self, path, mail, files=()):
        return self.http.post(self.app.url(path), headers=self.headers(),
                              files=[("email", (None, json.dumps(mail)))] + list(files),
                              timeout=120)


def problem_messages(r):
    return [e.get("message", "") for e in r.json().get("errors", [])]


class ImapBox:
    """imaplib on one mailbox."""

    def __init__(self, app, user=JOE):
        self.imap = app.client(user)

    def close(self):
        try:
            self.imap.logout()
        except (imaplib.IMAP4.error, OSError):
            pass

    def folders(self):
        _, rows = self.imap.list()
        out = []
        for row in rows:
            m = re.match(rb'\((.*?)\) "(.*)" (.*)', row)
            name = m.group(3).decode()
            out.append(name.strip('"'))
        return out

    def append(self, folder, text, flags="", when=None):
        date = imaplib.Time2Internaldate(when) if when else None
        typ, data = self.imap.append(folder, flags, date, text.encode())
        if typ != "OK":
            raise AssertionError("APPEND %s: %s" % (folder, data))

    def messages(self, folder):
        """(flags, parsed message) of every message of the folder in UID order."""
        typ, _ = self.imap.select(folder, readonly=True)
        if typ != "OK":
            raise AssertionError("SELECT %s" % folder)
        _, data = self.imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
        out = []
        for item in data:
            if not isinstance(item, tuple):
                continue
            flags = re.search(rb"FLAGS \((.*?)\)", item[0]).group(1).decode().split()
            out.append((flags, email.message_from_bytes(item[1], policy=email.policy.default)))
        return out

    def subjects(self, folder):
        return [m["Subject"] for _, m in self.messages(folder)]


def plain_message(subject, sender="bob@remote.test", to=JOE, body="hello", date=None):
    date = date or "Mon, 07 Dec 2026 10:00:00 +0000"
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <%s@test>\r\n\r\n%s\r\n"
            % (sender, to, subject, date, re.sub(r"\W", "", subject) or "x", body))


class ZarnCase(unittest.TestCase):
    DOCS = False
    TLS = True
    USERS = {JOE: PASSWORD, ANN: PASSWORD}
    SETTINGS = {}
    STORAGE = {}

    @classmethod
    def setUpClass(cls):
        cls.app = OrvoZarn(cls.__name__.lower(), users=dict(cls.USERS), docs=cls.DOCS,
                           tls=cls.TLS, settings=cls.SETTINGS, storage=cls.STORAGE)
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def imap(self, user=JOE):
        box = ImapBox(self.app, user)
        self.addCleanup(box.close)
        return box


class Logins(ZarnCase):
    def test_login_reply_and_refresh_cookie(self):
        s = Session(self.app)
        r = s.login_reply
        body = r.json()
        self.assertEqual(set(body), {"accessToken", "expiresIn", "username", "isAdmin"})
        self.assertEqual(body["username"], JOE)
        self.assertFalse(body["isAdmin"])
        cookies = r.raw.headers.getlist("Set-Cookie")
        self.assertEqual(len(cookies), 2, cookies)
        self.assertEqual(cookies[0], "RefreshToken=; Path=/backend/auth/zarn; HttpOnly; "
                                     "SameSite=Strict; Max-Age=0")
        m = re.fullmatch(r"RefreshToken=(\S+); Path=/backend/auth/zarn; HttpOnly; "
                         r"SameSite=Strict; Max-Age=(\d+)", cookies[1])
        self.assertIsNotNone(m, cookies[1])
        self.assertTrue(7 * 86400 - 3600 < int(m.group(2)) <= 7 * 86400, cookies[1])
        # The login itself carries no restart time; a protected reply does.
        self.assertNotIn("X-Orvo-TS", r.headers)
        self.assertNotIn("X-Orvo-TS", requests.get(self.app.url("/backend/init/client"),
                                                   timeout=60).headers)
        settings = s.get("/backend/user/settings")
        self.assertEqual(settings.status_code, 200, settings.text)
        self.assertRegex(settings.headers.get("X-Orvo-TS", ""), r"^\d+$")

    def test_wrong_password(self):
        before = self.app.failed_logins()
        r = requests.post(self.app.url("/backend/auth/zarn/login"),
                          json={"username": JOE, "password": "wrong", "fingerprint": FP},
                          timeout=60)
        self.assertEqual(r.status_code, 500, r.text)
        self.assertEqual(r.json()["title"], "Internal Server Error")
        self.assertIn("Authorization failed", problem_messages(r)[0])
        self.assertNotIn("Set-Cookie", r.headers)
        self.assertGreater(self.app.failed_logins(), before)

    def test_refresh_works_once(self):
        s = Session(self.app)
        old = s.http.cookies.get("RefreshToken")
        r = s.http.post(self.app.url("/backend/auth/zarn/refresh"), json={"fingerprint": FP},
                        timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertTrue(r.json()["accessToken"])
        self.assertNotEqual(s.http.cookies.get("RefreshToken"), old)
        before = self.app.failed_logins()
        again = requests.post(self.app.url("/backend/auth/zarn/refresh"),
                              json={"fingerprint": FP}, cookies={"RefreshToken": old},
                              timeout=60)
        self.assertEqual(again.status_code, 500, again.text)
        self.assertIn("Authorization failed", problem_messages(again)[0])
        self.assertEqual(self.app.failed_logins(), before + 1)

    def test_fingerprint_mismatch_ends_the_session(self):
        s = Session(self.app, fingerprint="fp-mismatch")
        token = s.http.cookies.get("RefreshToken")
        r = requests.post(self.app.url("/backend/auth/zarn/refresh"),
                          json={"fingerprint": "another"}, cookies={"RefreshToken": token},
                          timeout=60)
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("Authorization failed", problem_messages(r)[0])
        # The session was consumed by the failed refresh.
        r = requests.post(self.app.url("/backend/auth/zarn/refresh"),
                          json={"fingerprint": "fp-mismatch"}, cookies={"RefreshToken": token},
                          timeout=60)
        self.assertEqual(r.status_code, 500, r.text)

    def test_refresh_without_cookie_is_an_input_error(self):
        r = requests.post(self.app.url("/backend/auth/zarn/refresh"), json={"fingerprint": FP},
                          timeout=60)
        self.assertEqual(r.status_code, 422, r.text)

    def test_logout_ends_the_access_token(self):
        s = Session(self.app, fingerprint="fp-logout")
        self.assertEqual(s.get("/backend/mailbox/folders").status_code, 200)
        r = s.http.post(self.app.url("/backend/auth/zarn/logout"), timeout=60)
        self.assertEqual(r.status_code, 204, r.text)
        r = s.get("/backend/mailbox/folders")
        self.assertEqual(r.status_code, 401, r.text)
        self.assertEqual(r.json()["detail"], "Session not found")
        self.assertNotIn("X-Orvo-TS", r.headers)

    def test_tokens_refused(self):
        cases = [({}, "Invalid token"),
                 ({"Authorization": "Bearer not.a.token"}, "Invalid token")]
        for headers, detail in cases:
            with self.subTest(headers=headers):
                r = requests.get(self.app.url("/backend/mailbox/folders"), headers=headers,
                                 timeout=60)
                self.assertEqual(r.status_code, 401, r.text)
                self.assertEqual(r.json()["detail"], detail)

    def test_init_operations(self):
        r = requests.get(self.app.url("/backend/init/client"), timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.json(), {"type": "direct", "desktopSettings": None, "desktopUser": ""})
        self.assertNotIn("Set-Cookie", r.headers)
        r = requests.post(self.app.url("/backend/init/remote_check_and_connect"),
                          json={"connString": "https://orvo.example/"}, timeout=60)
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("not supported provider type", problem_messages(r)[0])

    def test_max_sessions_per_user_stored(self):
        self.assertTrue(eventually(
            lambda: self.app.document()["Zarn"]["MaxSessionsPerUser"] == 5, 60),
            self.app.document()["Zarn"])


class Desktop(ZarnCase):
    def login(self, fingerprint=FP, password=PASSWORD):
        return requests.post(self.app.desk_url("/backend/auth/zarn/login"),
                             json={"username": JOE, "password": password,
                                   "fingerprint": fingerprint}, timeout=60)

    def test_ping(self):
        r = requests.get(self.app.desk_url("/backend/ping"), timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        body = r.json()
        self.assertEqual(body["error"], "")
        self.assertEqual(set(body["result"]), {"orvo_version"})
        self.assertTrue(body["result"]["orvo_version"])

    def test_login_refresh_logout(self):
        r = self.login()
        self.assertEqual(r.status_code, 200, r.text)
        result = r.json()["result"]
        session = result["session"]
        self.assertEqual(set(session), {"email", "refreshToken", "fingerprint", "expiresIn",
                                        "createdAt"})
        self.assertEqual(session["email"], JOE)
        self.assertEqual(len(r.raw.headers.getlist("Set-Cookie")), 2)
        r = requests.post(self.app.desk_url("/backend/auth/zarn/refresh"),
                          json={"refresh_token": session["refreshToken"], "fingerprint": FP},
                          timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        fresh = r.json()["result"]["session"]["refreshToken"]
        self.assertNotEqual(fresh, session["refreshToken"])
        # The consumed token works no more.
        r = requests.post(self.app.desk_url("/backend/auth/zarn/refresh"),
                          json={"refresh_token": session["refreshToken"], "fingerprint": FP},
                          timeout=60)
        self.assertEqual((r.status_code, r.json()), (422, {"error": "Authorization failed",
                                                           "result": []}))
        r = requests.post(self.app.desk_url("/backend/auth/zarn/logout"),
                          json={"refresh_token": fresh}, timeout=60)
        self.assertEqual(r.json(), {"error": "", "result": {"success": True}})
        for path in ("/backend/auth/zarn/refresh", "/backend/auth/zarn/logout"):
            r = requests.post(self.app.desk_url(path), json={"refresh_token": ""}, timeout=60)
            self.assertEqual((r.status_code, r.json()),
                             (422, {"error": "RefreshToken is required", "result": []}))

    def test_wrong_password(self):
        r = self.login(password="wrong")
        self.assertEqual((r.status_code, r.json()), (422, {"error": "Authorization failed",
                                                           "result": []}))

    def test_mailbox_info(self):
        box = self.imap()
        box.append("INBOX", plain_message("Info one", body="x" * 1000))
        box.append("INBOX", plain_message("Info two"))
        token = self.login(fingerprint="fp-info").json()["result"]["accessToken"]
        r = requests.get(self.app.desk_url("/backend/mail/test-mailbox-info"),
                         headers={"Authorization": "Bearer " + token}, timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        info = r.json()["result"]["info"]
        self.assertRegex(info, r"^У joe@example\.org сейчас \d+ писем \(занято \d+\.\d\d MB\)$")
        r = requests.get(self.app.desk_url("/backend/mail/test-mailbox-info"), timeout=60)
        self.assertEqual(r.status_code, 401)


class Folders(ZarnCase):
    def test_tree_order(self):
        s = Session(self.app)
        box = self.imap()
        for name in ("Zeta", "Alpha", "Alpha.Beta"):
            box.imap.create(name)
        tree = s.folders()
        top = [(f["type"], f["key"]) for f in tree]
        kinds = [t for t, _ in top]
        self.assertEqual(kinds[:6], ["INBOX", "Drafts", "Sent", "Archive", "Junk", "Trash"], top)
        rest = [f["name"] for f in tree[6:] if f["type"] == ""]
        self.assertEqual(rest, sorted(rest))
        self.assertIn("Alpha", rest)
        alpha = next(f for f in tree if f["key"] == "Alpha")
        self.assertEqual([c["key"] for c in alpha["children"]], ["Alpha.Beta"])
        box.imap.delete("Alpha.Beta")
        box.imap.delete("Alpha")
        box.imap.delete("Zeta")

    def test_create_and_delete(self):
        s = Session(self.app)
        box = self.imap()
        s.ok(s.post("/backend/mailbox/folders", {"name": "Work", "rootFolderKey": ""}))
        s.ok(s.post("/backend/mailbox/folders", {"name": "Sub", "rootFolderKey": "Work"}))
        s.ok(s.post("/backend/mailbox/folders", {"name": "Workshop", "rootFolderKey": ""}))
        s.ok(s.post("/backend/mailbox/folders", {"name": "Письма", "rootFolderKey": ""}))
        names = box.folders()
        for name in ("Work", "Work.Sub", "Workshop", "&BB8EOARBBEwEPAQw-"):
            self.assertIn(name, names)
        # The folder exists already: a handler error, its whole text shown.
        r = s.post("/backend/mailbox/folders", {"name": "Work", "rootFolderKey": ""})
        self.assertEqual(r.status_code, 500, r.text)
        self.assertEqual(r.json()["detail"], "unexpected error occurred")
        self.assertIn("mailbox with same name exists", problem_messages(r)[0])
        s.ok(s.delete("/backend/mailbox/folders", {"folderKey": "Work"}))
        names = box.folders()
        self.assertNotIn("Work", names)
        self.assertNotIn("Work.Sub", names)
        self.assertIn("Workshop", names)
        s.ok(s.delete("/backend/mailbox/folders", {"folderKey": "Nothing.Here"}))
        # A folder holding mail stays.
        box.append("Workshop", plain_message("Kept"))
        r = s.delete("/backend/mailbox/folders", {"folderKey": "Workshop"})
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("mailbox not empty", problem_messages(r)[0])
        self.assertIn("Workshop", box.folders())

    def test_shared_root_refusals(self):
        s = Session(self.app)
        root = "Общие папки"
        cases = [({"name": root, "rootFolderKey": ""}, "Нельзя создать папку с таким именем"),
                 ({"name": "x", "rootFolderKey": "&BB4EMQRJBDgENQ- &BD8EMAQ,BDoEOA-"},
                  "Нельзя создавать подпапки в папке: " + root),
                 ({"name": "x", "rootFolderKey": "&BB4EMQRJBDgENQ- &BD8EMAQ,BDoEOA-.Deep"},
                  "Нельзя создавать подпапки в папке: " + root)]
        before = self.imap().folders()
        for body, text in cases:
            with self.subTest(body=body):
                r = s.post("/backend/mailbox/folders", body)
                self.assertEqual(r.status_code, 500, r.text)
                self.assertIn(text, problem_messages(r)[0])
        self.assertEqual(self.imap().folders(), before)


class Messages(ZarnCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        box = ImapBox(cls.app)
        try:
            box.imap.create("List")
            box.append("List", plain_message("Apple pie", sender="carl@remote.test",
                                             body="the fruit basket",
                                             date="Mon, 07 Dec 2026 09:00:00 +0000"),
                       r"(\Seen)", when=1796634000)
            box.append("List", plain_message("Banana bread", sender="alice@remote.test",
                                             body="yellow",
                                             date="Tue, 08 Dec 2026 09:00:00 +0000"),
                       r"(\Flagged)", when=1796720400)
            box.append("List", plain_message("Cherry cake", sender="bert@remote.test",
                                             body="red fruit",
                                             date="Sun, 06 Dec 2026 09:00:00 +0000"),
                       when=1796547600)
        finally:
            box.close()

    def test_list_filters_sorts_search_and_paging(self):
        s = Session(self.app)
        r = s.ok(s.mails("List", count=2, offset=0, field="date", order="desc"), 200)
        self.assertEqual([m["subject"] for m in r["items"]], ["Banana bread", "Apple pie"])
        self.assertEqual(r["meta"], {"unseen": 2})
        self.assertEqual(r["pagination"], {"offset": 0, "total": 3, "count": 2})
        r = s.ok(s.mails("List", count=2, offset=2, field="date", order="desc"), 200)
        self.assertEqual([m["subject"] for m in r["items"]], ["Cherry cake"])
        self.assertEqual(r["pagination"], {"offset": 2, "total": 3, "count": 2})
        cases = [({"filter": "unread"}, {"Banana bread", "Cherry cake"}),
                 ({"filter": "flagged"}, {"Banana bread"}),
                 ({"filter": "anything"}, {"Apple pie", "Banana bread", "Cherry cake"}),
                 ({"search": "fruit"}, {"Apple pie", "Cherry cake"})]
        for kw, want in cases:
            with self.subTest(**kw):
                r = s.ok(s.mails("List", **kw), 200)
                self.assertEqual({m["subject"] for m in r["items"]}, want)
                self.assertEqual(r["pagination"]["total"], len(want))
        for field, order, want in [("subject", "asc", ["Apple pie", "Banana bread", "Cherry cake"]),
                                   ("from", "asc", ["Banana bread", "Cherry cake", "Apple pie"]),
                                   ("date", "asc", ["Cherry cake", "Apple pie", "Banana bread"])]:
            with self.subTest(field=field):
                r = s.ok(s.mails("List", field=field, order=order), 200)
                self.assertEqual([m["subject"] for m in r["items"]], want)
        for field, order, text in [("size", "asc", "unknown sort field"),
                                   ("id", "up", "unknown sort order")]:
            r = s.mails("List", field=field, order=order)
            self.assertEqual(r.status_code, 500, r.text)
            self.assertIn(text, problem_messages(r)[0])

    def test_empty_folder(self):
        s = Session(self.app)
        r = s.ok(s.mails(s.folder_key("Junk"), field="nonsense"), 200)
        self.assertEqual(r["items"], [])
        self.assertEqual(r["meta"], {"unseen": 0})
        self.assertEqual(r["pagination"]["total"], 0)

    def test_batch_types(self):
        s = Session(self.app)
        box = self.imap()
        box.imap.create("Batch")

        def fill():
            box.imap.select("Batch")
            box.imap.uid("STORE", "1:*", "+FLAGS.SILENT", r"(\Deleted)")
            box.imap.expunge()
            box.append("Batch", plain_message("b seen"), r"(\Seen)")
            box.append("Batch", plain_message("b flagged"), r"(\Flagged \Seen)")
            box.append("Batch", plain_message("b unread"))
            box.imap.close()
            return {m["subject"]: m["id"] for m in
                    s.ok(s.mails("Batch"), 200)["items"]}

        def flagged():
            return {m["Subject"] for flags, m in box.messages("Batch") if r"\Flagged" in flags}

        everything = {"b seen", "b flagged", "b unread"}
        # (batch type, the ids sent, the flagged messages afterwards). The
        # store reads "none" and "current" as the user's selection: without
        # ids they choose nothing.
        cases = [("all", [], everything),
                 ("current", [], {"b flagged"}),
                 ("none", [], {"b flagged"}),
                 ("unread", [], {"b flagged", "b unread"}),
                 ("flagged", [], {"b flagged"}),
                 ("all", ["b unread"], {"b flagged", "b unread"}),
                 ("none", ["b unread"], {"b flagged", "b unread"}),
                 ("current", ["b seen"], {"b flagged", "b seen"}),
                 ("unread", ["b seen"], {"b flagged"}),
                 ("flagged", ["b unread"], {"b flagged"})]
        for batch, chosen, want in cases:
            with self.subTest(batch=batch, chosen=chosen):
                ids = fill()
                s.ok(s.post("/backend/mailbox/mails/flag",
                            {"ids": [ids[c] for c in chosen], "folder": "Batch", "value": True,
                             "batchType": batch}))
                self.assertEqual(flagged(), want)
        fill()
        s.ok(s.post("/backend/mailbox/mails/flag", {"ids": [], "folder": "Batch",
                                                    "value": False, "batchType": "flagged"}))
        self.assertEqual(flagged(), set())
        ids = fill()
        r = s.post("/backend/mailbox/mails/flag", {"ids": [], "folder": "Batch", "value": True,
                                                   "batchType": "some"})
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("unknown batch type", problem_messages(r)[0])
        # Seen: clear and set, with the ids of the list.
        s.ok(s.post("/backend/mailbox/mails/seen", {"ids": [ids["b seen"]], "folder": "Batch",
                                                    "value": False, "batchType": "none"}))
        seen = {m["Subject"] for flags, m in box.messages("Batch") if r"\Seen" in flags}
        self.assertEqual(seen, {"b flagged"})
        s.ok(s.post("/backend/mailbox/mails/seen", {"ids": [], "folder": "Batch",
                                                    "value": True, "batchType": "unread"}))
        seen = {m["Subject"] for flags, m in box.messages("Batch") if r"\Seen" in flags}
        self.assertEqual(seen, {"b seen", "b flagged", "b unread"})
        # A batch that matches nothing changes nothing.
        s.ok(s.post("/backend/mailbox/mails/seen", {"ids": [], "folder": "Batch",
                                                    "value": False, "batchType": "unread"}))
        self.assertEqual(len([1 for flags, _ in box.messages("Batch") if r"\Seen" in flags]), 3)

    def test_copy_move_delete(self):
        s = Session(self.app)
        box = self.imap()
        for name in ("From", "To"):
            box.imap.create(name)
        for subject in ("m one", "m two", "m three"):
            box.append("From", plain_message(subject))
        ids = {m["subject"]: m["id"] for m in s.ok(s.mails("From"), 200)["items"]}
        s.ok(s.post("/backend/mailbox/mails/copy", {"ids": [ids["m one"]], "fromFolder": "From",
                                                    "toFolder": "To", "batchType": "none"}))
        self.assertEqual(box.subjects("To"), ["m one"])
        self.assertEqual(len(box.subjects("From")), 3)
        r = s.post("/backend/mailbox/mails/copy", {"ids": [], "fromFolder": "From",
                                                   "toFolder": "From", "batchType": "all"})
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("same folder", problem_messages(r)[0])
        # Moving into the folder itself does nothing.
        s.ok(s.post("/backend/mailbox/mails/move", {"ids": [], "fromFolder": "From",
                                                    "toFolder": "From", "batchType": "all"}))
        self.assertEqual(len(box.subjects("From")), 3)
        s.ok(s.post("/backend/mailbox/mails/move", {"ids": [ids["m two"]], "fromFolder": "From",
                                                    "toFolder": "To", "batchType": "none"}))
        self.assertEqual(sorted(box.subjects("To")), ["m one", "m two"])
        self.assertEqual(sorted(box.subjects("From")), ["m one", "m three"])
        # Delete: into Trash, then for good from Trash; trueDelete elsewhere
        # leaves no copy.
        trash = s.folder_key("Trash")
        trash_before = len(box.subjects(trash))
        s.ok(s.post("/backend/mailbox/mails/delete", {"ids": [ids["m three"]], "folder": "From",
                                                      "value": True, "batchType": "none"}))
        self.assertEqual(box.subjects("From"), ["m one"])
        in_trash = box.subjects(trash)
        self.assertEqual(len(in_trash), trash_before + 1)
        self.assertIn("m three", in_trash)
        trash_ids = [m["id"] for m in s.ok(s.mails(trash), 200)["items"]
                     if m["subject"] == "m three"]
        s.ok(s.post("/backend/mailbox/mails/delete", {"ids": trash_ids, "folder": trash,
                                                      "value": True, "batchType": "none",
                                                      "trueDelete": False}))
        self.assertNotIn("m three", box.subjects(trash))
        s.ok(s.post("/backend/mailbox/mails/delete", {"ids": [ids["m one"]], "folder": "From",
                                                      "value": True, "batchType": "none",
                                                      "trueDelete": True}))
        self.assertEqual(box.subjects("From"), [])
        self.assertEqual(len(box.subjects(trash)), trash_before)

    def test_message_with_attachments(self):
        s = Session(self.app)
        box = self.imap()
        box.imap.create("Files")
        png = bytes(range(256)) * 4
        pdf = b"%PDF-1.4 not really a pdf \x00\x01\x02" * 50
        import base64
        raw = (
            "From: Bob <bob@remote.test>\r\nTo: %s\r\nCc: Kim <kim@remote.test>\r\n"
            "Subject: With files\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
            "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
            "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            "<p>see <img src=\"cid:logo@test\"></p>\r\n"
            "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@test>\r\n"
            "Content-Disposition: inline; filename=\"logo.png\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--rel--\r\n"
            "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
            "Content-Disposition: attachment;\r\n filename=\"report.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--outer--\r\n"
        ) % (JOE, base64.encodebytes(png).decode().replace("\n", "\r\n"),
             base64.encodebytes(pdf).decode().replace("\n", "\r\n"))
        box.append("Files", raw)
        mid = s.ids("Files")[0]
        r = s.get("/backend/mailbox/mails/Files/%d" % mid)
        self.assertEqual(r.status_code, 200, r.text)
        m = r.json()
        self.assertEqual(m["subject"], "With files")
        self.assertEqual(m["from"], {"name": "Bob", "email": "bob@remote.test"})
        self.assertEqual(m["cc"], [{"name": "Kim", "email": "kim@remote.test"}])
        self.assertIn("cid:logo@test", m["body"]["html"]["content"])
        self.assertEqual([a["filename"] for a in m["attachments"]], ["report.pdf"])
        self.assertEqual([a["filename"] for a in m["inlineAttachments"]], ["logo.png"])
        for att, data, ctype in [(m["attachments"][0], pdf, "application/pdf"),
                                 (m["inlineAttachments"][0], png, "image/png")]:
            with self.subTest(att=att["filename"]):
                r = s.get("/backend/mailbox/mails/Files/%d/attachment/%s" % (mid, att["partNum"]))
                self.assertEqual(r.status_code, 200, r.text)
                self.assertEqual(r.content, data)
                self.assertEqual(r.headers["Content-Type"].split(";")[0], ctype)
                self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(r.headers["Content-Security-Policy"], "sandbox")
                self.assertNotIn("\r", r.headers.get("Content-Disposition", ""))
        pdf_disp = s.get("/backend/mailbox/mails/Files/%d/attachment/%s"
                         % (mid, m["attachments"][0]["partNum"])).headers["Content-Disposition"]
        self.assertEqual(pdf_disp.replace(" ", ""), 'attachment;filename="report.pdf"')
        r = s.get("/backend/mailbox/mails/Files/%d/attachment/2,x" % mid)
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("invalid section number", problem_messages(r)[0])


FULL = "full@" + DOMAIN


class Sending(ZarnCase):
    USERS = {JOE: PASSWORD, ANN: PASSWORD, FULL: PASSWORD}
    SETTINGS = {"Srv.MsgSizeLimit": 1}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sink = SmtpSink()
        cls.sink.start()
        # Opening a mailbox makes the storage's tables; then mail to FAR
        # goes through smtp-sink.
        box = ImapBox(cls.app)
        box.close()
        rule = {"Name": "relay", "Disabled": False,
                "Condition": {"Op": "and", "Conditions": [["to", "==", FAR]]},
                "Action": {"Actions": [["send_via_smart-host", "127.0.0.1:%d" % cls.sink.port]]}}
        psql(cls.app.mail_db, "insert into outgoing_global_rules (rule, domain) values (%s, %s)"
             % (dollar_quoted(json.dumps(rule)), dollar_quoted(DOMAIN)))

    @classmethod
    def tearDownClass(cls):
        cls.sink.stop()
        super().tearDownClass()

    def queued(self):
        return int(psql(self.app.queue_db, "select count(*) from smtp_queue"))

    def stored(self, kind, user=JOE):
        """The messages of INBOX or of the user's default folder of a kind."""
        folder = kind if kind == "INBOX" else Session(self.app, user=user).folder_key(kind)
        box = ImapBox(self.app, user)
        try:
            return box.messages(folder)
        finally:
            box.close()

    def test_send_to_local_and_outside(self):
        s = Session(self.app)
        mail = {"from": JOE, "to": [ANN], "cc": [FAR], "subject": "Привет, Ann",
                "plain": "plain text", "html": "<p>html text</p>", "bodyType": "text"}
        files = [("files", ("notes.txt", b"first file", "text/plain")),
                 ("files", ("отчёт.bin", bytes(range(256)), "application/octet-stream"))]
        s.ok(s.send("/backend/mailbox/mails/send", mail, files))
        self.assertTrue(eventually(lambda: any(m["Subject"] == "Привет, Ann"
                                               for _, m in self.stored("INBOX", ANN)), 120))
        got = next(m for _, m in self.stored("INBOX", ANN) if m["Subject"] == "Привет, Ann")
        self.assertEqual(got["From"], JOE)
        atts = {p.get_filename(): p.get_content() for p in got.iter_attachments()}
        self.assertEqual(atts, {"notes.txt": "first file", "отчёт.bin": bytes(range(256))})
        sent = [(f, m) for f, m in self.stored("Sent") if m["Subject"] == "Привет, Ann"]
        self.assertEqual(len(sent), 1)
        self.assertIn(r"\Seen", sent[0][0])
        self.assertTrue(eventually(lambda: any("Привет" in t or "=?" in t
                                               for t in self.sink.messages()), 120))
        self.assertTrue(eventually(lambda: self.queued() == 0, 120))

    def test_refusals_store_and_queue_nothing(self):
        s = Session(self.app)
        good = {"from": JOE, "to": [ANN], "cc": [], "subject": "s", "plain": "p", "html": "",
                "bodyType": "text"}
        cases = [
            ({"from": ""}, "from is required"),
            ({"from": "", "to": [], "subject": ""}, "from is required"),
            ({"to": [], "subject": ""}, "to is required"),
            ({"subject": ""}, "subject is required"),
            ({"from": ANN}, "is not the logged-in user"),
            ({"from": "someone@remote.test"}, "is not the logged-in user"),
            ({"to": [ANN + "\r\nBcc: " + FAR]}, "invalid to address"),
            ({"to": [ANN + ", " + FAR]}, "invalid to address"),
            ({"cc": ["not an address"]}, "invalid cc address"),
            ({"from": JOE + "\nBcc: " + FAR}, "invalid from address"),
        ]
        sent_before = len(self.stored("Sent"))
        inbox_before = len(self.stored("INBOX", ANN))
        for change, text in cases:
            with self.subTest(change=change):
                mail = dict(good, **change)
                r = s.send("/backend/mailbox/mails/send", mail)
                self.assertEqual(r.status_code, 500, r.text)
                self.assertIn(text, problem_messages(r)[0])
        self.assertEqual(self.queued(), 0)
        self.assertEqual(len(self.stored("Sent")), sent_before)
        self.assertEqual(len(self.stored("INBOX", ANN)), inbox_before)
        # The form's own checks: the field missing, or not JSON.
        r = s.http.post(self.app.url("/backend/mailbox/mails/send"), headers=s.headers(),
                        files=[("files", ("a.txt", b"a", "text/plain"))], timeout=60)
        self.assertEqual(r.status_code, 422, r.text)
        r = s.http.post(self.app.url("/backend/mailbox/mails/send"), headers=s.headers(),
                        files=[("email", (None, "{not json"))], timeout=60)
        self.assertEqual(r.status_code, 500, r.text)

    def test_attachment_headers_cannot_be_injected(self):
        s = Session(self.app)
        mail = {"from": JOE, "to": [ANN], "cc": [], "subject": "Injection", "plain": "p",
                "html": "<p>h</p>", "bodyType": "text"}
        evil_name = 'a"\r\nContent-Type: text/html\r\nX-Evil: 1'
        files = [("files", (evil_name, b"<script>x</script>", "text/html\r\nX-Evil: 2")),
                 ("files", ('we\\"ird; name=x.exe', b"b", "not a type"))]
        s.ok(s.send("/backend/mailbox/mails/send", mail, files))
        self.assertTrue(eventually(lambda: any(m["Subject"] == "Injection"
                                               for _, m in self.stored("INBOX", ANN)), 120))
        got = next(m for _, m in self.stored("INBOX", ANN) if m["Subject"] == "Injection")
        parts = list(got.iter_attachments())
        # A line break in a form part's header only starts another line of
        # that header: the first upload's type is text/html; the second's is
        # no media type and goes out as bytes.
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/html", "application/octet-stream"])
        # The form carries the name's quote and line breaks percent-escaped,
        # as browsers send them; the mail carries the name as it came.
        self.assertEqual(parts[0].get_filename(),
                         evil_name.replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A"))
        for p in parts:
            self.assertIsNone(p["X-Evil"])
        self.assertIsNone(got["X-Evil"])
        self.assertIsNone(got["Bcc"])

    def test_sent_copy_refused_before_queueing(self):
        """What the copy to Sent would refuse stops the send before anything
        is queued: over the size limit (1 MiB here), and over the quota."""
        s = Session(self.app)
        mail = {"from": JOE, "to": [ANN], "cc": [], "subject": "Too big", "plain": "p",
                "html": "", "bodyType": "text"}
        r = s.send("/backend/mailbox/mails/send", mail,
                   [("files", ("big.bin", os.urandom(900 * 1024), "application/octet-stream"))])
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("message size limit exceeded", problem_messages(r)[0])
        self.assertEqual(self.queued(), 0)
        self.assertNotIn("Too big", [m["Subject"] for _, m in self.stored("INBOX", ANN)])
        self.assertNotIn("Too big", [m["Subject"] for _, m in self.stored("Sent")])
        # FULL has 1 MiB of quota and uses more.
        self.app.set_quota(FULL, 1)
        box = self.imap(FULL)
        for i in range(2):
            box.append("INBOX", plain_message("filler %d" % i, to=FULL, body="x" * 600000))
        full = Session(self.app, user=FULL)
        r = full.send("/backend/mailbox/mails/send", dict(mail, **{"from": FULL,
                                                                    "subject": "Over quota"}))
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("user quota exceeded", problem_messages(r)[0])
        self.assertEqual(self.queued(), 0)
        self.assertNotIn("Over quota", [m["Subject"] for _, m in self.stored("INBOX", ANN)])

    def test_drafts(self):
        s = Session(self.app)
        mail = {"from": "", "to": [], "cc": [], "subject": "", "plain": "", "html": "",
                "bodyType": ""}
        before = len(self.stored("Drafts"))
        s.ok(s.send("/backend/mailbox/mails/draft", mail))
        s.ok(s.send("/backend/mailbox/mails/draft", dict(mail, subject="Second draft"),
                    [("files", ("d.txt", b"draft file", "text/plain"))]))
        drafts = self.stored("Drafts")
        self.assertEqual(len(drafts), before + 2)
        for flags, _ in drafts[-2:]:
            self.assertEqual(set(flags), {r"\Draft", r"\Seen"})
        last = drafts[-1][1]
        self.assertEqual(last["Subject"], "Second draft")
        self.assertEqual([p.get_filename() for p in last.iter_attachments()], ["d.txt"])
        r = s.send("/backend/mailbox/mails/draft", dict(mail, to=[ANN + "\r\nBcc: " + FAR]))
        self.assertEqual(r.status_code, 500, r.text)
        self.assertIn("invalid to address", problem_messages(r)[0])
        self.assertEqual(len(self.stored("Drafts")), before + 2)
        self.assertEqual(self.queued(), 0)


class Settings(ZarnCase):
    USERS = dict({JOE: PASSWORD, ANN: PASSWORD},
                 **{"user%02d@%s" % (i, DOMAIN): PASSWORD for i in range(55)})

    def test_settings(self):
        s = Session(self.app)
        r = s.ok(s.get("/backend/user/settings"), 200)
        self.assertEqual(r["email"], JOE)
        self.assertEqual(r["domain"], DOMAIN)
        self.assertEqual(r["userSettings"], {})
        self.assertEqual(set(r["serverSettings"]), {"webInboxCn", "msgSizeLimit", "version"})
        doc = self.app.document()
        self.assertEqual(r["serverSettings"]["msgSizeLimit"], doc["Srv"]["MsgSizeLimit"])
        self.assertEqual(r["serverSettings"]["webInboxCn"], doc["Web"]["InboxCn"])
        s.ok(s.post("/backend/user/settings", {"userSettings": {"pageSize": 50, "a": [1, "x"]}}))
        s.ok(s.post("/backend/user/settings", {"userSettings": {"pageSize": 20}}))
        self.assertEqual(s.ok(s.get("/backend/user/settings"), 200)["userSettings"],
                         {"pageSize": 20})
        s.ok(s.post("/backend/user/settings", {"userSettings": {}}))
        self.assertEqual(s.ok(s.get("/backend/user/settings"), 200)["userSettings"], {})
        # Another user's settings are their own.
        other = Session(self.app, user=ANN)
        self.assertEqual(other.ok(other.get("/backend/user/settings"), 200)["userSettings"], {})

    def test_autocomplete(self):
        s = Session(self.app)
        for q in ("", "us", "ю"):
            with self.subTest(q=q):
                self.assertEqual(s.ok(s.get("/backend/contacts/autocomplete",
                                            params={"q": q} if q else None), 200), [])
        # A contact of joe's own address book comes before the global list.
        book = psql(self.app.mail_db, "select a.book_id from books_books_access a where "
                    "a.access_to = %s and a.is_owner limit 1" % dollar_quoted(JOE))
        self.assertTrue(book, "joe has no address book")
        card = {"FN": [{"Value": "User Book", "Params": None, "Group": ""}],
                "EMAIL": [{"Value": "userbook@remote.test", "Params": None, "Group": ""}]}
        psql(self.app.mail_db,
             "with o as (insert into books_objects (uid, updated_at, book_id) values "
             "('card-1', now(), %s) returning id) insert into books_objects_data (object_id, "
             "data) select id, %s::jsonb from o" % (book, dollar_quoted(json.dumps(card))))
        r = s.ok(s.get("/backend/contacts/autocomplete", params={"q": "user"}), 200)
        self.assertEqual(len(r), 50)
        self.assertEqual(r[0], {"name": "User Book", "address": "userbook@remote.test"})
        r = s.ok(s.get("/backend/contacts/autocomplete", params={"q": "BOOK@remote"}), 200)
        self.assertEqual(r, [{"name": "User Book", "address": "userbook@remote.test"}])
        r = s.ok(s.get("/backend/contacts/autocomplete", params={"q": "user"}), 200)
        for a in r:
            self.assertEqual(set(a), {"name", "address"})
            self.assertIn("user", a["address"] + a["name"])
        r = s.ok(s.get("/backend/contacts/autocomplete", params={"q": "ann@"}), 200)
        self.assertIn(ANN, [a["address"] for a in r])
        # The global list is searched byte for byte, letter case included.
        self.assertEqual(s.ok(s.get("/backend/contacts/autocomplete", params={"q": "ANN@"}),
                              200), [])


OPERATIONS = {
    "GET/client": "Инициализация", "POST/remote_check_and_connect": "Инициализация",
    "POST/login": "Авторизация", "POST/refresh": "Авторизация", "POST/logout": "Авторизация",
    "GET/settings": "Пользователь", "POST/settings": "Пользователь",
    "GET/folders": "Почта: папки", "POST/folders": "Почта: папки",
    "DELETE/folders": "Почта: папки",
    "POST/mails": "Почта: сообщения", "POST/mails/flag": "Почта: сообщения",
    "POST/mails/delete": "Почта: сообщения", "POST/mails/seen": "Почта: сообщения",
    "POST/mails/copy": "Почта: сообщения", "POST/mails/move": "Почта: сообщения",
    "GET/mails/{folderKey}/{id}": "Почта: сообщения",
    "GET/mails/{folderKey}/{id}/attachment/{section}": "Почта: сообщения",
    "POST/mails/send": "Почта: сообщения", "POST/mails/draft": "Почта: сообщения",
    "GET/autocomplete": "Контакты",
}


class Documents(ZarnCase):
    DOCS = True

    def test_openapi_documents(self):
        for ending in (".json", ".yaml", "-3.0.json", "-3.0.yaml"):
            with self.subTest(ending=ending):
                r = requests.get(self.app.url("/backend/openapi" + ending), timeout=60)
                self.assertEqual(r.status_code, 200, r.text)
                if ending.endswith(".json"):
                    doc = r.json()
                    self.assertEqual(doc["info"], {"title": "Zarn API", "version": "1.0.0"})
                    self.assertTrue(doc["openapi"].startswith("3.1" if ending == ".json"
                                                              else "3.0"))
                    ops = {op["operationId"]: op["tags"] for item in doc["paths"].values()
                           for op in item.values()}
                    self.assertEqual({k: v[0] for k, v in ops.items()}, OPERATIONS)
                else:
                    self.assertIn("Zarn API", r.text)
        doc = requests.get(self.app.url("/backend/openapi.json"), timeout=60).json()
        send = doc["paths"]["/backend/mailbox/mails/send"]["post"]
        self.assertTrue(send["description"].startswith("Формат email: {"))
        json.loads(send["description"][len("Формат email: "):])
        self.assertIn("multipart/form-data", send["requestBody"]["content"])

    def test_tls_ports(self):
        """With the certificate and key both engines serve HTTPS as well."""
        for port, path in [(self.app.webs_port, "/backend/init/client"),
                           (self.app.desks_port, "/backend/ping")]:
            with self.subTest(port=port):
                r = requests.get("https://127.0.0.1:%d%s" % (port, path), verify=False,
                                 timeout=60)
                self.assertEqual(r.status_code, 200, r.text)

    def test_docs_page(self):
        r = requests.get(self.app.url("/backend/docs"), timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertIn("text/html", r.headers["Content-Type"])
        r = requests.get(self.app.url("/backend/docs/docs.js"), timeout=60)
        self.assertEqual(r.status_code, 200)
        self.assertIn("openapi.json", r.text)

    def test_application_page(self):
        r = requests.get(self.app.url("/"), timeout=60)
        self.assertEqual(r.status_code, 200)
        self.assertIn("<title>Orvo</title>", r.text)
        r = requests.get(self.app.url("/mail/inbox?x=1"), allow_redirects=False, timeout=60)
        self.assertEqual(r.status_code, 307)
        self.assertEqual(r.headers["Location"], "/?redirect=/mail/inbox?x=1")
        r = requests.get(self.app.url("/mockServiceWorker.js"), allow_redirects=False,
                         timeout=60)
        self.assertEqual(r.status_code, 307)


class Ports(ZarnCase):
    TLS = False

    def test_docs_off_and_plain_ports_only(self):
        r = requests.get(self.app.url("/backend/docs"), allow_redirects=False, timeout=60)
        self.assertEqual(r.status_code, 404, r.text)
        r = requests.get(self.app.url("/backend/openapi.json"), timeout=60)
        self.assertEqual(r.status_code, 200)
        pid = self.app.node.proc.pid
        self.assertTrue(listens(pid, self.app.web_port))
        self.assertTrue(listens(pid, self.app.desk_port))
        self.assertFalse(listens(pid, self.app.webs_port))
        self.assertFalse(listens(pid, self.app.desks_port))

    def test_webmail_off(self):
        """With Zarn.Enabled off the next pass serves neither engine."""
        doc = self.app.document()
        doc["Zarn"]["Enabled"] = False
        self.app.write_document(doc)
        self.app.node.stop()
        self.app.node = self.app.new_node()
        self.app.node.start()
        self.assertTrue(eventually(lambda: self.app.greets(), 60), self.app.output())
        pid = self.app.node.proc.pid
        self.assertFalse(listens(pid, self.app.web_port))
        self.assertFalse(listens(pid, self.app.desk_port))


if __name__ == "__main__":
    unittest.main()
