"""The real app as an IMAP server for client tests: its own settings
database, a PostgreSQL user directory and the PostgreSQL mail storage of one
mail domain, each a fresh database on the test run's PostgreSQL server, and
IMAP on a free loopback port named in the settings document (no network
namespace needed). Users are made with the user directory's own tables."""

import imaplib
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cluster"))
import cluster_test  # noqa: E402
from cluster_test import PG, Node, eventually, free_port, passes_with_engines, psql  # noqa: E402

DOMAIN = "example.org"


def host_node(name, db):
    """A node on the host's network (the clients reach its loopback port)."""
    saved = cluster_test.USE_NETNS
    cluster_test.USE_NETNS = False
    try:
        return Node(name, db)
    finally:
        cluster_test.USE_NETNS = saved


def dollar_quoted(text):
    """text as a dollar-quoted SQL literal whose tag does not occur in it."""
    tag = "j"
    while "$%s$" % tag in text:
        tag += "j"
    return "$%s$%s$%s$" % (tag, text, tag)


class OrvoImap:
    """One app node serving IMAP for DOMAIN on 127.0.0.1:port.

    users maps addresses to passwords; each is made before start returns.
    settings maps "Group.Key" names to values written into the settings
    document before the node starts (for example {"Srv.MsgSizeLimit": 1})."""

    def __init__(self, name, users=None, settings=None, storage=None):
        self.name = "%s_%d" % (name, os.getpid())
        self.db = "orvo_%s" % self.name
        self.mail_db = self.db + "_mail"
        self.users_db = self.db + "_users"
        self.users = dict(users or {"joe@%s" % DOMAIN: "secret"})
        self.settings = dict(settings or {})
        self.storage = dict(storage or {})
        self.port = None
        self.node = None

    # ---- lifecycle

    def start(self):
        for db in (self.db, self.mail_db, self.users_db):
            psql("postgres", "drop database if exists %s with (force)" % db)
            psql("postgres", "create database %s" % db)
        # A first run writes the default document into the new settings
        # database; it is then changed while the node is down, so the next
        # run serves IMAP on the test's port from its first pass. The first
        # run has a network namespace of its own where one can be made, so
        # that its default port 143 touches nothing on the host.
        first = Node(self.name + "-init", self.db)
        try:
            first.start()
            if not eventually(self.has_document, 60):
                raise RuntimeError("no default settings document:\n" + first.output())
        finally:
            first.stop()
        self.start_node()
        if not eventually(self.greets, 60):
            raise RuntimeError("no IMAP greeting on %d:\n%s" % (self.port, self.node.output()))
        self.make_users()

    def start_node(self):
        """Starts the node on free ports and waits until it listens on all of
        them. A port found free may be taken by another test of the run before
        the node binds it (the node then says so and serves without it): the
        node is then started again on other ports."""
        for _ in range(20):
            self.configure()
            self.node = self.new_node()
            self.node.start()
            ports = self.listen_ports()
            if not eventually(lambda: self.port_taken() or self.node.proc.poll() is not None
                              or all(listens(self.node.proc.pid, p) for p in ports), 60):
                raise RuntimeError("no listener on %s:\n%s" % (ports, self.node.output()))
            if not self.port_taken():
                return
            self.node.stop()
            self.node = None
        raise RuntimeError("no free ports for the node")

    def new_node(self):
        """The node of the next start, not started yet."""
        return host_node(self.name, self.db)

    def listen_ports(self):
        """The ports the node must listen on."""
        return [self.port]

    def port_taken(self):
        return "Address already in use" in self.node.output()

    def stop(self):
        if self.node:
            self.node.stop()
            self.node = None
        for db in (self.db, self.mail_db, self.users_db):
            psql("postgres", "drop database if exists %s with (force)" % db)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def output(self):
        return self.node.output() if self.node else ""

    # ---- settings

    def has_document(self):
        try:
            return psql(self.db, "select coalesce(data #>> '{Srv,ServerName}', '') "
                                 "from settings_v2") != ""
        except subprocess.CalledProcessError:  # the node has not made the table yet
            return False

    def document(self):
        return json.loads(psql(self.db, "select data::text from settings_v2"))

    def write_document(self, doc):
        psql(self.db, "update settings_v2 set updated_at = now(), data = %s::jsonb"
             % dollar_quoted(json.dumps(doc)))

    def configure(self):
        self.port = free_port()
        doc = self.document()
        doc["IMAP"]["ListenIP"] = "127.0.0.1"
        doc["IMAP"]["PlainListenPort"] = self.port
        # An unused free port: no certificate exists, so nothing listens on it.
        doc["IMAP"]["SslListenPort"] = free_port()
        connection = {"Host": PG["socket"], "Port": int(PG["port"]), "User": PG["user"],
                      "Pass": PG["password"], "MaxConn": 10}
        storage = {"PluginName": "pgStorage", "Domain": DOMAIN, "MboxesDb": self.mail_db,
                   "StorageNotReady": False}
        storage.update(connection)
        storage.update(self.storage)
        doc["System"]["MailStorages"] = [storage]
        directory = {"PluginName": "pgsqlUserDB", "SourceID": "users", "MailDomain": DOMAIN,
                     "Name": "users", "Db": self.users_db}
        directory.update(connection)
        doc["System"]["UserDBProviders"] = [directory]
        for key, value in self.settings.items():
            group, leaf = key.split(".", 1)
            doc[group][leaf] = value
        self.write_document(doc)

    # ---- users

    def make_users(self):
        # The user directory makes its tables when it is first asked: one
        # login of an unknown address does that.
        if not eventually(lambda: self.directory_ready() or self.poke_directory(), 60):
            raise RuntimeError("the user directory made no tables:\n" + self.output())
        for address, password in self.users.items():
            self.add_user(address, password)

    def directory_ready(self):
        return psql(self.users_db, "select count(1) from pg_tables where tablename = 'emails'") == "1"

    def poke_directory(self):
        try:
            imap = imaplib.IMAP4("127.0.0.1", self.port, timeout=30)
            try:
                imap.login("nobody@" + DOMAIN, "none")
            except imaplib.IMAP4.error:
                pass
            imap.shutdown()
        except OSError:
            pass
        return self.directory_ready()

    def add_user(self, address, password, quota_mib=0):
        psql(self.users_db,
             "with u as (insert into users (password, display_name, quota) values "
             "(crypt(%s, gen_salt('bf', 4)), %s, %d) returning id) "
             "insert into emails (email, main, user_id) select %s, true, id from u"
             % (dollar_quoted(password), dollar_quoted(address), quota_mib,
                dollar_quoted(address)))
        self.users[address] = password

    def set_quota(self, address, quota_mib):
        psql(self.users_db, "update users set quota = %d where id = (select user_id from emails "
             "where email = %s)" % (quota_mib, dollar_quoted(address)))

    # ---- clients

    def greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                return s.makefile("rb").readline().startswith(b"* OK ")
        except OSError:
            return False

    def client(self, address=None):
        """A logged-in imaplib client."""
        address = address or next(iter(self.users))
        imap = imaplib.IMAP4("127.0.0.1", self.port, timeout=120)
        imap.login(address, self.users[address])
        return imap


def listens(pid, port):
    """Process pid listens on TCP port of the loopback address or of every
    address (read from /proc, so a listener of another process on that port
    does not count)."""
    inodes = set()
    fds = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return False
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port and inode in inodes:
                        return True
        except OSError:
            continue
    return False


class Lines:
    """Commands sent over a logged-in imaplib connection, answered by the
    reply lines up to and including the tagged one, in the order the server
    wrote them. A literal in a reply is kept inline as {n} CRLF and its bytes,
    so each entry is one response as the server sent it."""

    def __init__(self, imap):
        self.imap = imap
        self.count = 0

    def __call__(self, command, literal=None):
        self.count += 1
        tag = "t%d" % self.count
        line = ("%s %s" % (tag, command)).encode()
        if literal is None:
            self.imap.send(line + b"\r\n")
        else:
            self.imap.send(line + b" {%d}\r\n" % len(literal))
            cont = self.imap.readline()
            if not cont.startswith(b"+"):
                return [cont.decode("utf-8", "replace").rstrip("\r\n")]
            self.imap.send(literal + b"\r\n")
        out = []
        while True:
            raw = self.read_response()
            if not raw:
                out.append("<connection closed>")
                return out
            text = raw.decode("utf-8", "surrogateescape")
            if text.endswith("\r\n"):
                text = text[:-2]
            out.append(text)
            if text.startswith(tag + " "):
                return out

    def read_response(self):
        raw = self.imap.readline()
        while raw.endswith(b"}\r\n") and b"{" in raw:
            n = int(raw[raw.rindex(b"{") + 1:-3])
            raw += self.imap.read(n)
            raw += self.imap.readline()
        return raw


__all__ = ["OrvoImap", "Lines", "DOMAIN", "PG", "psql", "eventually", "free_port", "listens",
           "passes_with_engines"]
