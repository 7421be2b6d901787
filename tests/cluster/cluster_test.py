"""Two real app nodes on one settings database: settings, restart requests and
settings-database records travel between them only through that database.
Each node has its own HOME and INI ports; as root each also runs in a network
namespace of its own, since the listen ports of the shared document would
otherwise collide. The database is reached over its Unix socket, which every
namespace sees."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

APP = os.environ["ORVO_APP"]
CTL = os.environ["ORVO_CTL"]
PGTEST_DIR = os.environ["ORVO_PGTEST_DIR"]

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport"))
from ports import free_port  # noqa: E402,F401


def pg_params():
    with open(os.path.join(PGTEST_DIR, "params")) as f:
        p = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    with open(os.path.join(PGTEST_DIR, "location")) as f:
        p["socket"] = os.path.join(f.read().strip(), "socket")
    return p


PG = pg_params()


def psql(db, sql):
    out = subprocess.run(
        ["psql", "-h", PG["socket"], "-p", PG["port"], "-U", PG["user"], "-d", db, "-X", "-q",
         "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
        check=True, capture_output=True, text=True)
    return out.stdout.strip()


def eventually(cond, limit=30.0):
    """Waits until cond holds, up to a generous limit; the result of the last
    look."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def namespaces_usable():
    if os.geteuid() != 0:
        return False
    name = "orvo-probe-%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "delete", name], capture_output=True)
    return True


USE_NETNS = namespaces_usable()


class Node:
    def __init__(self, name, db, stamp="2026-01-01T00:00:00.123456789Z", pg=None):
        pg = pg or PG
        self.home = tempfile.mkdtemp(prefix="orvo-%s-" % name)
        self.data = os.path.join(self.home, "data")
        os.mkdir(self.data)
        self.ns = None
        if USE_NETNS:
            self.ns = "orvo-%s-%d" % (name, os.getpid())
            subprocess.run(["ip", "netns", "add", self.ns], check=True)
            subprocess.run(["ip", "netns", "exec", self.ns, "ip", "link", "set", "lo", "up"],
                           check=True)
        with open(os.path.join(self.home, "orvo.conf"), "w") as f:
            f.write("[global]\ndataDir = %s\n\n[Log]\ndebug = false\ntargetType = 1\n\n"
                    "[WEB]\nhttpPort = %d\nhttpsPort = %d\nctlPort = %d\n"
                    % (self.data, free_port(), free_port(), free_port()))
        self.cfg_path = os.path.join(self.data, "cfg.gob")
        record = {"PluginName": "pgsqlSettingsDB", "Timestamp": stamp,
                  "Params": {"Host": pg["socket"], "Port": pg["port"], "Db": db,
                             "User": pg["user"], "Pass": pg["password"], "MaxConn": "5"}}
        with open(self.cfg_path, "w") as f:
            json.dump({"Version": "", "NodeID": "", "SettingsDB": record}, f, indent="\t")
        self.log_path = os.path.join(self.home, "out.log")
        self.proc = None

    def command(self, *args):
        prefix = ["ip", "netns", "exec", self.ns] if self.ns else []
        return prefix + ["env", "-i", "HOME=" + self.home, "PATH=" + os.environ["PATH"]] + list(args)

    def start(self):
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(self.command(APP), cwd=self.home, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def count(self, line):
        return self.output().splitlines().count(line)

    def dump(self):
        out = subprocess.run(self.command(CTL, "dump"), capture_output=True, text=True,
                             timeout=30)
        return out.stdout if out.returncode == 0 else ""

    def settings_db_stamp(self):
        with open(self.cfg_path) as f:
            return json.load(f)["SettingsDB"]["Timestamp"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        if self.ns:
            subprocess.run(["ip", "netns", "delete", self.ns], capture_output=True)
        subprocess.run(["rm", "-rf", self.home])


STARTED = "[System] rpc server started at"


def passes_with_engines(node):
    return sum(1 for l in node.output().splitlines() if l.startswith(STARTED))


class Cluster(unittest.TestCase):
    def setUp(self):
        self.db = "orvo_cluster_%d_%s" % (os.getpid(), self._testMethodName[5:20].lower())
        psql("postgres", "create database %s" % self.db)
        self.nodes = []

    def tearDown(self):
        for n in self.nodes:
            n.stop()
        psql("postgres", "drop database if exists %s with (force)" % self.db)

    def node(self, name, **kw):
        n = Node(name, self.db, **kw)
        self.nodes.append(n)
        return n

    def start_two(self):
        a, b = self.node("a"), self.node("b")
        a.start()
        self.assertTrue(eventually(lambda: passes_with_engines(a) == 1), a.output())
        # The first node has written the defaults; the second reads them.
        self.assertTrue(eventually(
            lambda: psql(self.db, "select data #>> '{Srv,ServerName}' from settings_v2") != ""))
        b.start()
        self.assertTrue(eventually(lambda: passes_with_engines(b) == 1), b.output())
        return a, b

    def test_document_change_reaches_both_nodes(self):
        a, b = self.start_two()
        for n in (a, b):
            self.assertTrue(eventually(lambda: "ServerName: mail.example.com" in n.dump()))
        psql(self.db, "update settings_v2 set updated_at = now(), "
                      "data = jsonb_set(data, '{Srv,ServerName}', '\"changed.test\"')")
        for n in (a, b):
            self.assertTrue(eventually(lambda: "ServerName: changed.test" in n.dump(), 10),
                            n.dump())

    def test_restart_request_restarts_every_node(self):
        a, b = self.start_two()
        psql(self.db, "update cluster_status set data = jsonb_set(data, '{last_restart_ts}', "
                      "to_jsonb(to_char(now() at time zone 'UTC' + interval '1 hour', "
                      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')))")
        for n in (a, b):
            self.assertTrue(eventually(lambda: passes_with_engines(n) == 2), n.output())
            self.assertEqual(n.count("[System] Service restarted"), 1, n.output())
            self.assertEqual(n.count("[System] rpc server stopped successfully"), 1, n.output())

    def test_newer_cluster_record_is_adopted_with_one_extra_pass(self):
        a, b = self.start_two()
        newer = "2026-06-01T12:00:00.5Z"
        record = json.dumps({"PluginName": "pgsqlSettingsDB", "Timestamp": newer,
                             "Params": {"Host": PG["socket"], "Port": PG["port"], "Db": self.db,
                                        "User": PG["user"], "Pass": PG["password"],
                                        "MaxConn": "4"}})
        psql(self.db, "update cluster_status set data = jsonb_set(data, '{settingsdb_params}', "
                      "'%s'::jsonb)" % record.replace("'", "''"))
        psql(self.db, "update cluster_status set data = jsonb_set(data, '{last_restart_ts}', "
                      "'\"2020-01-01T00:00:00Z\"')")
        for n in (a, b):
            self.assertTrue(eventually(lambda: passes_with_engines(n) == 2), n.output())
            self.assertTrue(eventually(lambda: n.settings_db_stamp() == newer))
        with open(a.cfg_path) as f:
            self.assertEqual(json.load(f)["SettingsDB"]["Params"]["MaxConn"], "4")
        # The pass after the adoption finds equal stamps and keeps running:
        # one restart line, one pass without engines in between, no more.
        time.sleep(3)
        for n in (a, b):
            self.assertEqual(n.count("[System] Service restarted"), 1, n.output())
            self.assertEqual(passes_with_engines(n), 2, n.output())
            self.assertIsNone(n.proc.poll())

    def test_defaults_only_for_an_empty_document(self):
        a = self.node("a")
        a.start()
        self.assertTrue(eventually(lambda: passes_with_engines(a) == 1), a.output())
        # The new database holds the empty document: the defaults are written.
        self.assertTrue(eventually(lambda: psql(
            self.db, "select data #>> '{Srv,ServerName}' from settings_v2") == "mail.example.com"))
        a.stop()
        self.nodes.remove(a)
        storage = json.dumps([{"PluginName": "pgStorage", "Domain": "keep.test"}])
        psql(self.db, "update settings_v2 set updated_at = now(), data = jsonb_set(jsonb_set("
                      "jsonb_set(data, '{SMTP,MaxClients}', '777'), '{System,MailStorages}', "
                      "'%s'), '{Srv}', 'null')" % storage)
        before = psql(self.db, "select data::text from settings_v2")
        # A null group is a broken document: the node does not start on it,
        # and nothing of the document is replaced.
        b = self.node("b")
        b.start()
        b.proc.wait(timeout=60)
        self.assertEqual(psql(self.db, "select data::text from settings_v2"), before)
        # A document without a server name is not empty either: it is used as
        # it is.
        psql(self.db, "update settings_v2 set updated_at = now(), "
                      "data = jsonb_set(data, '{Srv}', '{\"ServerName\": \"\"}')")
        c = self.node("c")
        c.start()
        self.assertTrue(eventually(lambda: passes_with_engines(c) == 1), c.output())
        dump = c.dump()
        self.assertIn("MaxClients: 777", dump)
        self.assertIn("keep.test", dump)
        self.assertEqual(psql(self.db, "select data #>> '{SMTP,MaxClients}' from settings_v2"),
                         "777")

    def test_deprecated_plugin_blocks_the_start(self):
        psql(self.db, "create table settings (name text primary key, int_value bigint[], "
                      "float_value double precision[], str_value text[], bool_value boolean); "
                      "insert into settings (name, str_value) values "
                      "('SmtpQueue', '{sqliteFilesSmtpQueue}')")
        n = self.node("blocked")
        n.start()
        # A refusal to start is a failed start: a supervisor must see it.
        self.assertEqual(n.proc.wait(timeout=60), 1)
        self.assertIn("[System] deprecated plugins configured", n.output().splitlines())
        self.assertIn("[System error] deprecated plugins configured", n.output().splitlines())
        # Nothing was migrated: the database is as the older version left it.
        self.assertEqual(psql(self.db, "select count(1) from pg_tables where tablename = "
                                       "'settings_v2'"), "0")


class FrozenDatabase(unittest.TestCase):
    """A node whose settings database stops answering (its server frozen with
    SIGSTOP, as a paused machine would be) still acts on a stop signal. The
    server is one of the test's own, so that no other test is frozen."""

    def setUp(self):
        self.pgdir = tempfile.mkdtemp(prefix="orvo-frozen-pg-")
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pg",
                               "pg_fixture.sh")
        subprocess.run(["bash", fixture, "start", self.pgdir], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["bash", fixture, "stop", self.pgdir],
                        capture_output=True)
        with open(os.path.join(self.pgdir, "params")) as f:
            self.pg = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        with open(os.path.join(self.pgdir, "location")) as f:
            self.root = f.read().strip()
        self.pg["socket"] = os.path.join(self.root, "socket")
        subprocess.run(["psql", "-h", self.pg["socket"], "-p", self.pg["port"], "-U",
                        self.pg["user"], "-d", "postgres", "-X", "-q", "-c",
                        "create database frozen"], check=True, capture_output=True)

    def server_pids(self):
        with open(os.path.join(self.root, "data", "postmaster.pid")) as f:
            main = int(f.readline())
        children = subprocess.run(["pgrep", "-P", str(main)], capture_output=True,
                                  text=True).stdout.split()
        return [main] + [int(p) for p in children]

    def test_stop_signal_is_acted_on_while_the_database_is_frozen(self):
        n = Node("frozen", "frozen", pg=self.pg)
        self.addCleanup(n.stop)
        n.start()
        self.assertTrue(eventually(lambda: passes_with_engines(n) == 1), n.output())
        pids = self.server_pids()
        for p in pids:
            os.kill(p, signal.SIGSTOP)
        try:
            # Several ticks go by with the database frozen, then the stop.
            time.sleep(3)
            n.proc.send_signal(signal.SIGTERM)
            try:
                code = n.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("the node did not stop:\n" + n.output())
        finally:
            for p in pids:
                os.kill(p, signal.SIGCONT)
        self.assertEqual(code, 0, n.output())
        self.assertEqual(n.output().splitlines()[-1], "[System] System exit", n.output())


if __name__ == "__main__":
    unittest.main()
