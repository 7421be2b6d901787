"""The real app as the administration pages see it: a settings database, the
PostgreSQL user directory and mail storage of DOMAIN (with a second storage
database of the domain under the access key "second"), a queue database and
SMTP and IMAP on free loopback ports, and an administrator's API client."""

import os
import socket
import subprocess
import time

import requests

from web_app import ADMIN_PASSWORD, DOMAIN, PG, WebApp, eventually, free_port, psql

LOGIN = "/backend/auth/ui/login"


def tcp_connection(db):
    """Parameters of a connection to the test server over TCP, where it asks
    for the password (over its socket it trusts every local user)."""
    return {"Host": "127.0.0.1", "Port": int(PG["port"]), "User": PG["user"],
            "Pass": PG["password"], "MboxesDb": db, "MaxConn": 5}


class AdminApp(WebApp):
    def __init__(self, name, users=None):
        super().__init__(name, users=users,
                         security={"MaxFailedAuthAttempts": 100000, "FailedAuthWhitelist": []})
        self.second_db = self.db + "_second"
        self.queue_db = self.db + "_queue"
        self.smtp_port = free_port()
        queue = {"PluginName": "pgsqlSmtpQueue", "Host": PG["socket"], "Port": int(PG["port"]),
                 "Db": self.queue_db, "User": PG["user"], "Pass": PG["password"], "MaxConn": 5}
        self.settings = {"SMTP.ListenIP": "127.0.0.1", "SMTP.PlainListenPort": self.smtp_port,
                         "SMTP.SslListenPort": free_port(), "System.SmtpQueue": queue,
                         "Auth.NeedTLS": False}
        second = {"AccessKey": "second", "Host": PG["socket"], "Port": int(PG["port"]),
                  "User": PG["user"], "Pass": PG["password"], "MboxesDb": self.second_db,
                  "MaxConn": 5, "MailboxDistributionPattern": ""}
        self.storage = {"AccessKey": "main", "MultiStorageConnects": [second]}

    def start(self):
        for db in (self.second_db, self.queue_db):
            psql("postgres", "drop database if exists %s with (force)" % db)
            psql("postgres", "create database %s" % db)
        super().start()
        if not eventually(self.smtp_greets, 60):
            raise RuntimeError("no SMTP greeting on %d:\n%s" % (self.smtp_port, self.output()))

    def smtp_greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.smtp_port), timeout=5) as s:
                return s.makefile("rb").readline().startswith(b"220 ")
        except OSError:
            return False

    def stop(self):
        super().stop()
        for db in (self.second_db, self.queue_db):
            psql("postgres", "drop database if exists %s with (force)" % db)

    def api(self):
        return Api(self.base)


class Api:
    """The administrator logged in through the API."""

    def __init__(self, base):
        self.base = base
        r = requests.post(base + LOGIN, json={"username": "admin", "password": ADMIN_PASSWORD,
                                              "fingerprint": "fp-admin"}, timeout=60)
        r.raise_for_status()
        self.headers = {"Authorization": "Bearer " + r.json()["result"]["accessToken"]}

    def call(self, method, path, **kw):
        headers = dict(self.headers, **kw.pop("headers", {}))
        r = requests.request(method, self.base + "/backend/admin" + path, headers=headers,
                             timeout=120, **kw)
        return r.status_code, r.json()

    def ok(self, method, path, **kw):
        status, env = self.call(method, path, **kw)
        if status != 200 or env["error"]:
            raise AssertionError("%s %s: %d %r" % (method, path, status, env))
        return env["result"]

    def refusal(self, method, path, **kw):
        """The error text of a 422 reply."""
        status, env = self.call(method, path, **kw)
        if status != 422 or env["result"] != []:
            raise AssertionError("%s %s: not refused: %d %r" % (method, path, status, env))
        return env["error"]


class TableLock:
    """A reader that holds a lock on a table until released, so that a rename
    of the table (which needs it alone) waits meanwhile."""

    def __init__(self, db, table):
        self.db, self.table = db, table
        self.proc = subprocess.Popen(
            ["psql", "-h", PG["socket"], "-p", PG["port"], "-U", PG["user"], "-d", db, "-X",
             "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            text=True)
        self.proc.stdin.write('begin; select count(*) from "%s";\n' % table)
        self.proc.stdin.flush()
        if not eventually(self.held, 30):
            self.release()
            raise RuntimeError("no lock on %s" % table)

    def held(self):
        return psql(self.db, "select count(*) from pg_locks l join pg_class c on c.oid = "
                             "l.relation where c.relname = '%s' and l.granted and l.pid <> "
                             "pg_backend_pid()" % self.table) != "0"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("commit;\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


def wait_result(fetch, done, limit=120):
    """Asks fetch() until done(result) holds; the last result."""
    end = time.monotonic() + limit
    last = fetch()
    while not done(last) and time.monotonic() < end:
        time.sleep(0.2)
        last = fetch()
    return last
