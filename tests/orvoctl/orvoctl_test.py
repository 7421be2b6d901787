"""The control utility against a real server: app runs with a temporary HOME
and its own control port, orvoctl and an outside gRPC client talk to it."""

import json
import os
import signal
import time
import socket
import subprocess
import sys
import tempfile
import unittest

import yaml

APP = os.environ["ORVO_APP"]
ORVOCTL = os.environ["ORVO_ORVOCTL"]
PROTO_DIR = os.environ["ORVO_PROTO_DIR"]

DUMP_KEYS = ["ServerVersion", "General", "SettingsDb", "MailStorages", "UserDatabases", "SMTPQueue"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ini(home, data_dir, ctl_port, web_port, extra=""):
    with open(os.path.join(home, "orvo.conf"), "w") as f:
        f.write(
            "[global]\ndataDir = %s\n\n[Log]\ndebug = false\ntargetType = 1\n\n"
            "[WEB]\nadminPassword = secret\nhttpPort = %d\nhttpsPort = %d\nctlPort = %d\n%s"
            % (data_dir, web_port, free_port(), ctl_port, extra)
        )


def run_ctl(home, *args):
    p = subprocess.run([ORVOCTL, *args], env={"HOME": home, "PATH": os.environ["PATH"]},
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


def grpc_stubs():
    """ctl_pb2 and ctl_pb2_grpc generated from the project's ctl.proto now."""
    out = tempfile.mkdtemp()
    from grpc_tools import protoc
    rc = protoc.main(["protoc", "-I" + PROTO_DIR, "--python_out=" + out, "--grpc_python_out=" + out,
                      os.path.join(PROTO_DIR, "ctl.proto")])
    assert rc == 0, "protoc failed"
    sys.path.insert(0, out)
    import ctl_pb2
    import ctl_pb2_grpc
    return ctl_pb2, ctl_pb2_grpc


class Server:
    """app in the foreground, its log lines on standard output."""

    def __init__(self, home, ctl_port):
        self.proc = subprocess.Popen([APP], env={"HOME": home, "PATH": os.environ["PATH"]},
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        want = "[System] rpc server started at %d" % ctl_port
        for line in self.proc.stdout:  # ends if app exits
            self.lines.append(line)
            if line.rstrip("\n") == want:
                self._wait_for_signal_handler()
                return
        raise AssertionError("app did not start its control service:\n" + "".join(self.lines))

    def _wait_for_signal_handler(self):
        # The control service logs while the engines load, before the loop
        # catches SIGTERM: a signal sent earlier would kill app outright.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("SigCgt:") and int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)):
                        return
            time.sleep(0.02)
        raise AssertionError("app never began to catch SIGTERM")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            rest, _ = self.proc.communicate(timeout=60)
            self.lines.append(rest)
        return "".join(self.lines)


class OrvoctlAgainstApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.path.exists("/etc/orvo.conf"):
            raise AssertionError("/etc/orvo.conf exists and would be read instead of the test's INI file")
        cls.home = tempfile.mkdtemp()
        cls.port = free_port()
        write_ini(cls.home, os.path.join(cls.home, "data"), cls.port, free_port())
        os.makedirs(os.path.join(cls.home, "data"))
        cls.server = Server(cls.home, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_version_text_and_yaml(self):
        rc, out = run_ctl(self.home, "version")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, repr(out))
        version = out[:-1]
        self.assertNotEqual(version, "")
        rc, out = run_ctl(self.home, "--yaml", "version")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, "version: %s\n" % version)
        self.assertEqual(yaml.safe_load(out), {"version": version})

    def test_domain_list_without_domains(self):
        rc, out = run_ctl(self.home, "domain", "list")
        self.assertEqual((rc, out), (0, "local domains\n-------------\n\n"))
        rc, out = run_ctl(self.home, "--yaml", "domain", "list")
        self.assertEqual((rc, out), (0, "domains: []\n"))

    def test_dump_is_yaml_with_or_without_the_flag(self):
        rc, plain = run_ctl(self.home, "dump")
        self.assertEqual(rc, 0, plain)
        rc, flagged = run_ctl(self.home, "--yaml", "dump")
        self.assertEqual(rc, 0, flagged)
        self.assertEqual(plain, flagged)
        doc = yaml.safe_load(plain)
        self.assertEqual(list(doc.keys()), DUMP_KEYS)
        _, version = run_ctl(self.home, "version")
        self.assertEqual(doc["ServerVersion"], version.rstrip("\n"))
        # No settings database: no plugins in use.
        for key in DUMP_KEYS[2:]:
            self.assertIsNone(doc[key], key)
        self.assertEqual(list(doc["General"].keys())[:3], ["Srv", "Auth", "SMTP"])
        self.assertEqual(len(doc["General"]), 16)

    def test_outside_grpc_client(self):
        import grpc
        pb, pb_grpc = grpc_stubs()
        from google.protobuf import empty_pb2
        with grpc.insecure_channel("127.0.0.1:%d" % self.port) as ch:
            stub = pb_grpc.CTLStub(ch)
            version = json.loads(stub.Version(empty_pb2.Empty(), timeout=30).data)
            _, text = run_ctl(self.home, "version")
            self.assertEqual(version, {"version": text.rstrip("\n")})
            self.assertEqual(json.loads(stub.DomainList(empty_pb2.Empty(), timeout=30).data),
                             {"domains": []})
            dump = json.loads(stub.DumpConfig(empty_pb2.Empty(), timeout=30).data)
            self.assertEqual(list(dump.keys()), DUMP_KEYS)
            missing = ch.unary_unary("/ctl.CTL/Nothing", request_serializer=lambda b: b,
                                     response_deserializer=lambda b: b)
            with self.assertRaises(grpc.RpcError) as caught:
                missing(b"", timeout=30)
            self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)


class OrvoctlWithoutServer(unittest.TestCase):
    def test_every_command_fails_with_the_call_error(self):
        home = tempfile.mkdtemp()
        port = free_port()
        write_ini(home, os.path.join(home, "data"), port, free_port())
        for args in (["version"], ["--yaml", "version"], ["domain", "list"], ["dump"]):
            rc, out = run_ctl(home, *args)
            self.assertEqual(rc, 1, args)
            self.assertTrue(out.startswith("command exited with error: rpc error: code = Unavailable"),
                            out)
            self.assertIn("127.0.0.1:%d" % port, out)

    def test_stopped_server(self):
        home = tempfile.mkdtemp()
        port = free_port()
        write_ini(home, os.path.join(home, "data"), port, free_port())
        os.makedirs(os.path.join(home, "data"))
        server = Server(home, port)
        self.assertEqual(run_ctl(home, "version")[0], 0)
        log = server.stop()
        self.assertIn("[System] rpc server stopped successfully", log)
        rc, out = run_ctl(home, "version")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("command exited with error: "), out)

    def test_missing_ini_is_created_and_port_0_means_8899(self):
        home = tempfile.mkdtemp()
        rc, out = run_ctl(home, "version")
        with open(os.path.join(home, "orvo.conf"), "rb") as f:
            self.assertEqual(len(f.read()), 155)
        # Nothing of ours listens on 8899 here unless a server runs there,
        # so only the target is checked.
        if rc == 1:
            self.assertIn("127.0.0.1:8899", out)
        with open(os.path.join(home, "orvo.conf"), "w") as f:
            f.write("[global]\n[Log]\n[WEB]\nctlPort = 0\n")
        rc, out = run_ctl(home, "version")
        if rc == 1:
            self.assertIn("127.0.0.1:8899", out)

    def test_broken_ini(self):
        home = tempfile.mkdtemp()
        with open(os.path.join(home, "orvo.conf"), "w") as f:
            f.write("[global]\n[Log]\n")
        rc, out = run_ctl(home, "version")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("failed to load config: Invalid INI section (WEB)"), out)

    def test_help_and_unknown_command(self):
        home = tempfile.mkdtemp()
        write_ini(home, os.path.join(home, "data"), free_port(), free_port())
        rc, out = run_ctl(home, "help")
        self.assertEqual(rc, 0)
        self.assertIn("Orvo mail server control utility", out)
        for line in ("dump server configuration", "mail domain control utility", "show server version",
                     "output as YAML (for dump always true)"):
            self.assertIn(line, out)
        rc, out = run_ctl(home, "help", "domain")
        self.assertEqual(rc, 0)
        self.assertIn("list mail domains", out)
        rc, out = run_ctl(home, "frobnicate")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("command exited with error: "), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
