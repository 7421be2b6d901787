"""The server program end to end: app runs with a temporary HOME (so its INI
file, data folder and crash dumps are the test's own) and is judged by its
files, its output and its exit status."""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

APP = os.environ["ORVO_APP"]

DEFAULT_INI = (
    "[global]\ndataDir = /opt/orvo/data\n\n[Log]\ndebug = false\ncrashReportsCount = 10\n\n"
    "[WEB]\nadminPassword = qwzfe\nhttpPort = 8888\nhttpsPort = 9999\nctlPort = 8899\n"
)


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport"))
from ports import free_port  # noqa: E402


def catches(pid, sig):
    """Whether the process has a handler for sig: the loop catches SIGINT and
    SIGTERM only while a pass runs its engines."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    return False


class App(unittest.TestCase):
    def setUp(self):
        # A file in /etc wins over the one in HOME: these tests cannot run
        # beside one.
        self.assertFalse(os.path.exists("/etc/orvo.conf"),
                         "/etc/orvo.conf exists; app would read it instead of the test's file")
        self.home = tempfile.mkdtemp(prefix="orvo-app-")
        self.data = os.path.join(self.home, "data")
        os.mkdir(self.data)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.home])

    def write_ini(self, log="targetType = 1\n", web=None, sections=("global", "Log", "WEB")):
        if web is None:
            web = "httpPort = %d\nhttpsPort = %d\nctlPort = %d\n" % (free_port(), free_port(),
                                                                    free_port())
        body = {"global": "dataDir = %s\n" % self.data, "Log": log, "WEB": web}
        with open(os.path.join(self.home, "orvo.conf"), "w") as f:
            for name in sections:
                f.write("[%s]\n%s\n" % (name, body.get(name, "")))

    def start(self):
        return subprocess.Popen([APP], env={"HOME": self.home, "PATH": os.environ["PATH"]},
                                cwd=self.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def wait_running(self, proc):
        for _ in range(3000):
            if proc.poll() is not None:
                out, err = proc.communicate()
                self.fail("app ended with %d before running:\n%s%s" % (proc.returncode, out, err))
            if catches(proc.pid, signal.SIGTERM) and catches(proc.pid, signal.SIGINT):
                return
            time.sleep(0.01)
        self.fail("app never reached its running state")

    def run_once(self, sig=signal.SIGTERM):
        proc = self.start()
        self.wait_running(proc)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out, err

    def run_to_end(self):
        proc = self.start()
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out, err

    def dumps(self):
        d = os.path.join(self.data, "crash_reports")
        return sorted(n for n in os.listdir(d) if n.startswith("crash_dump."))

    def test_default_ini(self):
        # With no file anywhere the default one is written to HOME; its data
        # folder does not exist here, so the start then fails.
        self.assertFalse(os.path.exists("/opt/orvo/data"),
                         "/opt/orvo/data exists; app would use it with the default INI file")
        code, out, err = self.run_to_end()
        path = os.path.join(self.home, "orvo.conf")
        # The default text, and below [WEB] the installation's own token
        # sealing key, drawn at the first start.
        with open(path) as f:
            text = f.read()
        m = re.search(r"\nsealingKey = ([0-9a-f]{64})\n", text)
        self.assertIsNotNone(m, text)
        self.assertEqual(text.replace("sealingKey = %s\n" % m.group(1), ""), DEFAULT_INI)
        self.assertIn("[WEB]\nsealingKey = ", text)
        self.assertEqual(os.path.getsize(path), 155 + len("sealingKey = \n") + 64)
        # It holds the administrator password: readable by its owner only.
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(code, 2, out + err)
        self.assertIn("/opt/orvo/data/cfg.gob", err)
        self.assertEqual(out, "")

    def test_stop_signals_and_system_configuration(self):
        self.write_ini()
        node_ids = []
        for sig in (signal.SIGTERM, signal.SIGINT):
            code, out, err = self.run_once(sig)
            self.assertEqual(code, 0, out + err)
            # Log lines "[%s] %s" on standard output, the last one the exit.
            lines = out.splitlines(keepends=True)
            self.assertEqual(lines[-1], "[System] System exit\n")
            for line in lines:
                self.assertRegex(line, r"^\[[^\]]+\] .*\n$")
            self.assertEqual(err, "")
            cfg = os.path.join(self.data, "cfg.gob")
            self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
            with open(cfg) as f:
                text = f.read()
            doc = json.loads(text)
            self.assertIn('\n\t"NodeID": ', text)  # indented with a tab
            self.assertEqual(list(doc), ["Version", "NodeID", "SettingsDB"])
            self.assertIsNone(doc["SettingsDB"])
            self.assertRegex(doc["NodeID"], r"^[0-9a-f]{32}$")
            node_ids.append(doc["NodeID"])
        self.assertEqual(node_ids[0], node_ids[1])

    def test_broken_ini(self):
        cases = [
            (("global", "Log"), "Invalid INI section (WEB)"),
            (("global", "WEB"), "Invalid INI section (Log)"),
            (("Log", "WEB"), "Invalid INI section (global)"),
        ]
        for sections, want in cases:
            with self.subTest(want=want):
                self.write_ini(sections=sections)
                code, out, err = self.run_to_end()
                self.assertEqual(code, 2)
                self.assertIn(want, err)
                self.assertEqual(out, "")
        with open(os.path.join(self.home, "orvo.conf"), "w") as f:
            f.write("[global\n")
        code, out, err = self.run_to_end()
        self.assertEqual(code, 2)
        self.assertIn("invalid INI syntax on line 1", err)

    def test_unusable_system_configuration(self):
        self.write_ini()
        cfg = os.path.join(self.data, "cfg.gob")
        for content in ("", "{not json"):
            with open(cfg, "w") as f:
                f.write(content)
            code, _, err = self.run_to_end()
            self.assertEqual(code, 2, err)
        os.remove(cfg)
        os.mkdir(cfg)
        code, _, err = self.run_to_end()
        self.assertEqual(code, 2)
        self.assertIn(cfg, err)

    def test_crash_dumps_per_start(self):
        self.write_ini(log="targetType = 1\ncrashReportsCount = 3\n")
        reports = os.path.join(self.data, "crash_reports")
        os.mkdir(reports)
        old = ["crash_dump.%d" % (1600000000000000000 + i) for i in range(5)]
        for name in old:
            with open(os.path.join(reports, name), "w") as f:
                f.write("fatal error: earlier crash\n")

        code, _, _ = self.run_once()
        self.assertEqual(code, 0)
        first = self.dumps()
        # The three newest reports survive, plus this start's own empty file.
        self.assertEqual(first[:3], old[2:])
        self.assertEqual(len(first), 4)
        self.assertEqual(os.path.getsize(os.path.join(reports, first[3])), 0)
        self.assertTrue(re.fullmatch(r"crash_dump\.\d{19}", first[3]))

        code, _, _ = self.run_once()
        self.assertEqual(code, 0)
        second = self.dumps()
        # The previous start's empty file went, and counted among the four
        # found: the oldest report went too.
        self.assertNotIn(first[3], second)
        self.assertEqual(second[:2], old[3:])
        self.assertEqual(len(second), 3)

    def test_log_targets_and_failed_settings_load(self):
        # Debug lines show only with debug on; a pass whose settings cannot be
        # loaded ends the process with a failure status and says why at error
        # priority, also with debug off.
        with open(os.path.join(self.data, "cfg.gob"), "w") as f:
            json.dump({"NodeID": "0123456789abcdef0123456789abcdef",
                       "SettingsDB": {"PluginName": "pgsqlSettingsDB", "Params": {}}}, f)
        cause = "[System error] empty pgsql host\n"
        for log, debug, want in (("targetType = 1\ndebug = true\n", True, cause),
                                 ("targetType = 1\n", False, cause),
                                 ("targetType = 2\ndebug = true\n", False, "")):
            with self.subTest(log=log):
                self.write_ini(log=log)
                code, out, err = self.run_to_end()
                self.assertEqual(code, 1, err)
                self.assertTrue(out.endswith(want), out)
                self.assertEqual("[DEBUG] " in out, debug, out)
                if not want:
                    self.assertEqual(out, "")
        # The undated record got its time stamp.
        with open(os.path.join(self.data, "cfg.gob")) as f:
            self.assertNotEqual(json.load(f)["SettingsDB"]["Timestamp"], "0001-01-01T00:00:00Z")


if __name__ == "__main__":
    unittest.main()
