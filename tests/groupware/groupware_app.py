"""The start of the groupware tests: the real app with four mailboxes (each
made by its first IMAP login), a user directory group "team" of the members
a test names, the DAV web server answering, and every user logged in to the
web API."""

import imaplib
import os
import sys
import unittest

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "web"))
from admin_app import AdminApp  # noqa: E402
from rules_test import UserApi  # noqa: E402
from web_app import DOMAIN, eventually, psql  # noqa: E402

ALICE, BOB, CAROL, DAVE = ("%s@%s" % (n, DOMAIN) for n in ("alice", "bob", "carol", "dave"))
USERS = {ALICE: "alice-pw", BOB: "bob-pw", CAROL: "carol-pw", DAVE: "dave-pw"}


class User(UserApi):
    """A mailbox user logged in to the web API, on the user's routes."""

    def __init__(self, base, address, password):
        super().__init__(base, address, password)
        self.token = self.headers["Authorization"].split(" ", 1)[1]

    def call(self, method, path, **kw):
        return super().call(method, "/backend/user" + path, **kw)

    def ok(self, method, path, **kw):
        status, env = self.call(method, path, **kw)
        if status != 200 or env["error"]:
            raise AssertionError("%s %s: %d %r" % (method, path, status, env))
        return env

    def refusal(self, method, path, **kw):
        status, env = self.call(method, path, **kw)
        if status != 422 or env["result"] != []:
            raise AssertionError("%s %s: not refused: %d %r" % (method, path, status, env))
        return env["error"]


class GroupwareCase(unittest.TestCase):
    """One app for the test class: name names its databases, team the
    members of the group "team". prepare() adds what a test class needs
    before its first test; a failure there stops the app as well."""

    name = "groupware"
    team = ()

    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.name, users=USERS)
        cls.app.__enter__()
        try:
            cls.api = cls.app.api()
            cls.dav = "http://127.0.0.1:%d" % cls.app.document()["HTTP"]["PlainPort"]
            if not eventually(cls.dav_up, 60):
                raise RuntimeError("no DAV server:\n" + cls.app.output())
            for address, password in USERS.items():
                c = imaplib.IMAP4("127.0.0.1", cls.app.port, timeout=120)
                c.login(address, password)
                c.logout()
            udb = "/domains/%s/userdb/users" % DOMAIN
            uids = {u["Email"]: u["Uid"] for u in cls.api.ok("GET", udb + "/users")}
            cls.api.ok("POST", udb + "/groups", json={"Name": "team", "Email": "team@" + DOMAIN})
            gid = {g["Name"]: g["Gid"] for g in cls.api.ok("GET", udb + "/groups")}["team"]
            cls.api.ok("POST", "%s/groups/%s/user" % (udb, gid),
                       json={"Ids": [uids[u] for u in cls.team], "Action": "add"})
            cls.users = {a: User(cls.app.base, a, p) for a, p in USERS.items()}
            cls.prepare()
        except BaseException:
            cls.app.__exit__(None, None, None)
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    @classmethod
    def dav_up(cls):
        try:
            return requests.get(cls.dav + "/backend/ping", timeout=5).status_code == 200
        except requests.RequestException:
            return False

    def sql(self, text):
        return psql(self.app.mail_db, text)
