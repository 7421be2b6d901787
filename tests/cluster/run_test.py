"""scripts/run on a clean project-local folder: it makes a PostgreSQL server of
its own, points the node at it, runs the server in the foreground, and stops
that PostgreSQL when the server ends."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

APP = os.environ["ORVO_APP"]
CTL = os.environ["ORVO_CTL"]
RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        pid = os.path.join(self.local, "pg", "data", "postmaster.pid")
        if os.path.exists(pid):
            subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/pg_ctl",
                            "-D", os.path.join(self.local, "pg", "data"), "-m", "immediate",
                            "stop"], capture_output=True)
        subprocess.run(["rm", "-rf", self.local])

    def run_until_dump(self):
        env = dict(os.environ, ORVO_APP=APP, ORVO_LOCAL_DIR=self.local)
        self.proc = subprocess.Popen(["bash", RUN], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        dump = ""
        for _ in range(600):
            if self.proc.poll() is not None:
                break
            out = subprocess.run([CTL, "dump"], env={"HOME": os.path.join(self.local, "home"),
                                                     "PATH": os.environ["PATH"]},
                                 capture_output=True, text=True, timeout=30)
            dump = out.stdout
            if "Db: orvo_settings" in dump:
                break
            time.sleep(0.2)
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

    def test_local_settings_database(self):
        dump, out = self.run_until_dump()
        self.assertIn("Db: orvo_settings", dump, out)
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
        self.assertEqual(self.cfg()["NodeID"], node)
        self.assertEqual(self.cfg()["SettingsDB"]["Timestamp"], stamp)


if __name__ == "__main__":
    unittest.main()
