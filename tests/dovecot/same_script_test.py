"""One imaplib client script against a private Dovecot and against the real
app: appends with flags and dates, flag changes, copies, expunges, searches
and the folder's state after each, compared step by step. Response codes
that only one side has (UIDPLUS's APPENDUID and COPYUID, the \\Recent flag
and the RECENT counts, which Dovecot keeps per session) are left out of the
comparison; counts, UIDs in their order, flags, sizes, dates and bodies must
be equal. SUBJECT and BODY are searches for whole words here (the full-text
index) but substrings in Dovecot: the script searches for whole words, where
both must find the same messages."""

import calendar
import hashlib
import imaplib
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "imap"))
from corpus import ATTACHED, message  # noqa: E402
from dovecot_test import Dovecot  # noqa: E402
from orvo_server import OrvoImap  # noqa: E402

# Flags and IMAP dates of the appended messages, in order.
APPENDS = [
    (None, None),
    ("(\\Seen)", '"07-Feb-1994 21:52:25 -0800"'),
    ("(\\Seen \\Flagged)", '"01-Jan-2020 00:00:00 +0000"'),
    ("($Forwarded)", '"31-Dec-2025 23:59:59 +0300"'),
    ("(\\Draft \\Seen)", None),
    ("(Project-X)", '" 3-Mar-2021 10:11:12 -0130"'),
    ("()", None),
    ("(\\Answered \\Flagged)", None),
    (None, '"15-Jun-2024 12:00:00 +0200"'),
    ("(\\Seen)", None),
    ("(project-x \\Seen)", None),
    (None, None),
]


def plain(data):
    """imaplib's reply data with literals joined in, as texts."""
    out = []
    for d in data:
        if d is None:
            continue
        if isinstance(d, tuple):
            out.append(d[0].decode() + "{%s}" % hashlib.sha1(d[1]).hexdigest()[:12])
        else:
            out.append(d.decode())
    return [x for x in out if x != ")"]


def fetches(data):
    """FETCH replies as (sequence number, {item: value}) with the flags as a
    sorted list without \\Recent and INTERNALDATE as a UTC second."""
    out = []
    for line in plain(data):
        m = re.match(r"(\d+) \((.*)\)?$", line)
        seq, rest = int(m.group(1)), m.group(2)
        items = {}
        flags = re.search(r"FLAGS \(([^)]*)\)", rest)
        if flags:
            items["FLAGS"] = sorted(f for f in flags.group(1).split() if f != "\\Recent")
        for key in ("UID", "RFC822.SIZE"):
            v = re.search(r"\b%s (\d+)" % re.escape(key), rest)
            if v:
                items[key] = int(v.group(1))
        date = re.search(r'INTERNALDATE "([^"]+)"', rest)
        if date:
            t = calendar.timegm(
                imaplib.Internaldate2tuple(('INTERNALDATE "%s"' % date.group(1)).encode()))
            # An append without a date is stamped with its own time.
            items["INTERNALDATE"] = "now" if abs(t - time.time()) < 86400 else t
        body = re.search(r"BODY\[\] \{\d+\}\{(\w+)\}", rest)
        if body:
            items["BODY[]"] = body.group(1)
        out.append((seq, items))
    return out


def numbers(data):
    return [int(n) for n in b" ".join(d for d in data if d).split()]


def removed(expunges, total):
    """The former sequence numbers of the messages that EXPUNGE replies name,
    in order: each reply counts after the ones before it, so servers that
    name them in other orders (Dovecot from the last) compare equal."""
    current, out = list(range(1, total + 1)), []
    for n in expunges:
        out.append(current.pop(n - 1))
    return sorted(out)


def selected(imap, name, readonly=False):
    typ, data = imap.select(name, readonly)
    return typ, int(data[-1]), [int(x) for x in imap.untagged_responses.get("UIDNEXT", [])]


def script(imap):
    """The steps and what the server answered to each, in a form that does
    not depend on the server's own wording."""
    out = []

    def note(step, value):
        out.append((step, value))

    note("create", imap.create("Work")[0])
    for n, (flags, date) in enumerate(APPENDS, 1):
        note("append %d" % n, imap.append("INBOX", flags, date, message(n))[0])
    note("select", selected(imap, "INBOX"))
    note("fetch", fetches(imap.fetch("1:*", "(UID FLAGS RFC822.SIZE INTERNALDATE)")[1]))
    note("store +answered", fetches(imap.store("2:4", "+FLAGS", "(\\Answered)")[1]))
    note("store -seen", fetches(imap.store("5", "-FLAGS", "(\\Seen)")[1]))
    note("store deleted", fetches(imap.store("6:7", "FLAGS", "(\\Deleted \\Seen)")[1]))
    note("uid store silent", plain(imap.uid("STORE", "8", "+FLAGS.SILENT", "(\\Flagged)")[1]))
    note("store keyword", fetches(imap.store("1", "+FLAGS", "(Project-X)")[1]))
    note("copy", imap.copy("1:3", "Work")[0])
    note("uid copy", imap.uid("COPY", "9:10", "Work")[0])
    typ, data = imap.expunge()
    note("expunge", (typ, removed(numbers(data), 12)))
    note("after expunge", fetches(imap.fetch("1:*", "(UID FLAGS)")[1]))
    for criteria in ("ALL", "FLAGGED", "UNSEEN", "ANSWERED", "SEEN NOT FLAGGED", "KEYWORD Project-X",
                     'SUBJECT "Message 12"', "BODY delta", "BODY zanzibar", "OR DRAFT FLAGGED", "UID 3:8"):
        note("search " + criteria, numbers(imap.search(None, criteria)[1]))
        note("uid search " + criteria, numbers(imap.uid("SEARCH", criteria)[1]))
    note("status", plain(imap.status("INBOX", "(MESSAGES UNSEEN UIDNEXT)")[1]))
    note("bodies", fetches(imap.fetch("1:*", "(BODY.PEEK[])")[1]))

    note("select work", selected(imap, "Work"))
    note("work", fetches(imap.fetch("1:*", "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[])")[1]))
    note("append work", imap.append("Work", "(\\Deleted)", None, message(99))[0])
    note("work after append", fetches(imap.uid("FETCH", "1:*", "(FLAGS)")[1]))
    note("close", imap.close()[0])
    note("status work", plain(imap.status("Work", "(MESSAGES UIDNEXT)")[1]))

    note("examine", selected(imap, "INBOX", True))
    note("examine fetch", fetches(imap.fetch("2", "(BODY[])")[1]))
    note("examine flags", fetches(imap.fetch("2", "(FLAGS)")[1]))
    imap.logout()
    return out


def told(imap, kind):
    """The untagged replies of a kind that the last commands brought, in the
    order they came, and forgotten."""
    return [d for d in imap.response(kind)[1] if d is not None]


def two_sessions(a, b):
    """Two sessions on one folder: what A is told of B's expunges, flag
    changes, new keyword and new mail, and B of A's CLOSE, as each client
    reads it; and the numbers A's commands act on before and after."""
    out = []

    def note(step, value):
        out.append((step, value))

    for n in range(1, 11):
        b.append("INBOX", None, None, message(n))
    a.select("INBOX")
    b.select("INBOX")
    a.untagged_responses.clear()
    b.store("3,7", "+FLAGS.SILENT", "(\\Deleted)")
    b.expunge()
    # Not told yet: A's 5 is still the message it was given as 5. (Dovecot
    # tells of the \\Deleted flags of 3 and 7 along; the app, which tells
    # flag changes after the command, finds them gone by then.)
    def answer(data, n):
        return [f for f in fetches(data) if f[0] == n]

    note("A fetch 5 untold", answer(a.fetch("5", "(UID)")[1], 5))
    a.noop()
    note("A told expunges", removed([int(n) for n in told(a, "EXPUNGE")], 10))
    note("A store 5", answer(a.store("5", "+FLAGS", "(\\Deleted)")[1], 5))
    note("A fetch 5 told", answer(a.fetch("5", "(UID)")[1], 5))
    told(a, "FETCH")
    b.store("1", "+FLAGS.SILENT", "(\\Seen)")
    a.noop()
    note("A told flags", fetches(told(a, "FETCH")))
    b.store("2", "+FLAGS.SILENT", "($Project)")
    a.noop()
    note("A told keyword", any(b"$Project" in f for f in told(a, "FLAGS")))
    note("A told keyword flags", fetches(told(a, "FETCH")))
    b.append("INBOX", None, None, message(11))
    a.noop()
    note("A told new mail", [int(n) for n in told(a, "EXISTS")][-1:])
    note("A close", a.close()[0])
    b.untagged_responses.clear()
    b.noop()
    note("B told close", removed([int(n) for n in told(b, "EXPUNGE")], 9))
    note("B uids", fetches(b.uid("FETCH", "1:*", "(UID)")[1]))
    a.logout()
    b.logout()
    return out


# An attached message whose body is multipart, one of whose parts is an
# attached message again.
NESTED = (
    b"From: a@example.org\r\nTo: b@example.org\r\nSubject: outer\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    b"--o\r\nContent-Type: message/rfc822\r\nContent-Description: fwd\r\n\r\n"
    b"From: c@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
    b"--i\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
    b"--i\r\nContent-Type: message/rfc822\r\n\r\n"
    b"From: d@example.org\r\nSubject: deep\r\n\r\ndeep body\r\n"
    b"--i--\r\n"
    b"\r\n--o\r\nContent-Type: text/plain\r\n\r\nouter text\r\n--o--\r\n")


def section_paths(depth=4, width=3):
    """Every part path up to depth levels of up to width parts each."""
    level, out = [""], []
    for _ in range(depth):
        level = [p + ("." if p else "") + str(n) for p in level for n in range(1, width + 1)]
        out += level
    return out


def sections(imap, messages):
    """Each message appended and each section of each part path fetched,
    as the reply lines and literals."""
    imap.select("INBOX")
    for m in messages:
        imap.append("INBOX", None, None, m)
    kinds = ["", ".MIME", ".HEADER", ".TEXT", ".HEADER.FIELDS (SUBJECT)",
             ".HEADER.FIELDS.NOT (SUBJECT)"]
    out = {}
    for n in range(1, len(messages) + 1):
        for section in ["HEADER", "TEXT"] + [p + k for p in section_paths() for k in kinds]:
            typ, data = imap.fetch(str(n), "(BODY.PEEK[%s])" % section)
            out[(n, section)] = (typ, data)
    imap.logout()
    return out


class SameScript(unittest.TestCase):
    maxDiff = None

    def test_same_answers_as_dovecot(self):
        dovecot = Dovecot()
        try:
            imap = imaplib.IMAP4("127.0.0.1", dovecot.port)
            imap.login("tester", "secret")
            theirs = script(imap)
        finally:
            dovecot.stop()
        with OrvoImap("same_script") as server:
            ours = script(server.client())
        for (step, mine), (_, other) in zip(ours, theirs):
            self.assertEqual(mine, other, step)
        self.assertEqual(len(ours), len(theirs))

    def test_sections_of_attached_messages_as_dovecot_answers_them(self):
        # Every path into attached messages whose bodies are multipart (and
        # past their parts), with each section kind: the same bytes.
        with open(os.path.join(HERE, "corpus", "07_rfc822_in_rfc822.eml"), "rb") as f:
            messages = [NESTED, ATTACHED, f.read(), message(1)]
        dovecot = Dovecot()
        try:
            imap = imaplib.IMAP4("127.0.0.1", dovecot.port)
            imap.login("tester", "secret")
            theirs = sections(imap, messages)
        finally:
            dovecot.stop()
        with OrvoImap("sections") as server:
            ours = sections(server.client(), messages)
        differ = [(key, ours[key], theirs[key]) for key in theirs if ours[key] != theirs[key]]
        self.assertEqual(differ[:5], [], "%d of %d sections differ" % (len(differ), len(theirs)))

    def test_two_sessions_are_told_as_dovecot_tells_them(self):
        dovecot = Dovecot()
        try:
            clients = []
            for _ in range(2):
                imap = imaplib.IMAP4("127.0.0.1", dovecot.port)
                imap.login("tester", "secret")
                clients.append(imap)
            theirs = two_sessions(*clients)
        finally:
            dovecot.stop()
        with OrvoImap("two_sessions") as server:
            ours = two_sessions(server.client(), server.client())
        for (step, mine), (_, other) in zip(ours, theirs):
            self.assertEqual(mine, other, step)
        self.assertEqual(len(ours), len(theirs))
        # What A is told, in steps both servers agree on.
        self.assertEqual(dict(ours)["A told expunges"], [3, 7])
        self.assertEqual(dict(ours)["A fetch 5 told"], [(5, {"UID": 6})])


if __name__ == "__main__":
    unittest.main()
