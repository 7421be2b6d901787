"""The real app's queue engine: rows written into the queue database of a
running node (as the queue entry stores them) are delivered by the node's
queue runs into its mailboxes and read back with imaplib over the node's
own IMAP server."""

import base64
import os
import re
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smtp"))
from smtp_app_test import OrvoSmtp  # noqa: E402
from orvo_server import DOMAIN, dollar_quoted, eventually, psql  # noqa: E402

U1 = "u1@" + DOMAIN
U2 = "u2@" + DOMAIN


def received(mid, rcpt):
    return ("Received: from [192.0.2.1] (helo=client.example)\r\n"
            "\tby mx.example.org (Orvo mail server) with ESMTP\r\n"
            "\t(envelope-from <s@remote.example>)\r\n"
            "\tid %s\r\n\tfor %s; Tue, 03 Dec 2024 10:15:00 +0300\r\n" % (mid, rcpt))


class QueueApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = OrvoSmtp("queue", users={U1: "secret1", U2: "secret2"})
        cls.node.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def queue_row(self, mid, rcpt, message):
        qid = uuid.uuid4().hex
        data = (received(mid, rcpt) + message).encode()
        psql(self.node.queue_db,
             "with p as (insert into queue_payload (data) values (decode('%s', 'base64')) "
             "returning id) insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
             "rcpt_email, meta, payload_id) select '%s', %s, 'client.example', '192.0.2.1', false, "
             "'s@remote.example', %s, '{}'::jsonb, p.id from p"
             % (base64.b64encode(data).decode(), qid, dollar_quoted(mid), dollar_quoted(rcpt)))

    def rows(self):
        return int(psql(self.node.queue_db, "select count(*) from smtp_queue"))

    def inbox(self, address):
        imap = self.node.client(address)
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

    def test_rows_are_delivered_into_the_mailboxes(self):
        mid = uuid.uuid4().hex + "@mx.example.org"
        message = ("Return-Path: <forged@elsewhere.example>\r\nFrom: s@remote.example\r\n"
                   "Delivered-To: old@example.org\r\nSubject: queued\r\n\r\nbody\r\n")
        self.queue_row(mid, U1, message)
        self.queue_row(mid, U2, message)
        # A message delivered before under its Message-ID is dropped; the row
        # is still taken out.
        dup = uuid.uuid4().hex + "@mx.example.org"
        with_id = "From: s@remote.example\r\nMessage-ID: <Seen.Before@remote.example>\r\n\r\nx\r\n"
        self.queue_row(dup, U1, with_id)
        self.assertTrue(eventually(lambda: self.rows() == 0, 90), self.node.output())
        self.queue_row(uuid.uuid4().hex + "@mx.example.org", U1, with_id)
        self.assertTrue(eventually(lambda: self.rows() == 0, 90), self.node.output())

        for rcpt in (U1, U2):
            got = [m for m in self.inbox(rcpt) if "Subject: queued" in m]
            self.assertEqual(len(got), 1, rcpt)
            m = got[0]
            self.assertRegex(
                m, r"\AReturn-Path: <s@remote\.example>\r\nEnvelope-to: %s\r\n"
                   r"Delivery-date: \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}\r\n"
                   r"Received: from \[192\.0\.2\.1\]" % re.escape(rcpt))
            self.assertNotIn("forged@", m)
            self.assertNotIn("Delivered-To", m)
            self.assertIn("Subject: queued\r\nMessage-ID: <%s>\r\n\r\nbody\r\n" % mid, m)
        self.assertEqual(sum("Seen.Before" in m for m in self.inbox(U1)), 1)
        out = self.node.output()
        self.assertEqual(out.count("[SMTP queue MID=%s] <= s@remote.example from [192.0.2.1] "
                                   "HELO=client.example ESMTP\n" % mid), 1, out)
        self.assertIn("[SMTP queue MID=%s] => %s local deliver OK\n" % (mid, U2), out)
        self.assertIn("Discard message duplicate (possibly redirect loop). Header message id: "
                      "seen.before@remote.example\n", out)

    def test_swaks_to_the_mailboxes(self):
        # An alias of both mailboxes.
        psql(self.node.users_db,
             "with r as (insert into redirects (name, destinations) values ('both', "
             "array[%s, %s]) returning id) insert into emails (email, main, redirect_id) "
             "select 'both@%s', true, id from r" % (dollar_quoted(U1), dollar_quoted(U2), DOMAIN))
        text = ("Return-Path: <forged@elsewhere.example>\r\nDelivered-To: old@example.org\r\n"
                "Envelope-to: old@example.org\r\nDelivery-date: Mon, 1 Jan 2024 00:00:00 +0000"
                "\r\n\tcontinued\r\nFrom: s@remote.example\r\nTo: both@%s\r\n"
                "Subject: over smtp\r\n\r\nthe body\r\n" % DOMAIN)
        r = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.node.smtp_port), "--ehlo",
             "client.example", "--from", "s@remote.example", "--to", "both@" + DOMAIN,
             "--data", "-", "--timeout", "30"],
            input=text.replace("\r\n", "\n"), capture_output=True, text=True, timeout=120)
        got = re.search(r"<-  250 Mail queued with id: ([0-9a-f]{32}@[^\s]+)", r.stdout)
        self.assertTrue(got, r.stdout + r.stderr)
        mid = got.group(1)
        for rcpt in (U1, U2):
            self.assertTrue(eventually(
                lambda: any("Subject: over smtp" in m for m in self.inbox(rcpt)), 90),
                self.node.output())
            m = [m for m in self.inbox(rcpt) if "Subject: over smtp" in m]
            self.assertEqual(len(m), 1, rcpt)
            self.assertRegex(
                m[0], r"\AReturn-Path: <s@remote\.example>\r\nEnvelope-to: %s\r\n"
                      r"Delivery-date: \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}\r\n"
                      r"Received: from \[127\.0\.0\.1\] \(helo=client\.example\)\r\n"
                      r"(\t.*\r\n)*From: s@remote\.example\r\nTo: both@%s\r\n"
                      r"Subject: over smtp\r\nMessage-ID: <%s>\r\n\r\nthe body\r\n"
                % (re.escape(rcpt), re.escape(DOMAIN), re.escape(mid)))
            for gone in ("forged@", "Delivered-To", "old@example.org", "continued"):
                self.assertNotIn(gone, m[0])
        out = self.node.output()
        self.assertEqual(out.count("[SMTP queue MID=%s] <= s@remote.example from [127.0.0.1] "
                                   "HELO=client.example ESMTP\n" % mid), 1, out)


if __name__ == "__main__":
    unittest.main()
