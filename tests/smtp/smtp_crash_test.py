"""Crash safety of mail acceptance: the real app is killed with SIGKILL while
20 smtplib clients send 2,000 messages, and started again. Each client sends
its messages one after the other and sends a message again until it gets a
250 for it, as a sending server would. Local delivery goes over LMTP to a
port where nothing listens, with an hour between attempts, so every
accepted message stays in the queue to be counted."""

import os
import signal
import socket
import smtplib
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_app_test import OrvoSmtp  # noqa: E402
from orvo_server import DOMAIN, eventually, psql  # noqa: E402

CLIENTS = 20
PER_CLIENT = 100
RCPT = "joe@" + DOMAIN
QUEUED = "Mail queued with id: "


class Clients:
    """The senders. A message is retried after any failure, once the server
    serves again."""

    def __init__(self, app):
        self.app = app
        self.serving = threading.Event()
        self.serving.set()
        self.lock = threading.Lock()
        self.ids = {}  # token -> the id of its 250
        self.attempts = {}  # token -> DATA transactions begun
        self.refusals = []  # replies other than 250 to a whole transaction
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True)
                        for i in range(CLIENTS)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self, limit):
        end = time.monotonic() + limit
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()))
        return not any(t.is_alive() for t in self.threads)

    def accepted(self):
        with self.lock:
            return len(self.ids)

    def run(self, i):
        pending = ["crash-%02d-%03d" % (i, n) for n in range(PER_CLIENT)]
        conn = None
        end = time.monotonic() + 900
        while pending and time.monotonic() < end:
            token = pending[0]
            try:
                if conn is None:
                    conn = smtplib.SMTP("127.0.0.1", self.app.smtp_port, timeout=60)
                    conn.ehlo("client.example")
                code, reply = conn.mail("s@remote.example")
                if code == 250:
                    code, reply = conn.rcpt(RCPT)
                if code == 250:
                    with self.lock:
                        self.attempts[token] = self.attempts.get(token, 0) + 1
                    code, reply = conn.data(
                        "From: s@remote.example\r\nTo: %s\r\nSubject: %s\r\nX-Token: %s\r\n\r\n"
                        "body of %s\r\n" % (RCPT, token, token, token))
                reply = reply.decode()
                if code == 250 and reply.startswith(QUEUED):
                    with self.lock:
                        self.ids[token] = reply[len(QUEUED):]
                    pending.pop(0)
                    continue
                with self.lock:
                    self.refusals.append("%s: %d %s" % (token, code, reply))
                conn.quit()
                conn = None
            except (OSError, smtplib.SMTPException):
                conn = None
            # The server is gone or refused for now: again once it serves.
            self.serving.wait(300)


class Crash(unittest.TestCase):
    def test_kill_while_clients_send(self):
        nothing = socket.socket()
        nothing.bind(("127.0.0.1", 0))
        app = OrvoSmtp("crash")
        app.settings.update({"LMTP.Delivery": True, "LMTP.Host": "127.0.0.1",
                             "LMTP.Port": nothing.getsockname()[1],
                             "Queue.RetryStrategy": [3600]})
        with app:
            clients = Clients(app)
            clients.start()
            # Killed in full flow: a quarter of the messages in.
            self.assertTrue(eventually(lambda: clients.accepted() >= CLIENTS * PER_CLIENT // 4,
                                       600), app.output())
            clients.serving.clear()
            app.node.proc.send_signal(signal.SIGKILL)
            app.node.proc.wait()
            before = clients.accepted()
            app.node.stop()
            app.node = None
            app.start_node()
            self.assertTrue(eventually(app.smtp_greets, 120), app.output())
            clients.serving.set()
            self.assertTrue(clients.join(900), "clients still sending")

            tokens = ["crash-%02d-%03d" % (i, n) for i in range(CLIENTS)
                      for n in range(PER_CLIENT)]
            # Every message got its 250 in the end, some of them after the
            # restart.
            self.assertEqual(sorted(clients.ids), sorted(tokens), clients.refusals[:20])
            self.assertLess(before, len(tokens))
            self.assertEqual(clients.refusals, [])

            rows = psql(app.queue_db,
                        "select q.message_id || ' ' || coalesce(substring(convert_from(q.header "
                        "|| p.data, 'UTF8') from 'X-Token: ([a-z0-9-]+)'), '-') from smtp_queue q "
                        "join queue_payload p on p.id = q.payload_id where q.rcpt_email = '%s'"
                        % RCPT).splitlines()
            by_id, copies = {}, {}
            for r in rows:
                mid, token = r.split(" ")
                by_id.setdefault(mid, []).append(token)
                copies[token] = copies.get(token, 0) + 1
            # No identifier was queued twice.
            self.assertEqual({m: t for m, t in by_id.items() if len(t) > 1}, {})
            for token in tokens:
                # The identifier of its 250 holds the message.
                self.assertEqual(by_id.get(clients.ids[token]), [token])
                # Sent once: queued once. Sent again after a lost answer: a
                # copy at most per attempt.
                if clients.attempts[token] == 1:
                    self.assertEqual(copies[token], 1, token)
                else:
                    self.assertLessEqual(copies[token], clients.attempts[token], token)
            print("accepted before the kill: %d; sent again: %d; queued twice: %d"
                  % (before, sum(a > 1 for a in clients.attempts.values()),
                     sum(c > 1 for c in copies.values())), file=sys.stderr)
        nothing.close()


if __name__ == "__main__":
    unittest.main()
