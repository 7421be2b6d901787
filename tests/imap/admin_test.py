"""A mailbox renamed, or moved to another storage database of its domain, by
the real app's background tasks keeps its mail as an IMAP client sees it: the
same folders, messages, UIDs, flags and bodies, under the new address or from
the new database. The test does what the web administration does before it
queues such a task (mark the mailbox, change the user directory, make the
target's table set) with the settings, directory and storage databases'
own statements."""

import glob
import hashlib
import imaplib
import json
import os
import re
import threading
import unittest

from orvo_server import DOMAIN, PG, OrvoImap, eventually, psql

MIGRATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal",
                          "plugins", "mailstorage", "pgsql2", "migrate", "migrations", "per_user")
FLAG_LIST = re.compile(rb"UID (\d+) FLAGS \(([^)]*)\)|FLAGS \(([^)]*)\) UID (\d+)")

MESSAGES = {
    "INBOX": [
        (r"(\Seen)", b"From: a@example.com\r\nSubject: one\r\n\r\nfirst body\r\n"),
        (r"(\Flagged \Answered)", b"From: b@example.com\r\nSubject: two\r\n\r\nsecond\r\n"),
        ("()", b"From: c@example.com\r\nSubject: =?utf-8?B?0YLRgNC4?=\r\n\r\n"
               b"\xd1\x82\xd1\x80\xd0\xb8\r\n"),
    ],
    "Work": [
        (r"(\Draft)", b"From: d@example.com\r\nSubject: plan\r\n\r\nthe plan\r\n"),
    ],
}


def prefix_of(address):
    """The table prefix of a mailbox."""
    return hashlib.sha1(address.strip().lower().encode()).hexdigest()


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


class Admin(unittest.TestCase):
    def setUp(self):
        self.second = "orvo_admin_%d_second" % os.getpid()
        psql("postgres", "drop database if exists %s with (force)" % self.second)
        psql("postgres", "create database %s" % self.second)
        second = {"AccessKey": "second", "Host": PG["socket"], "Port": int(PG["port"]),
                  "User": PG["user"], "Pass": PG["password"], "MboxesDb": self.second,
                  "MaxConn": 10, "MailboxDistributionPattern": ""}
        self.server = OrvoImap("admin", users={"joe@" + DOMAIN: "secret"},
                               storage={"MultiStorageConnects": [second]})
        self.server.start()

    def tearDown(self):
        self.server.stop()
        psql("postgres", "drop database if exists %s with (force)" % self.second)

    # ---- what a client sees

    def fill(self, address):
        imap = self.server.client(address)
        self.assertEqual(imap.create("Work")[0], "OK")
        for folder, messages in MESSAGES.items():
            for flags, body in messages:
                typ, data = imap.append(folder, flags, None, body)
                self.assertEqual(typ, "OK", data)
        imap.logout()

    def seen(self, address):
        """Per folder: its UIDVALIDITY and, by UID, the flags (without
        \\Recent, which belongs to a session) and the whole message."""
        imap = self.server.client(address)
        typ, listed = imap.list()
        self.assertEqual(typ, "OK", listed)
        out = {"folders": sorted(line.decode().rsplit(" ", 1)[-1].strip('"') for line in listed)}
        for folder in MESSAGES:
            typ, data = imap.select(folder, readonly=True)
            self.assertEqual(typ, "OK", data)
            validity = imap.response("UIDVALIDITY")[1][0]
            typ, data = imap.uid("FETCH", "1:*", "(UID FLAGS)")
            self.assertEqual(typ, "OK", data)
            flags = {}
            for line in data:
                m = FLAG_LIST.search(line)
                self.assertTrue(m, line)
                uid, names = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
                flags[int(uid)] = sorted(f for f in names.decode().split() if f != "\\Recent")
            bodies = {}
            for uid in flags:
                typ, data = imap.uid("FETCH", str(uid), "(BODY.PEEK[])")
                self.assertEqual(typ, "OK", data)
                self.assertIsInstance(data[0], tuple, data)
                bodies[uid] = data[0][1]
            out[folder] = {"uidvalidity": validity, "flags": flags, "bodies": bodies}
        imap.logout()
        return out

    # ---- what the web administration does around a task

    def mark(self, address):
        """Marks the mailbox as being renamed in the cluster status."""
        psql(self.server.db,
             "update cluster_status set data = jsonb_set(data, '{renaming_processes}', "
             "coalesce(nullif(data->'renaming_processes', 'null'), '{}') || jsonb_build_object("
             "'users', coalesce(nullif(data #> '{renaming_processes,users}', 'null'), '{}') || "
             "jsonb_build_object(%s::text, '{}'::jsonb)))" % quoted(address))

    def marked(self, address):
        return psql(self.server.db, "select coalesce(data #> '{renaming_processes,users}' ? %s, "
                                    "false) from cluster_status" % quoted(address)) == "t"

    def queue(self, method, payload):
        psql(self.server.db, "insert into tasks (method, module_id, data) values (%s, "
                             "'mailstorage', convert_to(%s, 'UTF8'))"
             % (quoted(method), quoted(json.dumps(payload))))

    def queued(self):
        return int(psql(self.server.db, "select count(*) from tasks"))

    def registry(self, column, address):
        return psql(self.server.mail_db, "select %s from mailboxes where email = %s"
                    % (column, quoted(address)))

    def tables(self, db, prefix):
        return int(psql(db, "select count(*) from pg_tables where tablename like %s"
                        % quoted(prefix + "%")))

    def prepare_target(self, db, prefix):
        """A fresh, fully migrated table set of the prefix, as a move
        prepares it in its target database."""
        steps = sorted(glob.glob(os.path.join(MIGRATIONS, "*.up.sql")))
        self.assertTrue(steps)
        for step in steps:
            with open(step) as f:
                psql(db, f.read().replace("{{.prefix}}", prefix))
        version = int(os.path.basename(steps[-1]).split("_", 1)[0])
        psql(db, 'create table "%s_schema_migrations" (version bigint not null primary key, '
                 'dirty boolean not null); insert into "%s_schema_migrations" values (%d, false)'
             % (prefix, prefix, version))

    # ---- the tests

    def test_a_renamed_mailbox_shows_the_same_mail_under_its_new_address(self):
        old, new = "joe@" + DOMAIN, "ann@" + DOMAIN
        self.fill(old)
        before = self.seen(old)
        self.assertEqual([len(before[f]["bodies"]) for f in MESSAGES], [3, 1])

        self.mark(old)
        psql(self.server.users_db, "update emails set email = %s where email = %s"
             % (quoted(new), quoted(old)))
        self.queue("rename_mailbox", {"Domain": DOMAIN, "OldEmail": old, "NewEmail": new})
        self.assertTrue(eventually(lambda: self.queued() == 0 and not self.marked(old), 60),
                        self.server.output())
        self.assertEqual(self.registry("prefix", new), prefix_of(new))
        self.assertEqual(self.tables(self.server.mail_db, prefix_of(old)), 0)

        self.server.users[new] = self.server.users.pop(old)
        self.assertEqual(self.seen(new), before)

    def test_a_moved_mailbox_shows_the_same_mail_from_its_new_database(self):
        address = "joe@" + DOMAIN
        prefix = prefix_of(address)
        self.fill(address)
        before = self.seen(address)
        self.assertEqual([len(before[f]["bodies"]) for f in MESSAGES], [3, 1])
        self.assertNotEqual(self.registry("multistorage_access_key", address), "second")

        self.prepare_target(self.second, prefix)
        self.mark(address)
        self.queue("change_storage", {"Domain": DOMAIN, "Email": address,
                                      "NewAccessKey": "second"})
        self.assertTrue(eventually(lambda: self.queued() == 0 and not self.marked(address), 60),
                        self.server.output())
        self.assertEqual(self.registry("multistorage_access_key", address), "second")
        self.assertEqual(self.tables(self.server.mail_db, prefix), 0)
        self.assertGreater(self.tables(self.second, prefix), 0)

        self.assertEqual(self.seen(address), before)
        # New mail lands in the new database and follows on in UIDs.
        imap = self.server.client(address)
        typ, data = imap.append("INBOX", None, None, b"Subject: after\r\n\r\nafter the move\r\n")
        self.assertEqual(typ, "OK", data)
        self.assertEqual(imap.select("INBOX")[0], "OK")
        typ, data = imap.uid("SEARCH", "ALL")
        self.assertEqual(data[0].split()[-1], b"4")
        imap.logout()
        self.assertEqual(psql(self.second, 'select count(*) from "%s_message"' % prefix), "5")

    def test_a_move_under_a_client_that_keeps_storing_flags(self):
        """The mailbox is moved while a logged-in client changes flags in a
        loop. The rename mark, which would end that session, is left out, so
        that the client's changes overlap the whole move, as they can overlap
        its start on a node that has not yet seen the mark. The move ends,
        every flag change answered OK is in the new database, and the source
        keeps no table."""
        address = "joe@" + DOMAIN
        prefix = prefix_of(address)
        imap = self.server.client(address)
        count = 40
        for i in range(count):
            typ, data = imap.append("INBOX", None, None,
                                    b"Subject: m%d\r\n\r\nbody %d\r\n" % (i, i))
            self.assertEqual(typ, "OK", data)
        self.assertEqual(imap.select("INBOX")[0], "OK")
        self.prepare_target(self.second, prefix)

        answered = {}  # UID: the flags of the last change answered OK
        replies = []
        stop = threading.Event()

        def store():
            n = 0
            while not stop.is_set():
                uid = n % count + 1
                # \Seen changes the folder's counters, a keyword alone does not.
                flags = ["\\Seen" if n % 3 else "\\Flagged", "$k%d" % n]
                try:
                    typ, data = imap.uid("STORE", str(uid), "FLAGS", "(%s)" % " ".join(flags))
                except (imaplib.IMAP4.abort, OSError) as e:
                    replies.append("%d: %r" % (n, e))
                    return
                replies.append("%d UID %d %s: %r" % (n, uid, typ, data))
                # Answered OK with the message's new flags.
                if typ == "OK" and any(
                        line and re.search(rb"\$k%d\b" % n, line) for line in data):
                    answered[uid] = sorted(flags)
                n += 1

        storing = threading.Thread(target=store)
        storing.start()
        try:
            self.assertTrue(eventually(lambda: len(answered) >= 5, 60))
            self.queue("change_storage", {"Domain": DOMAIN, "Email": address,
                                          "NewAccessKey": "second"})
            moved = eventually(lambda: self.registry("multistorage_access_key", address)
                               == "second" and self.tables(self.server.mail_db, prefix) == 0,
                               120)
        finally:
            stop.set()
            storing.join()
        self.assertTrue(moved, self.server.output())
        self.assertTrue(eventually(lambda: self.queued() == 0, 60))
        try:
            imap.logout()
        except (imaplib.IMAP4.abort, OSError):
            pass

        client = self.server.client(address)
        self.assertEqual(client.select("INBOX", readonly=True)[0], "OK")
        typ, data = client.uid("FETCH", "1:*", "(UID FLAGS)")
        self.assertEqual(typ, "OK", data)
        stored = {}
        for line in data:
            m = FLAG_LIST.search(line)
            self.assertTrue(m, line)
            uid, names = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
            stored[int(uid)] = sorted(f for f in names.decode().split() if f != "\\Recent")
        client.logout()
        self.assertEqual(len(stored), count)
        for uid, flags in answered.items():
            self.assertEqual(stored[uid], flags, "UID %d; the replies:\n%s\n%s" % (
                uid, "\n".join(replies[-300:]), self.server.output()))


if __name__ == "__main__":
    unittest.main()
