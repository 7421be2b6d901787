"""Crash safety of remote delivery: 2,000 rows in the real app's queue for
recipients at two domains whose MX hosts are private Postfix instances (found
through a private nsd), the app killed with SIGKILL five times while its runs
deliver them and started again each time. Runs inside the network namespace
of tests/netns/run.sh.

Afterwards the queue is empty and every message is in a Postfix Maildir. A
message can arrive twice only when the kill came after the MX host had taken
the data (its reply to the final dot, which the app may not have read yet)
and before the row was removed: at most ConcurrentJobs such deliveries are
in flight per kill. Duplicates are counted by Message-ID."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_crash_test import crash_app, kill_while_rows_remain  # noqa: E402
from remote_peers import MaildirPostfix, Nsd  # noqa: E402
from orvo_server import DOMAIN, eventually, psql  # noqa: E402

MESSAGES = 2000
KILLS = 5
JOBS = 4
ZONE = """a MX 10 mx1
b MX 10 mx2
mx1 A 127.0.0.2
mx2 A 127.0.0.3
"""
MESSAGE_ID = re.compile(rb"^Message-ID:\s*<([^>]*)>", re.I | re.M)


class RemoteDeliveryCrash(unittest.TestCase):
    def test_kills_while_runs_deliver_to_mx_hosts(self):
        dns = Nsd({"crash.test": ZONE})
        mx1 = MaildirPostfix(["127.0.0.2"], ["a.crash.test"])
        mx2 = MaildirPostfix(["127.0.0.3"], ["b.crash.test"])
        # A failed attempt (a deadline on a busy machine) comes back soon;
        # the list is long enough never to run out.
        app = crash_app("rcrash", {"joe@" + DOMAIN: "secret"}, JOBS,
                        {"Queue.RetryStrategy": [2] * 200})
        dns.start()
        try:
            mx1.start()
            mx2.start()
            with app:
                psql(app.queue_db,
                     "with g as (select g, nextval(pg_get_serial_sequence('queue_payload', "
                     "'id')) pid from generate_series(1, %d) g), "
                     "p as (insert into queue_payload (id, data) select pid, "
                     "convert_to('Received: from [192.0.2.1] (helo=client.example)' || chr(13) "
                     "|| chr(10) || 'From: s@remote.example' || chr(13) || chr(10) || "
                     "'Message-ID: <crash-' || g || '@remote.example>' || chr(13) || chr(10) || "
                     "'Subject: crash ' || g || chr(13) || chr(10) || chr(13) || chr(10) || "
                     "'body ' || g || chr(13) || chr(10), 'UTF8') from g) "
                     "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                     "rcpt_email, meta, payload_id) select md5('row' || g), 'crash-' || g || "
                     "'@remote.example', 'client.example', '192.0.2.1', false, "
                     "'s@remote.example', 'r' || (g %% 20) || '@' || (case g %% 2 when 0 then "
                     "'a' else 'b' end) || '.crash.test', '{}'::jsonb, pid from g" % MESSAGES)
                kills = kill_while_rows_remain(self, app, MESSAGES, KILLS)

                expected = {b"crash-%d@remote.example" % g for g in range(1, MESSAGES + 1)}

                def seen():
                    ids = {}
                    for m in mx1.messages() + mx2.messages():
                        found = MESSAGE_ID.search(m)
                        key = found.group(1) if found else b"<none>"
                        ids[key] = ids.get(key, 0) + 1
                    return ids
                # Postfix's delivery agent writes the Maildir file after its
                # 250 to the data.
                self.assertTrue(eventually(lambda: set(seen()) >= expected, 300),
                                app.output()[-5000:])
                ids = seen()
                self.assertEqual(set(ids) - expected, set())
                self.assertEqual(expected - set(ids), set())
                # Each domain's messages went to its own MX host.
                for m in mx1.messages():
                    self.assertRegex(m, rb"Delivered-To: r\d+@a\.crash\.test")
                twice = sum(n - 1 for n in ids.values())
                print("kills: %d; delivered twice: %d" % (kills, twice), file=sys.stderr)
                self.assertLessEqual(twice, kills * JOBS)
        finally:
            for p in (mx1, mx2):
                p.stop()
            dns.stop()


if __name__ == "__main__":
    unittest.main()
