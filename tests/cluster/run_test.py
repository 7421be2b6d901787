"""scripts/run on a clean project-local folder: it makes a PostgreSQL server of
its own, points the node at it and the delivery queue at a database of that
server, runs the server in the foreground (SMTP listening from the first
start), and stops that PostgreSQL when the server ends. A queue configured
otherwise is kept. Runs in a network namespace of its own (tests/netns),
where the mail ports are free."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

APP = os.environ["ORVO_APP"]
CTL = os.environ["ORVO_CTL"]
RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport"))
from ports import free_port  # noqa: E402


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def catches_term(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except FileNotFoundError:
        pass
    return False


class RunScript(unittest.TestCase):
    def setUp(self):
        self.assertFalse(os.path.exists("/etc/orvo.conf"))
        self.local = tempfile.mkdtemp(prefix="orvo-run-")
        # As root the local PostgreSQL runs as "postgres", which must reach it.
        os.chmod(self.local, 0o755)
        os.mkdir(os.path.join(self.local, "home"))
        self.data = os.path.join(self.local, "data")
        # The script keeps an INI file that exists; this one has free ports.
        with open(os.path.join(self.local, "home", "orvo.conf"), "w") as f:
            f.write("[global]\ndataDir = %s\n\n[Log]\ndebug = true\ntargetType = 1\n\n"
                    "[WEB]\nhttpPort = %d\nhttpsPort = %d\nctlPort = %d\n"
                    % (self.data, free_port(), free_port(), free_port()))
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        home = self.pg_home()
        if os.path.exists(os.path.join(home, "data", "postmaster.pid")):
            subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/pg_ctl",
                            "-D", os.path.join(home, "data"), "-m", "immediate", "stop"],
                           cwd="/", capture_output=True)
        subprocess.run(["rm", "-rf", self.local, home])

    def pg_home(self):
        """The folder of the local server's files: .local/pg, or the one its
        location file names."""
        try:
            with open(self.pg_path("location")) as f:
                return f.read().strip()
        except FileNotFoundError:
            return self.pg_path()

    def smtp_greets(self):
        try:
            with socket.create_connection(("127.0.0.1", 25), timeout=5) as s:
                return s.makefile("rb").readline().startswith(b"220 ")
        except OSError:
            return False

    def pg_path(self, *names):
        return os.path.join(self.local, "pg", *names)

    def pg_port(self):
        with open(self.pg_path("port")) as f:
            return f.read().strip()

    def pg_ctl(self, *args):
        subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/pg_ctl",
                        "-D", os.path.join(self.pg_home(), "data"),
                        "-l", os.path.join(self.pg_home(), "server.log")] + list(args),
                       cwd="/", capture_output=True, check=True, timeout=120)

    def psql(self, db, sql):
        return subprocess.run(["psql", "-h", self.pg_path("socket"), "-p", self.pg_port(), "-U", "orvo",
                               "-d", db, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                              capture_output=True, text=True, check=True, timeout=60).stdout.strip()

    def run_until_dump(self, while_up=None):
        """Runs the script until the node names its settings database and
        SMTP greets (the server of the last start, not the first one's), calls
        while_up(), and stops it as Ctrl-C would."""
        env = dict(os.environ, ORVO_APP=APP, ORVO_LOCAL_DIR=self.local)
        self.proc = subprocess.Popen(["bash", RUN], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        dump = ""
        for _ in range(1200):
            if self.proc.poll() is not None:
                break
            out = subprocess.run([CTL, "dump"], env={"HOME": os.path.join(self.local, "home"),
                                                     "PATH": os.environ["PATH"]},
                                 capture_output=True, text=True, timeout=30)
            dump = out.stdout
            if "Db: orvo_settings" in dump and self.smtp_greets():
                break
            time.sleep(0.2)
        if while_up and self.proc.poll() is None:
            while_up()
        # As Ctrl-C would: the whole group, once the server catches the signal.
        for _ in range(600):
            if all(catches_term(pid) for pid in children(self.proc.pid)):
                break
            time.sleep(0.05)
        os.killpg(self.proc.pid, signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=120)
        return dump, out

    def cfg(self):
        with open(os.path.join(self.data, "cfg.gob")) as f:
            return json.load(f)

    def queue(self):
        return json.loads(self.psql("orvo_settings",
                                    "select data #> '{System,SmtpQueue}' from settings_v2"))

    def test_local_settings_database(self):
        queues = []
        dump, out = self.run_until_dump(lambda: queues.append(self.queue()))
        self.assertIn("Db: orvo_settings", dump, out)
        self.assertIn("Delivery queue: PostgreSQL on 127.0.0.1", out)
        [queue] = queues
        with open(os.path.join(self.local, "pg", "password")) as f:
            password = f.read().strip()
        with open(os.path.join(self.local, "pg", "port")) as f:
            port = int(f.read())
        self.assertEqual(queue, {"PluginName": "pgsqlSmtpQueue", "Host": "127.0.0.1",
                                 "Port": port, "Db": "orvo_queue", "User": "orvo",
                                 "Pass": password, "MaxConn": 5, "MaxQueueItems": 20})
        self.assertIn('Host: "127.0.0.1"', dump)
        self.assertEqual(self.proc.returncode, 0, out)
        self.assertIn("[System] System exit", out)
        db = self.cfg()["SettingsDB"]
        self.assertEqual(db["PluginName"], "pgsqlSettingsDB")
        self.assertEqual(db["Params"]["Db"], "orvo_settings")
        self.assertEqual(oct(os.stat(os.path.join(self.local, "pg", "password")).st_mode & 0o777),
                         "0o600")
        # The local PostgreSQL ends with the server.
        self.assertFalse(os.path.exists(os.path.join(self.local, "pg", "data", "postmaster.pid")))

        # A second run uses the same server and record, and the node keeps its
        # identity.
        node, stamp = self.cfg()["NodeID"], db["Timestamp"]

        dump, out = self.run_until_dump()
        self.assertIn("Db: orvo_settings", dump, out)
        self.assertNotIn("Making the local settings database server", out)
        self.assertNotIn("First start", out)
        self.assertNotIn("Delivery queue:", out)
        self.assertEqual(self.cfg()["NodeID"], node)
        self.assertEqual(self.cfg()["SettingsDB"]["Timestamp"], stamp)

        # A queue configured otherwise (here: another database of the same
        # server, entered while the node is stopped) is used as it is.
        self.pg_ctl("start", "-w", "-t", "60", "-o", "-c listen_addresses= -p %s -c "
                    "unix_socket_directories=%s" % (self.pg_port(),
                                                    os.path.join(self.pg_home(), "socket")))
        try:
            self.psql("postgres", "create database other_queue")
            self.psql("orvo_settings", "update settings_v2 set updated_at = now(), data = "
                      "jsonb_set(data, '{System,SmtpQueue,Db}', '\"other_queue\"')")
        finally:
            self.pg_ctl("stop", "-m", "fast", "-w", "-t", "60")
        seen = []
        dump, out = self.run_until_dump(lambda: seen.extend([
            self.queue()["Db"],
            self.psql("other_queue", "select to_regclass('smtp_queue') is not null")]))
        self.assertNotIn("Delivery queue:", out)
        # The queue engine opened and migrated the other database.
        self.assertEqual(seen, ["other_queue", "t"], out)

    def test_root_checkout_out_of_reach_of_postgres(self):
        # A checkout under /root: "postgres" cannot enter the folder. The
        # server's files go to that user's home, and .local/pg/socket leads
        # to its socket folder for psql.
        os.chmod(self.local, 0o700)
        made = []

        def databases():
            made.append(subprocess.run(
                ["psql", "-h", self.pg_path("socket"), "-p", self.pg_port(), "-U", "orvo", "-d",
                 "postgres", "-X", "-c", "create database orvo_mail"],
                capture_output=True, text=True, timeout=60).returncode)
        dump, out = self.run_until_dump(databases)
        self.assertIn("Db: orvo_settings", dump, out)
        self.assertEqual(made, [0], out)
        home = self.pg_home()
        self.assertNotEqual(home, self.pg_path())
        postgres = subprocess.run(["getent", "passwd", "postgres"], capture_output=True,
                                  text=True).stdout.split(":")[5]
        self.assertTrue(home.startswith(postgres + "/orvo-"), home)
        self.assertEqual(os.stat(home).st_uid, int(subprocess.run(
            ["id", "-u", "postgres"], capture_output=True, text=True).stdout))
        self.assertEqual(self.proc.returncode, 0, out)
        self.assertFalse(os.path.exists(os.path.join(home, "data", "postmaster.pid")))


if __name__ == "__main__":
    unittest.main()
