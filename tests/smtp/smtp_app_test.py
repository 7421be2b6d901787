"""The real app as the SMTP server: its own settings database, a PostgreSQL
user directory, mail storage and queue database, SMTP on free loopback ports
named in the settings document, with a self-signed certificate. Clients:
python's smtplib, swaks, and a private Postfix instance (its own
configuration folder, queue and log, on a free loopback port) that relays to
the app."""

import email
import email.policy
import json
import os
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imap"))
from orvo_server import (DOMAIN, PG, OrvoImap, dollar_quoted, eventually, free_port,  # noqa: E402
                         psql)


class OrvoSmtp(OrvoImap):
    """An app node that also serves SMTP (plain with STARTTLS, and implicit
    TLS) on free loopback ports, with a queue database of its own."""

    def __init__(self, name, users=None):
        self.certdir = tempfile.mkdtemp(prefix="orvo-smtp-cert-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/CN=localhost", "-days", "2", "-keyout", self.certdir + "/key.pem",
                        "-out", self.certdir + "/cert.pem"], check=True, capture_output=True)
        self.smtp_port = free_port()
        self.smtps_port = free_port()
        # The queue database is named like the base class names its own.
        self.queue_db = "orvo_%s_%d_queue" % (name, os.getpid())
        queue = {"PluginName": "pgsqlSmtpQueue", "Host": PG["socket"], "Port": int(PG["port"]),
                 "Db": self.queue_db, "User": PG["user"], "Pass": PG["password"], "MaxConn": 5}
        super().__init__(name, users=users, settings={
            "SMTP.ListenIP": "127.0.0.1", "SMTP.PlainListenPort": self.smtp_port,
            "SMTP.SslListenPort": self.smtps_port, "System.SmtpQueue": queue,
            "TransportEnc.SslCert": self.certdir + "/cert.pem",
            "TransportEnc.SslKey": self.certdir + "/key.pem", "TransportEnc.TLSMinVer": "1.2",
            # The senders of these tests come from domains without an SPF
            # record, and loopback clients get no free pass from SPF.
            "SMTP.SPF": {"BlockSpfFailedSenders": True, "AllowSPFNoneOrNeutral": True}})

    def configure(self):
        # Each start of the node (again, when a port was taken) gets ports
        # of its own.
        self.smtp_port = free_port()
        self.smtps_port = free_port()
        self.settings["SMTP.PlainListenPort"] = self.smtp_port
        self.settings["SMTP.SslListenPort"] = self.smtps_port
        super().configure()

    def listen_ports(self):
        return super().listen_ports() + [self.smtp_port, self.smtps_port]

    def start(self):
        psql("postgres", "drop database if exists %s with (force)" % self.queue_db)
        psql("postgres", "create database %s" % self.queue_db)
        super().start()
        if not eventually(self.smtp_greets, 60):
            raise RuntimeError("no SMTP greeting on %d:\n%s" % (self.smtp_port, self.output()))

    def stop(self):
        super().stop()
        psql("postgres", "drop database if exists %s with (force)" % self.queue_db)
        shutil.rmtree(self.certdir, ignore_errors=True)

    def smtp_greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.smtp_port), timeout=5) as s:
                return s.makefile("rb").readline().startswith(b"220 ")
        except OSError:
            return False

    def server_name(self):
        return self.document()["Srv"]["ServerName"]


class Postfix:
    """A private Postfix instance: main.cf, master.cf, queue and log in a
    folder of its own; smtpd on 127.0.0.1:port; every message relayed to
    relay_port from 127.0.0.2, with STARTTLS when offered and the whole
    client dialogue in its log."""

    def __init__(self, relay_port):
        self.dir = tempfile.mkdtemp(prefix="orvo-postfix-")
        os.chmod(self.dir, 0o755)
        self.etc = os.path.join(self.dir, "etc")
        os.mkdir(self.etc)
        self.port = free_port()
        self.log = os.path.join(self.dir, "maillog")
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write("""compatibility_level = 3.6
queue_directory = {d}/spool
data_directory = {d}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {log}
maillog_file_prefixes = {d}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = relay.test
mydestination =
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:{relay}
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
smtp_bind_address = 127.0.0.2
smtp_tls_security_level = may
smtp_tls_loglevel = 1
debug_peer_list = 127.0.0.1
debug_peer_level = 2
smtpd_relay_restrictions = permit_mynetworks, reject
alias_maps =
alias_database =
local_recipient_maps =
""".format(d=self.dir, log=self.log, relay=relay_port))
        # The package's services, none of them chrooted, smtpd on our port.
        lines = []
        with open("/etc/postfix/master.cf") as f:
            for line in f:
                fields = line.split()
                if line[:1] in ("#", " ", "\t") or len(fields) < 8:
                    lines.append(line)
                    continue
                if fields[0] == "smtp" and fields[1] == "inet":
                    fields[0] = "127.0.0.1:%d" % self.port
                fields[4] = "n"
                lines.append(" ".join(fields) + "\n")
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.writelines(lines)

    def postfix(self, *args):
        return subprocess.run(["postfix", "-c", self.etc] + list(args), capture_output=True,
                              text=True, timeout=120)

    def flush(self):
        """Asks the queue manager to try every deferred message now, dead
        destinations included (its own back-off after a 421 can outlast any
        sensible wait)."""
        r = subprocess.run(["postqueue", "-c", self.etc, "-f"], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError("postqueue -f: %s%s" % (r.stdout, r.stderr))

    def start(self):
        # postfix makes the queue's folders below the queue directory, and
        # wants the data directory its own.
        os.mkdir(os.path.join(self.dir, "spool"), 0o755)
        data = os.path.join(self.dir, "data")
        os.mkdir(data, 0o700)
        shutil.chown(data, "postfix", "postfix")
        for args in (("check",), ("start",)):
            r = self.postfix(*args)
            if r.returncode != 0:
                raise RuntimeError("postfix %s: %s%s%s" % (args[0], r.stdout, r.stderr,
                                                            self.output()))

    def stop(self):
        try:
            with open(os.path.join(self.dir, "spool", "pid", "master.pid")) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            pid = None
        self.postfix("stop")
        if pid:
            eventually(lambda: not os.path.exists("/proc/%d" % pid), 60)
        shutil.rmtree(self.dir, ignore_errors=True)

    def output(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""


class SmtpSink:
    """Postfix's smtp-sink on 127.0.0.1:port, writing each transaction it
    takes into a file of its own (its envelope first, as X-Mail-Args and
    X-Rcpt-Args lines); it offers no STARTTLS."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-sink-")
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.proc = None

    def start(self):
        # As root it must drop to a user, which then writes the files.
        self.proc = subprocess.Popen(
            ["smtp-sink", "-u", "nobody", "-h", "relay.test", "-d", self.dir + "/%H%M%S.",
             "127.0.0.1:%d" % self.port, "10"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not eventually(self.greets, 60):
            raise RuntimeError("smtp-sink does not greet on %d" % self.port)

    def greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                return s.makefile("rb").readline().startswith(b"220 ")
        except OSError:
            return False

    def messages(self):
        out = []
        for name in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, name), "rb") as f:
                out.append(f.read().decode())
        return out

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(60)
        shutil.rmtree(self.dir, ignore_errors=True)


def unverified():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


class SmtpApp(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.app = OrvoSmtp("smtp", users={"%s@%s" % (u, DOMAIN): "secret"
                                          for u in ("joe", "ann", "boss", "kim")})
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def client(self, source="127.0.0.1"):
        return smtplib.SMTP("127.0.0.1", self.app.smtp_port, source_address=(source, 0),
                            timeout=60)

    def test_greeting_relay_rule_and_logins(self):
        name = self.app.server_name()
        c = self.client("127.0.0.2")
        code, ehlo = c.ehlo("client.example")
        self.assertEqual(code, 250)
        self.assertEqual(ehlo.decode().splitlines(),
                         [name, "8BITMIME", "SIZE 31457280", "AUTH PLAIN LOGIN", "STARTTLS",
                          "PIPELINING", "SMTPUTF8"])
        self.assertEqual(c.mail("sender@remote.example"), (250, b"OK"))
        # From outside only the local mailboxes are recipients.
        self.assertEqual(c.rcpt("joe@%s" % DOMAIN), (250, b"OK"))
        self.assertEqual(c.rcpt("nobody@%s" % DOMAIN), (550, b"Unknown mailbox"))
        self.assertEqual(c.rcpt("someone@remote.example"), (554, b"Not open relay"))
        # A new pair of client address and sender is greylisted.
        self.assertEqual(c.docmd("DATA"), (421, b"Temporary error. Try again later"))
        c.close()

        # The loopback address is a fully allowed host; a logged-in user may
        # relay too.
        c = self.client("127.0.0.1")
        c.ehlo("client.example")
        c.mail("sender@remote.example")
        self.assertEqual(c.rcpt("someone@remote.example"), (250, b"OK"))
        c.close()
        c = self.client("127.0.0.2")
        c.starttls(context=unverified())
        c.ehlo("client.example")
        self.assertEqual(c.login("joe@%s" % DOMAIN, "secret"),
                         (235, b"Authentication successful"))
        c.mail("joe@%s" % DOMAIN)
        self.assertEqual(c.rcpt("someone@remote.example"), (250, b"OK"))
        c.close()

        # The implicit-TLS port and swaks over STARTTLS.
        t = smtplib.SMTP_SSL("127.0.0.1", self.app.smtps_port, context=unverified(), timeout=60)
        self.assertEqual(t.docmd("STARTTLS"), (554, b"TLS already active"))
        t.close()
        out = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.app.smtp_port), "--tls",
             "--auth", "LOGIN", "--auth-user", "joe@" + DOMAIN, "--auth-password", "secret",
             "--from", "joe@" + DOMAIN, "--to", "someone@remote.example", "--timeout", "30"],
            capture_output=True, text=True, timeout=120).stdout
        self.assertIn("<~  235 Authentication successful", out)
        self.assertRegex(out, r"<~  250 Mail queued with id: [0-9a-f]{32}@")

    def test_postfix_relays_through_starttls(self):
        relay = Postfix(self.app.smtp_port)
        try:
            relay.start()
            out = subprocess.run(
                ["swaks", "--server", "127.0.0.1", "--port", str(relay.port), "--from",
                 "sender@remote.example", "--to", "joe@" + DOMAIN, "--timeout", "30"],
                capture_output=True, text=True, timeout=120).stdout
            self.assertIn("<-  250 2.0.0 Ok: queued as", out)
            # The first attempt is greylisted; once Postfix has deferred it,
            # its queue is flushed (again every few seconds until the message
            # has gone, so a flush that came before the deferral was filed
            # is not the last) and the second attempt is queued.
            said = "status=deferred (host 127.0.0.1[127.0.0.1] said: 421 Temporary error. Try " \
                   "again later (in reply to DATA command))"
            self.assertTrue(eventually(lambda: said in relay.output(), 120), relay.output())
            sent = re.compile(r"status=sent \(250 Mail queued with id: [0-9a-f]{32}@%s\)"
                              % re.escape(self.app.server_name()))
            flushed = [0.0]

            def gone():
                if sent.search(relay.output()):
                    return True
                if time.monotonic() - flushed[0] >= 5:
                    relay.flush()
                    flushed[0] = time.monotonic()
                return False
            self.assertTrue(eventually(gone, 180), relay.output())
            log = relay.output()
            peer = "127.0.0.1[127.0.0.1]:%d" % self.app.smtp_port
            for line in ["< %s: 220 %s ESMTP" % (peer, self.app.server_name()),
                         "> %s: EHLO relay.test" % peer,
                         "> %s: STARTTLS" % peer,
                         "< %s: 220 Ready to start TLS" % peer,
                         "TLS connection established to %s" % peer,
                         "< %s: 250-AUTH PLAIN LOGIN" % peer,
                         "> %s: MAIL FROM:<sender@remote.example>" % peer,
                         "> %s: RCPT TO:<joe@%s>" % (peer, DOMAIN),
                         "> %s: DATA" % peer]:
                self.assertIn(line, log)
            # MAIL and RCPT were accepted: two "250 OK" answers after TLS.
            after = log[log.index("TLS connection established"):]
            self.assertGreaterEqual(after.count("< %s: 250 OK" % peer), 2, log)
        finally:
            relay.stop()

    def swaks(self, user, to, data):
        """user sends data (a message text) to to over STARTTLS, logged in;
        swaks writes each line end as CRLF."""
        r = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.app.smtp_port), "--tls",
             "--auth", "PLAIN", "--auth-user", user, "--auth-password", "secret", "--from", user,
             "--to", to, "--data", "-", "--timeout", "30"],
            input=data.replace("\r\n", "\n"), capture_output=True, text=True, timeout=120)
        return r.stdout + r.stderr

    def messages(self, address):
        imap = self.app.client(address)
        try:
            imap.select("INBOX", readonly=True)
            _, nums = imap.search(None, "ALL")
            out = []
            for n in nums[0].split():
                _, data = imap.fetch(n, "(BODY.PEEK[])")
                out.append(data[0][1].decode())
            return out
        finally:
            imap.logout()

    def test_premoderation_round_trip(self):
        ann, boss, kim = ("%s@%s" % (u, DOMAIN) for u in ("ann", "boss", "kim"))
        rule = {"Name": "hold ann", "Disabled": False,
                "Condition": {"Op": "and", "Conditions": [["from", "==", ann]]},
                "Action": {"Actions": [["premoderation", boss]]}}
        # The storage makes its tables when a mailbox is first opened.
        self.assertEqual(self.messages(boss), [])
        psql(self.app.mail_db, "insert into outgoing_global_rules (rule, domain) values (%s, %s)"
             % (dollar_quoted(json.dumps(rule)), dollar_quoted(DOMAIN)))
        try:
            self._premoderation_round_trip(ann, boss, kim)
        finally:
            psql(self.app.mail_db, "delete from outgoing_global_rules")

    def _premoderation_round_trip(self, ann, boss, kim):
        queued = r"<~  250 Mail queued with id: [0-9a-f]{32}@"
        out = self.swaks(ann, kim, "From: Ann <%s>\r\nTo: %s\r\nSubject: Budget\r\n\r\n"
                                   "the figures\r\n" % (ann, kim))
        self.assertRegex(out, queued)
        # The moderator gets the message, tagged with its number; the
        # recipient nothing yet.
        tagged = re.compile(r"^Subject: Budget \[ORVO-MODERATION-ID: (\d+)\]\r$", re.M)
        self.assertTrue(eventually(lambda: any(tagged.search(m) for m in self.messages(boss)),
                                   180), self.app.output())
        held = [m for m in self.messages(boss) if tagged.search(m)]
        self.assertEqual(len(held), 1)
        number = tagged.search(held[0]).group(1)
        self.assertIn("From: Ann <%s>\r\n" % ann, held[0])
        # (swaks ends the text with empty lines of its own.)
        self.assertEqual(held[0].split("\r\n\r\n", 1)[1].rstrip("\r\n"), "the figures")
        self.assertEqual(psql(self.app.queue_db, "select count(*) from moderated_messages where "
                              "id = %s" % number), "1")
        self.assertEqual([m for m in self.messages(kim) if "Budget" in m], [])

        # The moderator sends the copy on: it reaches the recipient under its
        # author, without the tag, and the held number is gone.
        body = held[0].split("\r\n\r\n", 1)[1].rstrip("\r\n") + "\r\n"
        out = self.swaks(boss, kim, "From: Boss <%s>\r\nTo: %s\r\nSubject: Budget "
                                    "[ORVO-MODERATION-ID: %s]\r\n\r\n%s"
                         % (boss, kim, number, body))
        self.assertRegex(out, queued)
        self.assertTrue(eventually(lambda: any("Budget" in m for m in self.messages(kim)), 180),
                        self.app.output())
        got = [m for m in self.messages(kim) if "Budget" in m]
        self.assertEqual(len(got), 1)
        self.assertRegex(got[0], r"\AReturn-Path: <%s>\r\n" % re.escape(ann))
        self.assertIn("\r\nFrom: %s\r\n" % ann, got[0])
        self.assertIn("\r\nSubject: Budget\r\n", got[0])
        self.assertNotIn("ORVO-MODERATION-ID", got[0])
        self.assertEqual(got[0].split("\r\n\r\n", 1)[1].rstrip("\r\n"), "the figures")
        self.assertEqual(psql(self.app.queue_db, "select count(*) from moderated_messages where "
                              "id = %s" % number), "0")


    def test_rule_response_and_smart_host(self):
        ann, kim = ("%s@%s" % (u, DOMAIN) for u in ("ann", "kim"))
        far = "someone@remote.example"
        sink = SmtpSink()
        dead = free_port()
        # Two rules choose a relay for mail to far: the later one holds, and
        # tells the sender; mail to kim is refused with a notice.
        rules = [
            {"Name": "dead relay", "Disabled": False,
             "Condition": {"Op": "and", "Conditions": [["to", "==", far]]},
             "Action": {"Actions": [["send_via_smart-host", "127.0.0.1:%d" % dead]]}},
            {"Name": "relay", "Disabled": False,
             "Condition": {"Op": "and", "Conditions": [["to", "==", far]]},
             "Action": {"Actions": [["send_via_smart-host", "127.0.0.1:%d" % sink.port],
                                    ["send_response", "Sent through the relay"]]}},
            {"Name": "kim takes nothing", "Disabled": False,
             "Condition": {"Op": "and", "Conditions": [["to", "==", kim]]},
             "Action": {"Actions": [["reject_any"], ["send_response", "kim takes no mail"]]}},
        ]
        # The storage makes its tables when a mailbox is first opened.
        self.assertEqual(self.messages(ann), [])
        for rule in rules:
            psql(self.app.mail_db, "insert into outgoing_global_rules (rule, domain) values "
                 "(%s, %s)" % (dollar_quoted(json.dumps(rule)), dollar_quoted(DOMAIN)))
        try:
            sink.start()
            self._rule_response_and_smart_host(ann, kim, far, sink)
        finally:
            sink.stop()
            psql(self.app.mail_db, "delete from outgoing_global_rules")

    def notices(self, address):
        """The rules' notices in address's INBOX, parsed."""
        return [email.message_from_string(m, policy=email.policy.default)
                for m in self.messages(address) if "delivery-daemon@" in m]

    def _rule_response_and_smart_host(self, ann, kim, far, sink):
        queued = re.compile(r"<~  250 Mail queued with id: ([0-9a-f]{32}@\S+)")
        text = ("From: Ann <%s>\r\nTo: %s\r\nSubject: Offer\r\n"
                "Message-ID: <offer-1@example.org>\r\n\r\nfirst line\r\n"
                ".a line with a dot\r\nlast line\r\n" % (ann, far))
        # smtplib sends the text as it is (swaks would add lines of its own)
        # and dot-stuffs it.
        c = self.client()
        c.starttls(context=unverified())
        c.login(ann, "secret")
        self.assertEqual(c.mail(ann), (250, b"OK"))
        self.assertEqual(c.rcpt(far), (250, b"OK"))
        code, reply = c.data(text.encode())
        c.quit()
        self.assertEqual(code, 250, reply)
        self.assertRegex(reply.decode(), r"\AMail queued with id: [0-9a-f]{32}@\S+\Z")
        mid = reply.decode().split(": ", 1)[1]
        self.assertIn("Added smarthost from outgoing rules. Smarthost: 127.0.0.1:%d, Message ID: "
                      "%s" % (sink.port, mid), self.app.output())
        ok = "=> %s over smarthost (127.0.0.1) [127.0.0.1] OK. SmartHost answer: " % far
        self.assertTrue(eventually(lambda: ok in self.app.output(), 180), self.app.output())
        got = sink.messages()
        self.assertEqual(len(got), 1, got)
        lines = got[0].split("\n")
        self.assertIn("X-Mail-Args: <%s> BODY=8BITMIME" % ann, lines)
        self.assertEqual([x for x in lines if x.startswith("X-Rcpt-Args: ")],
                         ["X-Rcpt-Args: <%s>" % far])
        # After the sink's own fields and Received, the app's Received field
        # (it names the identifier), then the text as it was sent (the sink
        # writes line ends as LF and adds an empty line).
        body = got[0].split("\nReceived: from [127.0.0.1]", 1)[1]
        self.assertRegex(body, r"\A \(helo=[^)\n]*\)\n\tby \S+ \(Orvo mail server\) with ESMTPSA\n"
                               r"\t\(envelope-from <%s>\)\n\tid %s\n\tfor %s; [^\n]+\n%s\n\Z" % (
                                   re.escape(ann), re.escape(mid), re.escape(far),
                                   re.escape(text.replace("\r\n", "\n"))))

        # The sender is told, under the identifier it was given.
        self.assertTrue(eventually(lambda: self.notices(ann), 180), self.app.output())
        [notice] = self.notices(ann)
        self.assertEqual(notice["Subject"], "Sent through the relay")
        self.assertEqual(notice["Return-Path"], "<delivery-daemon@%s>" % DOMAIN)
        self.assertEqual(notice["From"], ann)
        self.assertEqual(notice["To"], far)
        self.assertEqual(notice.get_content(),
                         "Sent through the relay\n\nID письма: %s\nТема: Offer\n"
                         "Отправитель: %s\nПолучатель: %s\n" % (mid, ann, far))

        # Every recipient refused: still an identifier, the notice, nothing
        # queued or delivered for kim.
        out = self.swaks(ann, kim, "From: %s\r\nTo: %s\r\nSubject: Hello\r\n\r\nhi\r\n"
                         % (ann, kim))
        self.assertRegex(out, queued)
        mid = queued.search(out).group(1)
        self.assertTrue(eventually(lambda: len(self.notices(ann)) == 2, 180), self.app.output())
        notice = [n for n in self.notices(ann) if n["Subject"] == "kim takes no mail"]
        self.assertEqual(len(notice), 1)
        self.assertIn("ID письма: %s\n" % mid, notice[0].get_content())
        self.assertEqual(psql(self.app.queue_db, "select count(*) from smtp_queue where "
                              "message_id = '%s'" % mid), "0")
        self.assertEqual(self.messages(kim), [])
        self.assertEqual(len(sink.messages()), 1)

if __name__ == "__main__":
    unittest.main()
