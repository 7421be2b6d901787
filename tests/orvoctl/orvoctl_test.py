"""The control utility against a real server: app runs with a temporary HOME
and its own control port, orvoctl and an outside gRPC client talk to it."""

import json
import os
import resource
import signal
import threading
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


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport"))
from ports import free_port  # noqa: E402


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


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def eventually(cond, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class Server:
    """app in the foreground, its log lines on standard output."""

    def __init__(self, home, ctl_port, nofile=None):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([APP], env={"HOME": home, "PATH": os.environ["PATH"]},
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     preexec_fn=limit)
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


def idle_connections(port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        socks.append(s)
    return socks


def first_bytes(sock):
    """What the server sends an idle client first: its HTTP/2 settings when
    it took the connection, nothing (the end) when it refused it."""
    try:
        return sock.recv(64)
    except OSError:
        return b""


class ControlServiceLimits(unittest.TestCase):
    """The control service under a flood of idle connections."""

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.port = free_port()
        write_ini(self.home, os.path.join(self.home, "data"), self.port, free_port())
        os.makedirs(os.path.join(self.home, "data"))
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()

    def test_accepting_resumes_after_running_out_of_descriptors(self):
        nofile = 48
        self.server = Server(self.home, self.port, nofile=nofile)
        pid = self.server.proc.pid
        # More idle connections than the process may open: the rest waits in
        # the listen queue while accept fails.
        socks = idle_connections(self.port, 100)
        self.assertTrue(eventually(lambda: open_fds(pid) >= nofile - 1), open_fds(pid))
        for s in socks:
            s.close()
        # As soon as descriptors are free again the service answers.
        rc, out = run_ctl(self.home, "version")
        self.assertEqual(rc, 0, out)
        self.assertIsNone(self.server.proc.poll())

    def test_connections_are_bounded_and_idle_ones_dropped(self):
        self.server = Server(self.home, self.port)
        socks = idle_connections(self.port, 80)
        answers = [first_bytes(s) for s in socks]
        taken = [s for s, a in zip(socks, answers) if a]
        self.assertEqual(len(taken), 64)
        # The server closes the idle ones (after about ten seconds); then
        # calls go through again.
        for s in taken:
            s.settimeout(120)
            while s.recv(4096):
                pass
        rc, out = run_ctl(self.home, "version")
        self.assertEqual(rc, 0, out)
        for s in socks:
            s.close()


class SilentPeer:
    """A listener that accepts connections, reads what comes and never
    answers: a handshake completes, a call does not."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._drain, args=(c,), daemon=True).start()

    @staticmethod
    def _drain(c):
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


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

    def test_a_peer_that_never_answers_ends_in_the_deadline(self):
        peer = SilentPeer()
        try:
            home = tempfile.mkdtemp()
            write_ini(home, os.path.join(home, "data"), peer.port, free_port())
            rc, out = run_ctl(home, "version")
        finally:
            peer.close()
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.startswith(
            "command exited with error: rpc error: code = DeadlineExceeded desc = "), out)

    def test_ports_out_of_range_are_refused(self):
        for port in ("125335", "-1"):
            home = tempfile.mkdtemp()
            with open(os.path.join(home, "orvo.conf"), "w") as f:
                f.write("[global]\n[Log]\n[WEB]\nctlPort = %s\n" % port)
            rc, out = run_ctl(home, "version")
            self.assertEqual(rc, 1)
            self.assertTrue(out.startswith("failed to load config: INI key ctlPort = %s is not a "
                                           "port (1 to 65535)" % port), out)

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
