"""The real app serving the web administration API on a free loopback port:
without a settings database (BareApp), or with one, a PostgreSQL user
directory and mail storage (WebApp, on the IMAP tests' set-up). Each has a
known administrator password and sealing key in its INI file."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cluster"))
sys.path.insert(0, os.path.join(HERE, "..", "imap"))
import cluster_test  # noqa: E402
from cluster_test import PG, Node, eventually, free_port, psql  # noqa: E402
from orvo_server import DOMAIN, OrvoImap  # noqa: E402

APP = os.environ["ORVO_APP"]
ADMIN_PASSWORD = "Adm1n-pass"


def ini_text(data, http_port, https_port, ctl_port, sealing_key, admin_password=ADMIN_PASSWORD):
    text = ("[global]\ndataDir = %s\n\n[Log]\ndebug = true\ntargetType = 1\n\n[WEB]\n"
            "adminPassword = %s\nhttpPort = %d\nhttpsPort = %d\nctlPort = %d\n"
            % (data, admin_password, http_port, https_port, ctl_port))
    if sealing_key:
        text += "sealingKey = %s\n" % sealing_key
    return text


def wait_ping(base, limit=60):
    def up():
        try:
            r = requests.get(base + "/backend/ping", timeout=5)
            return r.status_code == 200 and r.json()["result"] is True
        except requests.RequestException:
            return False
    return eventually(up, limit)


class BareApp:
    """An app without a settings database: only the web interface, the control
    service and the scheduled jobs run."""

    def __init__(self, sealing_key=None):
        self.home = tempfile.mkdtemp(prefix="orvo-web-")
        self.data = os.path.join(self.home, "data")
        os.mkdir(self.data)
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.ini = os.path.join(self.home, "orvo.conf")
        with open(self.ini, "w") as f:
            f.write(ini_text(self.data, self.port, free_port(), free_port(), sealing_key))
        os.chmod(self.ini, 0o600)
        self.proc = None
        self.log_path = os.path.join(self.home, "out.log")

    def start(self):
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["env", "-i", "HOME=" + self.home, "PATH=" + os.environ["PATH"], APP],
                                     cwd=self.home, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_ping(self.base):
            raise RuntimeError("the web interface did not answer:\n" + self.output())

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        subprocess.run(["rm", "-rf", self.home])


class WebApp(OrvoImap):
    """An app with a settings database, a user directory and mail storage for
    DOMAIN, serving the web interface on a free port. extra_domains are
    storage entries written into the settings document (names only: they are
    never opened); security maps Auth.Security leaves to values."""

    def __init__(self, name, users=None, sealing_key=None, extra_domains=(), security=None):
        super().__init__(name, users=users)
        self.sealing_key = sealing_key or os.urandom(32).hex()
        self.extra_domains = list(extra_domains)
        self.security = dict(security or {})
        self.port = None
        self.base = None

    def configure(self):
        super().configure()
        doc = self.document()
        storage = doc["System"]["MailStorages"][0]
        for name in self.extra_domains:
            extra = dict(storage)
            extra["Domain"] = name
            doc["System"]["MailStorages"].append(extra)
        doc["Auth"]["Security"].update(self.security)
        self.write_document(doc)

    def own_ini(self, node):
        node.web_port = free_port()
        with open(os.path.join(node.home, "orvo.conf"), "w") as f:
            f.write(ini_text(node.data, node.web_port, free_port(), free_port(), self.sealing_key))
        return node

    def start(self):
        for db in (self.db, self.mail_db, self.users_db):
            psql("postgres", "drop database if exists %s with (force)" % db)
            psql("postgres", "create database %s" % db)
        first = Node(self.name + "-init", self.db)
        try:
            first.start()
            if not eventually(self.has_document, 60):
                raise RuntimeError("no default settings document:\n" + first.output())
        finally:
            first.stop()
        self.configure()
        self.node = self.host_node(self.name)
        self.node.start()
        self.web = self.node.web_port
        self.base = "http://127.0.0.1:%d" % self.web
        if not eventually(self.greets, 60) or not wait_ping(self.base):
            raise RuntimeError("the node did not start:\n" + self.node.output())
        self.make_users()

    def host_node(self, name):
        saved = cluster_test.USE_NETNS
        cluster_test.USE_NETNS = False
        try:
            return self.own_ini(Node(name, self.db))
        finally:
            cluster_test.USE_NETNS = saved

    def second_node(self, name):
        """Another node on the same settings database and sealing key."""
        node = self.host_node(self.name + "-" + name)
        node.start()
        base = "http://127.0.0.1:%d" % node.web_port
        if not wait_ping(base):
            node.stop()
            raise RuntimeError("the second node did not start:\n" + node.output())
        return node, base

    def signing_key(self):
        return psql(self.db, "select data ->> 'jwt_signing_key' from cluster_status")

    def failed_logins(self):
        return int(psql(self.db, "select coalesce(sum(attempts), 0) from failed_auth"))


def seal(key_hex, value):
    """What the server's sealing makes of a value: base64 of nonce, AES-GCM
    ciphertext and tag of its JSON."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    nonce = os.urandom(12)
    data = AESGCM(bytes.fromhex(key_hex)).encrypt(nonce, json.dumps(value).encode(), None)
    return base64.b64encode(nonce + data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def forge(header, claims, key=None, digest=None):
    """A token of any header and claims, signed by HMAC with digest
    (hashlib name) under key, or unsigned."""
    import hashlib
    import hmac
    head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    sig = ""
    if key is not None:
        sig = b64url(hmac.new(key.encode(), head.encode(), getattr(hashlib, digest)).digest())
    return head + "." + sig


def claims_for(sealing_key, user, is_admin, fingerprint, exp):
    return {"meta": seal(sealing_key, {"sessionId": 0, "user": user, "isAdmin": is_admin,
                                       "fingerprint": fingerprint}),
            "exp": int(exp)}


def now():
    return time.time()
