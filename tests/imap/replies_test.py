"""Command -> reply lines of the real app, through python's imaplib, with
the user directory and the mail storage on PostgreSQL: what a client sees of
the folder and message commands, line by line and in order. UIDVALIDITY and
INTERNALDATE figures, which are times, are written as N."""

import calendar
import hashlib
import imaplib
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import ATTACHED, message  # noqa: E402
from orvo_server import Lines, OrvoImap  # noqa: E402

# The domain's default folders in their stored form, modified UTF-7.
SENT = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"
ARCHIVE = "&BBAEQARFBDgEMg-"
TRASH = "&BBoEPgRABDcEOAQ9BDA-"
JUNK = "&BCEEPwQwBDw-"
DRAFTS = "&BCcENQRABD0EPgQyBDgEOgQ4-"

FLAGS = r"$Forwarded \Answered \Deleted \Draft \Flagged \Seen"


def utc_date(m):
    t = calendar.timegm(imaplib.Internaldate2tuple(m.group(0).encode()))
    if abs(t - time.time()) < 86400:  # stamped at the append
        return "INTERNALDATE N"
    return time.strftime('INTERNALDATE "%d-%b-%Y %H:%M:%S +0000"', time.gmtime(t))


def masked(line):
    """UIDVALIDITY, a time, as N; INTERNALDATE in UTC whatever the zone of
    the machine, and as N when it is the time of the append."""
    line = re.sub(r"UIDVALIDITY \d+", "UIDVALIDITY N", line)
    return re.sub(r'INTERNALDATE "[^"]*"', utc_date, line)


def short(line):
    """A long line (a message in a literal) as its length and digest."""
    if len(line) <= 1000:
        return line
    return "%s... <%d characters, sha1 %s>" % (
        line[:60], len(line), hashlib.sha1(line.encode("utf-8", "surrogateescape")).hexdigest())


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


# An empty pattern asks for the separator; a pattern that matches nothing
# gets no row.
SEPARATOR = ['* LIST (\\Noselect) "." ""', "OK LIST completed."]
NOTHING = ["OK LIST completed."]


class Replies(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = OrvoImap("replies", settings={"Srv.MsgSizeLimit": 1})
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_table(self, table, user=None, recent=True):
        """recent False: RECENT counts are written as N (a message appended
        within the second the folder was opened is not recent, so the count
        depends on the clock)."""
        imap = self.server.client(user)
        lines = Lines(imap)
        try:
            got, want = [], []
            for row in table:
                command, expected = row[0], row[-1]
                literal = row[1] if len(row) == 3 else None
                got.append(">> " + command)
                want.append(">> " + command)
                n = lines.count + 1
                reply = [masked(l) for l in lines(command, literal)]
                if not recent:
                    reply = [re.sub(r"^\* \d+ RECENT$", "* N RECENT", l) for l in reply]
                    expected = [re.sub(r"^\* \d+ RECENT$", "* N RECENT", l) for l in expected]
                got += reply
                # The tagged reply is written without its tag in the table.
                want += expected[:-1] + ["t%d %s" % (n, expected[-1])]
            self.assertEqual("\n".join(map(short, got)), "\n".join(map(short, want)))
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
            # The separator row answers an empty pattern only; a pattern
            # that matches nothing has no row, LSUB neither.
            ('LIST "" ""', SEPARATOR),
            ('LIST "Work." ""', SEPARATOR),
            ('LIST "" "Nothing*"', NOTHING),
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
            ('LIST "Work." "%"', NOTHING),
            ('LIST "Work." "*"', [
                '* LIST (\\HasChildren) "." Work.Projects',
                '* LIST (\\HasNoChildren) "." Work.Projects.2026',
                "OK LIST completed."]),
            ('LIST "" "W?rk*"', NOTHING),
            ('LIST "" "Work.(*"', NOTHING),
            ('LIST "" "*.20[0-9]6"', NOTHING),
            ('LIST "" "*.2026"', ['* LIST (\\HasNoChildren) "." Work.Projects.2026',
                                  "OK LIST completed."]),
            ("CREATE work.projects", ["OK CREATE completed."]),
            ("CREATE Work", ["NO [CANNOT] Mailbox already exist: Work"]),
            ("CREATE inbox", ["NO [CANNOT] Mailbox already exist: inbox"]),
            ("DELETE work.projects", ["OK DELETE completed."]),
            ('LSUB "" "Work*"', ["OK LSUB completed."]),
            ("SUBSCRIBE Work.Projects", ["OK SUBSCRIBE completed."]),
            ('LSUB "" "Work*"', ['* LSUB () "." Work.Projects', "OK LSUB completed."]),
            # "%" stops at Work, which is not subscribed itself: it stands for
            # its subscribed child as not selectable; "*" lists the child.
            ('LSUB "" "%"', subscribed('* LSUB (\\Noselect) "." Work') +
             ["OK LSUB completed."]),
            ('LSUB "" "Work.%"', ['* LSUB () "." Work.Projects', "OK LSUB completed."]),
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
            ('LIST "" "O*"', NOTHING),
            # A name removed in the background is free again at once, also
            # while the removal's task has not run yet.
            ("CREATE Again", ["OK CREATE completed."]),
            ("DELETE Again", ["OK DELETE completed."]),
            ("CREATE Again", ["OK CREATE completed."]),
            ("DELETE Again", ["OK DELETE completed."]),
            ('LIST "" "Again"', NOTHING),
        ])

    def test_refusals_carry_the_tag(self):
        # A line that does not parse is refused with its tag, so that the
        # client's command ends: an unknown command, a name with a
        # character no atom has, an ID list beyond its bounds (whose line is
        # too long for any other command as well).
        # The session stays in step, as the NOOP after them shows.
        self.run_table([
            ("BOGUS", ["BAD Error in IMAP command"]),
            ("CREATE a)b", ["BAD Error in IMAP command"]),
            ("ID (" + '"key" "value" ' * 400 + ")", ["BAD Error in IMAP command"]),
            ("NOOP", ["OK NOOP completed"]),
        ])
        # The continuation request has its text.
        imap = self.server.client()
        try:
            one = message(1)
            imap.send(b"c1 APPEND INBOX {%d}\r\n" % len(one))
            self.assertEqual(imap.readline(), b"+ Ready for literal data\r\n")
            imap.send(one + b"\r\n")
            self.assertEqual(imap.readline(), b"c1 OK APPEND completed.\r\n")
        finally:
            imap.logout()

    def test_atom_characters_make_names_and_patterns(self):
        # Every character of an atom, '[' and '}' among them, may stand in
        # a mailbox name or a LIST pattern without quotes. A missing folder
        # is a NO, never a BAD, and no pattern ends the session.
        atom_chars = [chr(c) for c in range(0x21, 0x7f) if chr(c) not in '(){%*"\\]']
        atoms = "!#$&'+,-.0123456789:;<=>?@^_`|[}"
        self.assertTrue(set(atoms) <= set(atom_chars))
        user = "atoms@example.org"
        self.server.add_user(user, "secret")
        imap = self.server.client(user)
        lines = Lines(imap)
        try:
            missing = "NO [CANNOT] Invalid mailbox name. Name has one of (^)"
            for command, want in [
                    ("SELECT " + atoms, missing),
                    ("EXAMINE " + atoms, missing),
                    ("STATUS %s (MESSAGES)" % atoms, missing),
                    ('LIST "" ' + atoms + "%*", "OK LIST completed."),
                    ('LSUB "" ' + atoms + "%*", "OK LSUB completed."),
                    ("SELECT a[b}c]d", "NO [TRYCREATE] Mailbox doesn't exist: a[b}c]d"),
                    ('LIST "" a[b}c]d%*', "OK LIST completed.")]:
                reply = lines(command)
                self.assertEqual(reply[-1], "t%d %s" % (lines.count, want), command)
            for c in atom_chars:
                name = "At%sOm" % c
                if c in "&^.":  # no name of UTF-7, one that is refused, a level
                    continue
                for command, want in [
                        ("SELECT " + name, ["NO [TRYCREATE] Mailbox doesn't exist: " + name]),
                        ("CREATE " + name, ["OK CREATE completed."]),
                        ('LIST "" ' + name, ['* LIST (\\HasNoChildren) "." ' + name,
                                             "OK LIST completed."]),
                        ('LIST "" At%s%%' % c, ['* LIST (\\HasNoChildren) "." ' + name,
                                                "OK LIST completed."]),
                        ("SELECT " + name, select_block(0)[:-1] + [
                            "OK [READ-WRITE] Select completed"]),
                        ("CLOSE", ["OK CLOSE completed."]),
                        ("DELETE " + name, ["OK DELETE completed."])]:
                    reply = [masked(l) for l in lines(command)]
                    want = want[:-1] + ["t%d %s" % (lines.count, want[-1])]
                    if command.startswith("SELECT") and len(want) > 1:
                        reply = [l for l in reply if "UIDNEXT" not in l]
                    self.assertEqual(reply, want, command)
            self.assertEqual(lines("NOOP"), ["t%d OK NOOP completed" % lines.count])
        finally:
            imap.logout()

    def test_id_within_its_bounds_is_answered(self):
        # Up to 30 pairs of a field of 30 octets and a value of 1,024; a
        # list beyond that is refused, and the session goes on either way.
        def pairs(n, field=30, value=1024):
            return "(" + " ".join('"%s" "%s"' % (("f%d" % i).ljust(field, "x"), "v" * value)
                                  for i in range(n)) + ")"
        server_id = None
        for client in (self.server.client(), None):
            imap = client or imaplib.IMAP4("127.0.0.1", self.server.port, timeout=120)
            lines = Lines(imap)
            try:
                for params, ok in [(pairs(30), True), ('("name" "x" "os" NIL)', True),
                                   ("NIL", True), (pairs(31, 2, 1), False),
                                   (pairs(1, 31, 1), False), (pairs(1, 2, 1025), False),
                                   (pairs(30, 30, 1024)[:-1] + ' "odd")', False)]:
                    reply = lines("ID " + params)
                    if ok:
                        self.assertEqual(len(reply), 2, reply)
                        self.assertTrue(reply[0].startswith('* ID ("name" "Orvo" "version" '),
                                        reply[0])
                        self.assertEqual(server_id or reply[0], reply[0])
                        server_id = reply[0]
                        self.assertEqual(reply[1], "t%d OK ID command completed" % lines.count)
                    else:
                        self.assertEqual(reply, ["t%d BAD Error in IMAP command" % lines.count])
                self.assertEqual(lines("NOOP"), ["t%d OK NOOP completed" % lines.count])
                self.assertEqual(lines("LOGOUT"), ["* BYE Logging out",
                                                   "t%d OK Logout completed." % lines.count])
            finally:
                imap.shutdown()

    def test_attached_messages(self):
        # The part numbers go on inside an attached message (message/rfc822):
        # 2.1 is its first part, 2.HEADER and 2.TEXT its header and body,
        # 2.MIME the attachment's own header; an attached message of a single
        # part has its body as part 1.
        user = "sections@example.org"
        self.server.add_user(user, "secret")
        inner = (b"--inner\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
                 b"--inner\r\nContent-Type: text/html\r\n\r\n<p>inner html</p>\r\n"
                 b"--inner--\r\n")
        header = (b"From: c@example.org\r\nSubject: inner\r\n"
                  b"Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n")

        def lit(label, data):
            return "* 1 FETCH (%s {%d}\r\n%s)" % (label, len(data), data.decode())

        self.run_table([
            ("SELECT INBOX", select_block(0) + ["OK [READ-WRITE] Select completed"]),
            ("APPEND INBOX (\\Seen)", ATTACHED, ["* 1 EXISTS", "* 1 RECENT",
                                                  "OK APPEND completed."]),
            ("FETCH 1 (BODY[1])", [lit("BODY[1]", b"See attached."), "OK FETCH completed."]),
            ("FETCH 1 (BODY[2])", [lit("BODY[2]", header + inner), "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.HEADER])", [lit("BODY[2.HEADER]", header), "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.MIME])", [lit("BODY[2.MIME]", b"Content-Type: message/rfc822\r\n"
                                            b"Content-Description: forwarded\r\n\r\n"),
                                        "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.TEXT])", [lit("BODY[2.TEXT]", inner), "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.1])", [lit("BODY[2.1]", b"inner text"), "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.2])", [lit("BODY[2.2]", b"<p>inner html</p>"),
                                     "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.1.MIME])", [lit("BODY[2.1.MIME]", b"Content-Type: text/plain\r\n\r\n"),
                                          "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.HEADER.FIELDS (SUBJECT)])", [
                lit("BODY[2.HEADER.FIELDS (SUBJECT)]", b"Subject: inner\r\n\r\n"),
                "OK FETCH completed."]),
            ("FETCH 1 (BODY[3.1] BODY[3.TEXT])", [
                "* 1 FETCH (BODY[3.1] {11}\r\nplain inner BODY[3.TEXT] {11}\r\nplain inner)",
                "OK FETCH completed."]),
            ("FETCH 1 (BODY[3.HEADER])", [
                lit("BODY[3.HEADER]", b"From: d@example.org\r\nSubject: plain\r\n\r\n"),
                "OK FETCH completed."]),
            ("FETCH 1 (BODY[2.3])", [lit("BODY[2.3]", b""), "OK FETCH completed."]),
        ], user, recent=False)

    def test_two_sessions_stay_in_step(self):
        # A and B have one folder selected. What one changes reaches the
        # other as EXPUNGE, EXISTS, FLAGS and FETCH lines where it may be
        # told, and until then its sequence numbers stay as they were.
        user = "two@example.org"
        self.server.add_user(user, "secret")
        a, b = self.server.client(user), self.server.client(user)
        la, lb = Lines(a), Lines(b)
        lb.count = 100  # B's tags are t101 and on
        try:
            got, want = [], []
            table = [("B", "SELECT INBOX", None, select_block(0) + ["OK [READ-WRITE] Select completed"])]
            for n in range(1, 11):
                table.append(("B", "APPEND INBOX ()", message(n), [
                    "* %d EXISTS" % n, "* N RECENT", "OK APPEND completed."]))
            flags = FLAGS.split()
            table += [
                ("A", "SELECT INBOX", None, select_block(10, uidnext=11, unseen=1) +
                 ["OK [READ-WRITE] Select completed"]),
                ("B", "STORE 3,7 +FLAGS.SILENT (\\Deleted)", None, ["OK STORE completed."]),
                ("B", "EXPUNGE", None, ["* 3 EXPUNGE", "* 6 EXPUNGE", "OK EXPUNGE completed."]),
                # Not told yet: A's 5 is the message it was given as 5, its 3 is
                # gone and answers nothing.
                ("A", "FETCH 5 (UID)", None, ["* 5 FETCH (UID 5)", "OK FETCH completed."]),
                ("A", "FETCH 3 (UID)", None, ["OK FETCH completed."]),
                ("A", "SEARCH 4:6", None, ["* SEARCH 4 5 6", "OK SEARCH completed."]),
                # Told at NOOP, with no smaller EXISTS.
                ("A", "NOOP", None, ["* 3 EXPUNGE", "* 6 EXPUNGE", "* N RECENT",
                                     "OK NOOP completed"]),
                ("A", "STORE 5 +FLAGS (\\Deleted)", None, [
                    "* 5 FETCH (FLAGS (\\Deleted))", "OK STORE completed."]),
                ("A", "FETCH 5 (UID)", None, ["* 5 FETCH (UID 6)", "OK FETCH completed."]),
                # B's flag change reaches A; A's own change is not told back.
                ("B", "STORE 1 +FLAGS (\\Seen)", None, ["* 1 FETCH (FLAGS (\\Seen))",
                                                        "OK STORE completed."]),
                ("A", "NOOP", None, ["* 8 EXISTS", "* N RECENT", "* 1 FETCH (FLAGS (\\Seen))",
                                     "OK NOOP completed"]),
                ("B", "NOOP", None, ["* 8 EXISTS", "* N RECENT", "* 5 FETCH (FLAGS (\\Deleted))",
                                     "OK NOOP completed"]),
                # A new keyword: the flag list comes first, to B on its own STORE.
                ("B", "STORE 2 +FLAGS ($Project)", None, [
                    "* FLAGS (%s)" % " ".join(flags[:1] + ["$Project"] + flags[1:]),
                    "* OK [PERMANENTFLAGS (%s \\*)] Flags permitted." % " ".join(
                        flags[:1] + ["$Project"] + flags[1:]),
                    "* 2 FETCH (FLAGS ($Project))", "OK STORE completed."]),
                ("A", "NOOP", None, [
                    "* FLAGS (%s)" % " ".join(flags[:1] + ["$Project"] + flags[1:]),
                    "* OK [PERMANENTFLAGS (%s \\*)] Flags permitted." % " ".join(
                        flags[:1] + ["$Project"] + flags[1:]),
                    "* 8 EXISTS", "* N RECENT", "* 2 FETCH (FLAGS ($Project))",
                    "OK NOOP completed"]),
                # New mail is told after any command but FETCH, STORE and SEARCH
                # (before those as well: new numbers change none the client has).
                ("B", "APPEND INBOX ()", message(11), ["* 9 EXISTS", "* N RECENT",
                                                     "OK APPEND completed."]),
                ("A", 'STATUS INBOX (MESSAGES)', None, ["* STATUS INBOX (MESSAGES 9)",
                                                        "* 9 EXISTS", "OK STATUS completed."]),
                # CLOSE expunges A's 5 without a line; B is told by its number.
                ("A", "CLOSE", None, ["OK CLOSE completed."]),
                ("B", "CHECK", None, ["* 5 EXPUNGE", "* N RECENT", "OK CHECK completed"]),
                ("B", "UID FETCH 1:* (UID)", None, [
                    "* %d FETCH (UID %d)" % (i + 1, u) for i, u in enumerate([1, 2, 4, 5, 8, 9, 10, 11])
                ] + ["OK UID FETCH completed."]),
            ]
            for who, command, literal, expected in table:
                lines = la if who == "A" else lb
                got.append("%s>> %s" % (who, command))
                want.append("%s>> %s" % (who, command))
                n = lines.count + 1
                reply = [re.sub(r"^\* \d+ RECENT$", "* N RECENT", masked(l))
                         for l in lines(command, literal)]
                got += reply
                want += [re.sub(r"^\* \d+ RECENT$", "* N RECENT", l) for l in expected[:-1]]
                want.append("t%d %s" % (n, expected[-1]))
            self.assertEqual("\n".join(map(short, got)), "\n".join(map(short, want)))
        finally:
            a.logout()
            b.logout()

    def test_message_commands(self):
        user = "ann@example.org"
        self.server.add_user(user, "secret")
        one, two, three = message(1), message(2), message(3)
        big = message(4, body_bytes=600000)  # more than two pieces of 262,144 bytes
        sizes = [len(m) for m in (one, two, three, big)]
        self.run_table([
            ("SELECT INBOX", select_block(0) + ["OK [READ-WRITE] Select completed"]),
            # APPEND into the selected folder tells its new counts; into
            # another folder it does not; flags and the date are kept.
            ('APPEND INBOX (\\Seen $Forwarded) "07-Feb-1994 21:52:25 -0800"', one,
             ["* 1 EXISTS", "* 1 RECENT", "OK APPEND completed."]),
            ("APPEND INBOX ()", two, ["* 2 EXISTS", "* 2 RECENT", "OK APPEND completed."]),
            ("APPEND INBOX (\\Flagged)", three, ["* 3 EXISTS", "* 3 RECENT",
                                                  "OK APPEND completed."]),
            ("CREATE Work", ["OK CREATE completed."]),
            ('APPEND Work (\\Draft) " 3-Mar-2021 10:11:12 +0130"', one, ["OK APPEND completed."]),
            ('APPEND "No such"', one, ["NO [TRYCREATE] Mailbox doesn't exist: \"No such\""]),
            ('APPEND INBOX () "07-Feb-1994 21:52:25"', one, ["BAD Error in IMAP command"]),
            ("FETCH 1:3 (FLAGS INTERNALDATE RFC822.SIZE)", [
                '* 1 FETCH (FLAGS (\\Seen $Forwarded) INTERNALDATE "08-Feb-1994 05:52:25 +0000" '
                "RFC822.SIZE %d)" % sizes[0],
                "* 2 FETCH (FLAGS () INTERNALDATE N RFC822.SIZE %d)" % sizes[1],
                "* 3 FETCH (FLAGS (\\Flagged) INTERNALDATE N RFC822.SIZE %d)" % sizes[2],
                "OK FETCH completed."]),
            ("STATUS Work (MESSAGES UNSEEN)", ["* STATUS Work (MESSAGES 1 UNSEEN 1)",
                                               "OK STATUS completed."]),
            # COPY and its refusals; the UID form says so in its reply.
            ("COPY 2:3 Work", ["OK COPY completed."]),
            ("UID COPY 1 Work", ["OK UID COPY completed."]),
            ("COPY 1 INBOX", ["NO [CANNOT] Selected mailbox and target are the same"]),
            ('COPY 1 "No such"', ["NO [TRYCREATE] Mailbox doesn't exist: \"No such\""]),
            ("STATUS Work (MESSAGES UIDNEXT)", ["* STATUS Work (MESSAGES 4 UIDNEXT 5)",
                                               "OK STATUS completed."]),
            # EXPUNGE names each removed message by its number after the
            # lines before it: 1 and 3 removed are "1" and then "2".
            ("STORE 1,3 +FLAGS (\\Deleted)", [
                "* 1 FETCH (FLAGS ($Forwarded \\Deleted \\Seen))",
                "* 3 FETCH (FLAGS (\\Deleted \\Flagged))",
                "OK STORE completed."]),
            ("EXPUNGE", ["* 1 EXPUNGE", "* 2 EXPUNGE", "OK EXPUNGE completed."]),
            ("UID FETCH 1:* (UID FLAGS)", ["* 1 FETCH (UID 2 FLAGS ())", "OK UID FETCH completed."]),
            ("CHECK", ["* 1 EXISTS", "* 0 RECENT", "OK CHECK completed"]),
            # Quota: no quota of the user gives an empty resource list.
            ("GETQUOTAROOT Work", ['* QUOTAROOT Work "User quota"', '* QUOTA "User quota" ()',
                                   "OK GETQUOTAROOT completed."]),
            ('GETQUOTA "User quota"', ['* QUOTA "User quota" ()', "OK GETQUOTA completed."]),
            ('GETQUOTA "Other"', ["NO Quota root doesn't exist"]),
            # The size limit is 1 MiB here.
            ("APPEND INBOX", b"x" * (1 << 20 | 1), ["NO [CANNOT] Message size limit exceeded"]),
            # A reply longer than one piece of 262,144 bytes arrives whole.
            ("APPEND INBOX", big, ["* 2 EXISTS", "* 1 RECENT", "OK APPEND completed."]),
            ("UID FETCH 4 (BODY.PEEK[])", ["* 2 FETCH (UID 4 BODY[] {%d}\r\n%s)" % (
                sizes[3], big.decode()), "OK UID FETCH completed."]),
            ("FETCH 2 (RFC822.SIZE BODY.PEEK[]<262140.8>)", [
                "* 2 FETCH (RFC822.SIZE %d BODY[]<262140> {8}\r\n%s)" % (
                    sizes[3], big[262140:262148].decode()), "OK FETCH completed."]),
            # CLOSE expunges without telling: no EXPUNGE lines; after
            # EXAMINE it removes nothing and EXPUNGE is refused.
            ("STORE 1 +FLAGS.SILENT (\\Deleted)", ["OK STORE completed."]),
            ("CLOSE", ["OK CLOSE completed."]),
            ("STATUS INBOX (MESSAGES)", ["* STATUS INBOX (MESSAGES 1)", "OK STATUS completed."]),
            ("FETCH 1 (FLAGS)", ["NO mailbox selected"]),
            ("EXAMINE Work", select_block(4, uidnext=5, unseen=1, examine=True) +
             ["OK [READ-ONLY] Examine completed"]),
            ("STORE 1 +FLAGS (\\Deleted)", ["NO [READ-ONLY] Mailbox not writeable."]),
            ("EXPUNGE", ["NO [READ-ONLY] Mailbox not writeable."]),
            ("CLOSE", ["OK CLOSE completed."]),
            ("SELECT Work", select_block(4, uidnext=5, unseen=1) +
             ["OK [READ-WRITE] Select completed"]),
        ], user, recent=False)
        # With a quota, the usage of every own folder in KiB: Work holds one,
        # two, three and one again, INBOX the big message.
        self.server.set_quota(user, 10)
        usage = (sizes[0] * 2 + sizes[1] + sizes[2] + sizes[3]) // 1024
        self.run_table([
            ("GETQUOTAROOT INBOX", ['* QUOTAROOT INBOX "User quota"',
                                    '* QUOTA "User quota" (STORAGE %d 10240)' % usage,
                                    "OK GETQUOTAROOT completed."]),
            ('GETQUOTA "user QUOTA"', ['* QUOTA "user QUOTA" (STORAGE %d 10240)' % usage,
                                       "OK GETQUOTA completed."]),
        ], user)


if __name__ == "__main__":
    unittest.main()
