"""Crash safety of local delivery: 2,000 rows in the real app's queue for 50
mailboxes, the app killed with SIGKILL five times while its runs deliver them
and started again each time. Afterwards the queue is empty and every message
is in its mailbox; a message delivered twice can only be one whose delivery
was stored when the kill came before its row was marked seen or removed, so
there are at most ConcurrentJobs of them per kill."""

import os
import random
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smtp"))
from smtp_app_test import OrvoSmtp  # noqa: E402
from orvo_server import DOMAIN, eventually, psql  # noqa: E402

MAILBOXES = 50
MESSAGES = 2000
KILLS = 5
JOBS = 4


def crash_app(name, users, jobs, settings=None):
    """The app with at most jobs deliveries at a time, 400 rows a run and
    claims that age out within seconds of a kill; settings as for
    OrvoSmtp."""
    app = OrvoSmtp(name, users=users)
    app.settings["System.SmtpQueue"]["MaxQueueItems"] = 400
    app.settings["Queue.ConcurrentJobs"] = jobs
    app.settings.update(settings or {})
    configure = app.configure

    def with_short_claims():
        # Claims of a killed node's run age out quickly.
        configure()
        doc = app.document()
        doc["Queue"]["SendMessages"]["TimeoutSec"] = 5
        app.write_document(doc)
    app.configure = with_short_claims
    return app


def queue_rows(app):
    return int(psql(app.queue_db, "select count(*) from smtp_queue"))


def kill_while_rows_remain(test, app, total, kills):
    """Kills the app with SIGKILL at kills moments of their own while its
    runs deliver total rows (each when between 100 and total - 200 rows
    have gone), starting it again after each, and waits until the queue is
    empty; the number of kills made."""
    marks = sorted(random.sample(range(200, total - 100), kills), reverse=True)
    made = 0
    for left in marks:
        if not eventually(lambda: queue_rows(app) <= left, 600):
            break
        if queue_rows(app) == 0:
            break
        app.node.proc.send_signal(signal.SIGKILL)
        app.node.proc.wait()
        made += 1
        app.node.stop()
        app.node = None
        app.start_node()
        test.assertTrue(eventually(app.smtp_greets, 120), app.output())
    test.assertGreaterEqual(made, 1)
    test.assertTrue(eventually(lambda: queue_rows(app) == 0, 900), app.output())
    return made


class DeliveryCrash(unittest.TestCase):
    def test_kills_while_runs_deliver(self):
        users = {"u%d@%s" % (i, DOMAIN): "secret" for i in range(MAILBOXES)}
        app = crash_app("qcrash", users, JOBS)
        with app:
            # Every mailbox opened once, so that its tables exist.
            for u in users:
                app.client(u).logout()
            psql(app.queue_db,
                 "with g as (select g, nextval(pg_get_serial_sequence('queue_payload', 'id')) "
                 "pid from generate_series(1, %d) g), "
                 "p as (insert into queue_payload (id, data) select pid, "
                 "convert_to('Received: from [192.0.2.1] (helo=client.example)' || chr(13) || "
                 "chr(10) || 'From: s@remote.example' || chr(13) || chr(10) || 'Subject: crash ' "
                 "|| g || chr(13) || chr(10) || chr(13) || chr(10) || 'body ' || g || chr(13) || "
                 "chr(10), 'UTF8') from g) "
                 "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                 "rcpt_email, meta, payload_id) select md5('row' || g), md5('mid' || g) || "
                 "'@mx.example.org', 'client.example', '192.0.2.1', false, 's@remote.example', "
                 "'u' || (g %% %d) || '@%s', '{}'::jsonb, pid from g"
                 % (MESSAGES, MAILBOXES, DOMAIN))

            kills = kill_while_rows_remain(self, app, MESSAGES, KILLS)

            seen = {}
            for u in users:
                imap = app.client(u)
                try:
                    imap.select("INBOX", readonly=True)
                    _, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
                    for part in data:
                        if isinstance(part, tuple):
                            subject = part[1].decode().strip()
                            seen[(u, subject)] = seen.get((u, subject), 0) + 1
                finally:
                    imap.logout()
            expected = {("u%d@%s" % (g % MAILBOXES, DOMAIN), "Subject: crash %d" % g)
                        for g in range(1, MESSAGES + 1)}
            self.assertEqual(set(seen) - expected, set())
            self.assertEqual(expected - set(seen), set())
            twice = sum(n - 1 for n in seen.values())
            print("kills: %d; delivered twice: %d" % (kills, twice), file=sys.stderr)
            self.assertLessEqual(twice, kills * JOBS)


if __name__ == "__main__":
    unittest.main()
