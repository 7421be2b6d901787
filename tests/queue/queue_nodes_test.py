"""Two app nodes on one queue database and one settings database deliver
1,000 queued messages over LMTP to a peer that answers each message's data
only after longer than a claim may go unrenewed (Queue.SendMessages.TimeoutSec,
shortened here). One node's run claims the first 700 rows, the other's the
300 queued after them and ends long before the first: its runs then release
the claims that were not renewed for that long and take those rows, so a
node that did not keep the claims of the rows it still works fresh would
have them delivered a second time. Every message arrives exactly once, and
none is missing."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smtp"))
from smtp_app_test import OrvoSmtp  # noqa: E402
from orvo_server import DOMAIN, eventually, host_node, passes_with_engines, psql  # noqa: E402
from slow_lmtp import SlowLmtp  # noqa: E402

MAILBOXES = 20
MESSAGES = 1000
FIRST = 700
TIMEOUT_SEC = 6
# Longer than TIMEOUT_SEC, with room for the claims' whole seconds.
DATA_DELAY = TIMEOUT_SEC + 2
JOBS = 50
OK = "local deliver OK"


class TwoNodes(unittest.TestCase):
    def test_slow_deliveries_are_made_once(self):
        users = {"u%d@%s" % (i, DOMAIN): "secret" for i in range(MAILBOXES)}
        with SlowLmtp(DATA_DELAY) as peer:
            app = OrvoSmtp("qnodes", users=users)
            app.settings["System.SmtpQueue"]["MaxQueueItems"] = MESSAGES
            app.settings["Queue.ConcurrentJobs"] = JOBS
            configure = app.configure

            def with_lmtp_and_short_claims():
                configure()
                doc = app.document()
                doc["Queue"]["SendMessages"]["TimeoutSec"] = TIMEOUT_SEC
                doc["LMTP"].update({"Delivery": True, "Host": "127.0.0.1", "Port": peer.port})
                app.write_document(doc)
            app.configure = with_lmtp_and_short_claims
            with app:
                # The second node reads the same settings document, so its
                # queue runs work the same queue database; the listen ports
                # of the document are the first node's, the second serves
                # without them.
                other = host_node(app.name + "-b", app.db)
                try:
                    other.start()
                    self.assertTrue(eventually(lambda: passes_with_engines(other) >= 1, 120),
                                    other.output())
                    self.queue(app.queue_db, 1, FIRST)
                    # One run has claimed them all; the rest is left to the
                    # other node, since a node runs one run at a time.
                    self.assertTrue(eventually(lambda: int(psql(
                        app.queue_db, "select count(*) from in_progress")) == FIRST, 120))
                    self.queue(app.queue_db, FIRST + 1, MESSAGES)

                    def rows():
                        return int(psql(app.queue_db, "select count(*) from smtp_queue"))
                    self.assertTrue(eventually(lambda: rows() == 0, 900),
                                    "%d rows left\n%s" % (rows(), app.output()[-5000:]))
                    got = peer.counts()
                    twice = {k: n for k, n in got.items() if n > 1}
                    expected = {("u%d@%s" % (g % MAILBOXES, DOMAIN), "nodes %d" % g)
                                for g in range(1, MESSAGES + 1)}
                    self.assertEqual(twice, {})
                    self.assertEqual(set(got) - expected, set())
                    self.assertEqual(expected - set(got), set())
                    # Both nodes took part.
                    mine, theirs = app.output().count(OK), other.output().count(OK)
                    print("deliveries: first node %d, second node %d; at most %d held at once"
                          % (mine, theirs, peer.most_holding), file=sys.stderr)
                    self.assertEqual(mine + theirs, MESSAGES)
                    self.assertGreater(mine, 0)
                    self.assertGreater(theirs, 0)
                finally:
                    other.stop()

    @staticmethod
    def queue(db, first, last):
        # A message of its own for each row.
        psql(db,
             "with g as (select g, nextval(pg_get_serial_sequence('queue_payload', 'id')) pid "
             "from generate_series(%d, %d) g), "
             "p as (insert into queue_payload (id, data) select pid, "
             "convert_to('Received: from [192.0.2.1] (helo=client.example)' || chr(13) || "
             "chr(10) || 'From: s@remote.example' || chr(13) || chr(10) || 'Subject: nodes ' "
             "|| g || chr(13) || chr(10) || chr(13) || chr(10) || 'body ' || g || chr(13) || "
             "chr(10), 'UTF8') from g) "
             "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
             "rcpt_email, meta, payload_id) select md5('row' || g), md5('mid' || g) || "
             "'@mx.example.org', 'client.example', '192.0.2.1', false, 's@remote.example', "
             "'u' || (g %% %d) || '@%s', '{}'::jsonb, pid from g"
             % (first, last, MAILBOXES, DOMAIN))


if __name__ == "__main__":
    unittest.main()
