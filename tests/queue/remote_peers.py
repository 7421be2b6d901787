"""Peers for remote delivery by the real app, inside the network namespace of
tests/netns/run.sh (where /etc/resolv.conf names 127.0.0.1 and every
loopback address may be bound): a private nsd on 127.0.0.1:53 serving the
test's zones, and Postfix instances that take mail on port 25 of further
loopback addresses and store it in a Maildir of their own."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smtp"))
from smtp_app_test import Postfix  # noqa: E402
from orvo_server import eventually  # noqa: E402


class Nsd:
    """nsd on 127.0.0.1:53; zones maps a zone name to its records in
    zone-file syntax (names relative to the zone); SOA and NS are added.
    Without nsd's limit on answers per second and source network, which
    lookups all made from loopback would reach."""

    def __init__(self, zones):
        self.dir = tempfile.mkdtemp(prefix="orvo-nsd-")
        conf = ("server:\n  ip-address: 127.0.0.1\n  port: 53\n  username: \"\"\n"
                "  zonesdir: \"{d}\"\n  database: \"\"\n  pidfile: \"{d}/nsd.pid\"\n"
                "  xfrdfile: \"{d}/xfrd.state\"\n  zonelistfile: \"{d}/zone.list\"\n"
                "  logfile: \"{d}/nsd.log\"\n  server-count: 1\n  verbosity: 1\n"
                "  rrl-ratelimit: 0\n"
                "remote-control:\n  control-enable: no\n").format(d=self.dir)
        for name, records in zones.items():
            conf += "zone:\n  name: \"%s\"\n  zonefile: \"%s.zone\"\n" % (name, name)
            with open(os.path.join(self.dir, name + ".zone"), "w") as f:
                f.write("$ORIGIN {n}.\n$TTL 5\n@ IN SOA ns.{n}. root.{n}. 1 3600 600 86400 5\n"
                        "@ IN NS ns.{n}.\nns IN A 127.0.0.1\n{r}\n".format(n=name, r=records))
        with open(os.path.join(self.dir, "nsd.conf"), "w") as f:
            f.write(conf)
        self.probe = next(iter(zones))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nsd", "-d", "-c", os.path.join(self.dir, "nsd.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not eventually(self.answers, 30):
            raise RuntimeError("nsd does not answer:\n" + self.log())

    def answers(self):
        # Through the namespace's resolver, which asks only this server.
        try:
            return bool(socket.getaddrinfo("ns." + self.probe, 25, socket.AF_INET))
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(os.path.join(self.dir, "nsd.log")) as f:
                return f.read()
        except OSError:
            return ""


class MaildirPostfix(Postfix):
    """A private Postfix (see smtp_app_test.Postfix) that also takes mail on
    port 25 of the given loopback addresses, without STARTTLS, and stores
    mail for the given domains in one Maildir."""

    def __init__(self, addresses, domains):
        super().__init__(1)
        self.addresses = list(addresses)
        self.maildir = os.path.join(self.dir, "mail", "inbox")
        nobody = pwd.getpwnam("nobody")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        for d in (os.path.join(self.dir, "mail"), self.maildir) + tuple(
                os.path.join(self.maildir, s) for s in ("new", "cur", "tmp")):
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
        set_main_cf(self.etc, {
            "relayhost": "", "smtp_bind_address": "", "debug_peer_list": "",
            "myhostname": "mx.test", "smtpd_tls_security_level": "none",
            "smtpd_client_connection_count_limit": "0",
            "smtpd_client_connection_rate_limit": "0", "default_process_limit": "200",
            "virtual_mailbox_domains": " ".join(domains),
            "virtual_mailbox_base": self.dir + "/mail", "virtual_mailbox_maps": "static:inbox/",
            "virtual_uid_maps": "static:%d" % nobody.pw_uid,
            "virtual_gid_maps": "static:%d" % nobody.pw_gid, "virtual_minimum_uid": "1",
            "smtputf8_enable": "no"})
        with open(os.path.join(self.etc, "master.cf"), "a") as f:
            for a in self.addresses:
                f.write("%s:25 inet n - n - - smtpd\n" % a)

    def start(self):
        super().start()
        for a in self.addresses:
            if not eventually(lambda: greets(a, 25), 60):
                raise RuntimeError("no greeting on %s:25:\n%s" % (a, self.output()))

    def messages(self):
        """The texts of the messages in the Maildir."""
        out = []
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir, sub)
            for name in os.listdir(d):
                try:
                    with open(os.path.join(d, name), "rb") as f:
                        out.append(f.read())
                except FileNotFoundError:  # moved from new to cur meanwhile
                    pass
        return out


def set_main_cf(etc, settings):
    """Sets main.cf parameters in place. Lines appended instead would each
    make every Postfix process warn of an overriding entry at its start, and
    enough such warnings fill the datagram socket of the log service, which
    then blocks on its own warnings."""
    subprocess.run(["postconf", "-c", etc, "-e"] + ["%s=%s" % kv for kv in settings.items()],
                   check=True, capture_output=True, timeout=60)


def greets(host, port):
    try:
        with socket.create_connection((host, port), timeout=5) as s:
            return s.makefile("rb").readline().startswith(b"220")
    except OSError:
        return False


__all__ = ["Nsd", "MaildirPostfix", "greets", "set_main_cf"]
