"""Command -> reply lines of the real app, through python's imaplib, with
the user directory and the mail storage on PostgreSQL: what a client sees of
the folder and message commands, line by line and in order. UIDVALIDITY and
INTERNALDATE figures, which are times, are written as N."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvo_server import Lines, OrvoImap  # noqa: E402

# The domain's default folders in their stored form, modified UTF-7.
SENT = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"
ARCHIVE = "&BBAEQARFBDgEMg-"
TRASH = "&BBoEPgRABDcEOAQ9BDA-"
JUNK = "&BCEEPwQwBDw-"
DRAFTS = "&BCcENQRABD0EPgQyBDgEOgQ4-"

FLAGS = r"$Forwarded \Answered \Deleted \Draft \Flagged \Seen"


def masked(line):
    return re.sub(r"UIDVALIDITY \d+", "UIDVALIDITY N", line)


def select_block(exists, recent=0, unseen=0, uidnext=1, examine=False, closed=False):
    out = ["* OK [CLOSED] Previous mailbox closed."] if closed else []
    out.append("* FLAGS (%s)" % FLAGS)
    if examine:
        out.append("* OK [PERMANENTFLAGS ()] Read-only mailbox.")
    else:
        out.append("* OK [PERMANENTFLAGS (%s \\*)] Flags permitted." % FLAGS)
    out += ["* %d EXISTS" % exists, "* %d RECENT" % recent]
    if unseen:
        out.append("* OK [UNSEEN %d] Message %d is first unseen" % (unseen, unseen))
    out += ["* OK [UIDVALIDITY N] UIDs valid", "* OK [UIDNEXT %d] Predicted next UID" % uidnext]
    return out


def subscribed(*more):
    """LSUB rows of the INBOX and the default folders, then more."""
    return ['* LSUB () "." INBOX'] + ['* LSUB (\\%s) "." %s' % kind for kind in (
        ("Sent", SENT), ("Archive", ARCHIVE), ("Trash", TRASH), ("Junk", JUNK),
        ("Drafts", DRAFTS))] + list(more)


FALLBACK = ['* LIST (\\Noselect) "." ""', "OK LIST completed."]


class Replies(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = OrvoImap("replies")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_table(self, table):
        imap = self.server.client()
        lines = Lines(imap)
        try:
            got, want = [], []
            for command, expected in table:
                got.append(">> " + command)
                want.append(">> " + command)
                n = lines.count + 1
                got += [masked(l) for l in lines(command)]
                # The tagged reply is written without its tag in the table.
                want += expected[:-1] + ["t%d %s" % (n, expected[-1])]
            self.assertEqual("\n".join(got), "\n".join(want))
        finally:
            imap.logout()

    def test_folder_commands(self):
        self.run_table([
            # The default folders of the domain, created with the mailbox,
            # carry their kind; INBOX comes first, the rest in name order.
            ('LIST "" "*"', [
                '* LIST (\\HasNoChildren) "." INBOX',
                '* LIST (\\HasNoChildren \\Sent) "." ' + SENT,
                '* LIST (\\HasNoChildren \\Archive) "." ' + ARCHIVE,
                '* LIST (\\HasNoChildren \\Trash) "." ' + TRASH,
                '* LIST (\\HasNoChildren \\Junk) "." ' + JUNK,
                '* LIST (\\HasNoChildren \\Drafts) "." ' + DRAFTS,
                "OK LIST completed."]),
            ('LSUB "" "*"', subscribed() + ["OK LSUB completed."]),
            # The separator row: an empty pattern, and patterns that match
            # nothing; LSUB has no such row.
            ('LIST "" ""', FALLBACK),
            ('LIST "" "Nothing*"', FALLBACK),
            ('LSUB "" "Nothing*"', ["OK LSUB completed."]),
            # Every missing ancestor is made, the named folder last.
            ("CREATE Work.Projects.2026", ["OK CREATE completed."]),
            ('LIST "" "Work*"', [
                '* LIST (\\HasChildren) "." Work',
                '* LIST (\\HasChildren) "." Work.Projects',
                '* LIST (\\HasNoChildren) "." Work.Projects.2026',
                "OK LIST completed."]),
            # "%" stops at the separator; the reference is matched at the
            # start of a name and does not join the pattern; characters other
            # than the two wildcards match only themselves.
            ('LIST "" "Work.%"', ['* LIST (\\HasChildren) "." Work.Projects', "OK LIST completed."]),
            ('LIST "" "%.%"', ['* LIST (\\HasChildren) "." Work.Projects', "OK LIST completed."]),
            ('LIST "Work." "%"', FALLBACK),
            ('LIST "Work." "*"', [
                '* LIST (\\HasChildren) "." Work.Projects',
                '* LIST (\\HasNoChildren) "." Work.Projects.2026',
                "OK LIST completed."]),
            ('LIST "" "W?rk*"', FALLBACK),
            ('LIST "" "Work.(*"', FALLBACK),
            ('LIST "" "*.20[0-9]6"', FALLBACK),
            ('LIST "" "*.2026"', ['* LIST (\\HasNoChildren) "." Work.Projects.2026',
                                  "OK LIST completed."]),
            ("CREATE work.projects", ["OK CREATE completed."]),
            ("CREATE Work", ["NO [CANNOT] Mailbox already exist: Work"]),
            ("CREATE inbox", ["NO [CANNOT] Mailbox already exist: inbox"]),
            ("DELETE work.projects", ["OK DELETE completed."]),
            ('LSUB "" "Work*"', ["OK LSUB completed."]),
            ("SUBSCRIBE Work.Projects", ["OK SUBSCRIBE completed."]),
            ('LSUB "" "Work*"', ['* LSUB () "." Work.Projects', "OK LSUB completed."]),
            # The SELECT block in its order; a second SELECT first says the
            # previous folder was closed; EXAMINE has no permanent flags.
            ("SELECT INBOX", select_block(0) + ["OK [READ-WRITE] Select completed"]),
            ("SELECT Work", select_block(0, closed=True) + ["OK [READ-WRITE] Select completed"]),
            ("EXAMINE inbox", select_block(0, closed=True, examine=True) +
             ["OK [READ-ONLY] Examine completed"]),
            ('SELECT "No such"', ["NO [TRYCREATE] Mailbox doesn't exist: \"No such\""]),
            # STATUS answers in its fixed order, each item once.
            ("STATUS Work (UIDVALIDITY UNSEEN SIZE MESSAGES UIDNEXT DELETED RECENT messages)", [
                "* STATUS Work (MESSAGES 0 RECENT 0 UIDNEXT 1 UIDVALIDITY N UNSEEN 0 DELETED 0 "
                "SIZE 0)",
                "OK STATUS completed."]),
            ("STATUS Work (MESSAGES BOGUS)",
             ["BAD Error in IMAP command STATUS: Invalid status item BOGUS."]),
            # A rename takes the children and the subscription along and
            # makes the missing ancestors of the new name.
            ("RENAME Work Office.Work", ["OK RENAME completed."]),
            ('LIST "" "*Work*"', [
                '* LIST (\\HasChildren) "." Office.Work',
                '* LIST (\\HasChildren) "." Office.Work.Projects',
                '* LIST (\\HasNoChildren) "." Office.Work.Projects.2026',
                "OK LIST completed."]),
            ('LIST "" "Office"', ['* LIST (\\HasChildren) "." Office', "OK LIST completed."]),
            ('LSUB "" "*"', subscribed('* LSUB () "." Office.Work.Projects') +
             ["OK LSUB completed."]),
            ("RENAME Work Other", ["NO [TRYCREATE] Mailbox doesn't exist: Work"]),
            ("RENAME Office.Work " + TRASH, ["NO [CANNOT] Mailbox already exist: " + TRASH]),
            ("RENAME INBOX Other", ["NO [CANNOT] Protected mailbox: INBOX"]),
            ("RENAME " + SENT + " Other", ["NO [CANNOT] Protected mailbox: " + SENT]),
            # DELETE refuses a folder with children (also a deeper one) and
            # the system folders.
            ("DELETE Office", ["NO [CANNOT] Mailbox has subfolder"]),
            ("DELETE Work", ["NO [TRYCREATE] Mailbox doesn't exist: Work"]),
            ("DELETE Projects", ["NO [TRYCREATE] Mailbox doesn't exist: Projects"]),
            ("DELETE " + TRASH, ["NO [CANNOT] Protected mailbox: " + TRASH]),
            ("DELETE Office.Work.Projects.2026", ["OK DELETE completed."]),
            ("DELETE Office.Work.Projects", ["OK DELETE completed."]),
            ("DELETE Office.Work", ["OK DELETE completed."]),
            ("DELETE Office", ["OK DELETE completed."]),
            ('LIST "" "O*"', FALLBACK),
        ])


if __name__ == "__main__":
    unittest.main()
