"""Real mail clients against the real app, all without a terminal of their
own: mbsync (isync) pulls a mailbox of 5,000 messages into a Maildir, pushes
new local mail and then finds nothing to do; offlineimap makes one full
sync; mutt reads, flags, deletes, expunges and saves to another folder. The
mail is compared byte for byte (Maildir keeps lines ending in LF, so the
server's CRLF lines are compared in that form)."""

import glob
import hashlib
import imaplib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import message  # noqa: E402
from orvo_server import OrvoImap  # noqa: E402

USER, PASSWORD = "joe@example.org", "secret"


def lf(data):
    return data.replace(b"\r\n", b"\n")


def without_tuid(data):
    """data without the one X-TUID header field mbsync adds to every message it
    stores (in the Maildir and on the server) to find it again."""
    return re.sub(rb"(?m)^X-TUID: [^\r\n]*\r?\n", b"", data, count=1)


def maildir_messages(folder):
    """{file name: bytes} of a Maildir folder's messages."""
    out = {}
    for path in glob.glob(os.path.join(folder, "cur", "*")) + glob.glob(
            os.path.join(folder, "new", "*")):
        with open(path, "rb") as f:
            out[os.path.basename(path)] = f.read()
    return out


def append_all(imap, folder, messages):
    for n, m in enumerate(messages, 1):
        typ, data = imap.append(folder, None, None, m)
        if typ != "OK":
            raise AssertionError("APPEND %d: %r" % (n, data))


def append_many(server, folder, messages, connections=8):
    """APPENDs over several connections at once (the order of UIDs is not
    that of the list)."""
    errors = []

    def work(k):
        try:
            imap = server.client(USER)
            append_all(imap, folder, messages[k::connections])
            imap.logout()
        except Exception as e:  # reported by the caller
            errors.append(e)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def server_messages(imap, folder):
    """[(uid, flags, body)] of a folder, in UID order, without setting \\Seen."""
    typ, data = imap.select(folder, readonly=True)
    if typ != "OK":
        raise AssertionError("EXAMINE %s: %r" % (folder, data))
    if int(data[-1]) == 0:
        return []
    typ, data = imap.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[])")
    out = []
    for d in data:
        if not isinstance(d, tuple):
            continue
        uid = int(re.search(rb"UID (\d+)", d[0]).group(1))
        flags = re.search(rb"FLAGS \(([^)]*)\)", d[0])
        out.append((uid, sorted(flags.group(1).decode().split()) if flags else None, d[1]))
    return sorted(out)


def digest_list(items):
    return sorted(hashlib.sha1(x).hexdigest() for x in items)


# isync 1.4 cannot find the messages it has just pushed to a server without
# UIDPLUS (the same happens with Dovecot when its APPENDUID codes are taken
# out): it refuses the answer to its own X-TUID lookup with this error and
# ends. The messages are stored; its next run finds them.
KNOWN_MBSYNC_FAULT = "IMAP error: received extraneous data in FETCH response"


# mbsync takes a refused fetch of a message for a message gone: it goes on
# without it, ends with 0 all the same, and never asks for it again. It only
# says so in its output.
def refused_commands(out):
    return re.findall(r"IMAP command '[^']*' returned an error: [^\r\n]*", out)


def asked_uids(out):
    """The UIDs mbsync asked the message of, from its network log (-Dn)."""
    return set(re.findall(r">>> \d+ UID FETCH (\d+) \(BODY\.PEEK\[\]\)", out))


def bodiless_fetches(out):
    """The UIDs mbsync asked the message of and got none (a tagged OK with no
    FETCH line that holds it), from its network log (-Dn)."""
    asked = asked_uids(out)
    got = set(re.findall(r"\* \d+ FETCH \(UID (\d+) [^\r\n]*BODY\[\]", out))
    return sorted(asked - got, key=int)


def pull(rc, home, inbox, attempts=5):
    """mbsync's first run into an empty Maildir, with its network log. The
    server says NO [UNAVAILABLE] when its database did not answer in time,
    which a busy machine may cause; as mbsync would never fetch those
    messages again, the pull then starts over from an empty Maildir (its sync
    state lives in the folder). Any other refusal ends the tries."""
    for _ in range(attempts):
        out = run(["mbsync", "-Dn", "-c", rc, "c"], home)
        refused = refused_commands(out)
        if not refused or any("NO [UNAVAILABLE]" not in r for r in refused):
            return out
        shutil.rmtree(inbox)
    return out


def run(cmd, home, timeout=600, fails=None):
    """Runs a client; fails: a text whose presence in the output excuses a
    failed run."""
    env = {"HOME": home, "PATH": os.environ["PATH"], "TERM": "vt100", "LANG": "C.UTF-8"}
    out = subprocess.run(cmd, cwd=home, env=env, capture_output=True, timeout=timeout)
    text = out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")
    if out.returncode != 0 and not (fails and fails in text):
        raise AssertionError("%s ended with %d:\n%s" % (cmd[0], out.returncode, text[-4000:]))
    return text


class Clients(unittest.TestCase):
    maxDiff = None
    PULLED = 5000  # messages mbsync pulls

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvo-clients-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.server = OrvoImap("clients_" + self._testMethodName[5:15],
                               users={USER: PASSWORD})
        self.server.start()
        self.addCleanup(self.server.stop)

    def imap(self):
        imap = self.server.client(USER)
        self.addCleanup(lambda: imap.logout() if imap.state != "LOGOUT" else None)
        return imap

    # ---- mbsync

    def mbsync_rc(self):
        rc = os.path.join(self.home, "mbsyncrc")
        os.makedirs(os.path.join(self.home, "mail"), exist_ok=True)
        with open(rc, "w") as f:
            f.write("IMAPAccount far\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\n"
                    "SSLType None\nAuthMechs LOGIN\n"
                    # Its 20 s default is less than a busy machine may take
                    # between two answers; a hang still ends the run.
                    "Timeout 300\n\n"
                    "IMAPStore far\nAccount far\n\n"
                    "MaildirStore near\nPath %s/mail/\nInbox %s/mail/INBOX\n\n"
                    "Channel c\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Both\n"
                    "SyncState *\n" % (self.server.port, USER, PASSWORD, self.home, self.home))
        return rc

    def test_mbsync_pull_push_and_nothing_to_do(self):
        count = self.PULLED
        originals = [message(n) for n in range(1, count + 1)]
        append_many(self.server, "INBOX", originals)
        rc = self.mbsync_rc()
        inbox = os.path.join(self.home, "mail", "INBOX")

        # Pull: every message arrives whole.
        out = pull(rc, self.home, inbox)
        self.assertEqual(refused_commands(out), [], out[-4000:])
        self.assertEqual(bodiless_fetches(out), [], "answered without the message")
        pulled = maildir_messages(inbox)
        # A short pull names how many messages mbsync asked for: fewer than
        # the folder holds points at the server's listing, all of them at
        # mbsync's side (its Maildir writes).
        self.assertEqual(len(pulled), count, "mbsync asked for %d messages:\n%s"
                         % (len(asked_uids(out)), out[-4000:]))
        self.assertEqual(digest_list(without_tuid(m) for m in pulled.values()),
                         digest_list(lf(m) for m in originals))

        # Push: new local mail goes up. Without UIDPLUS mbsync finds the
        # stored copy by the X-TUID header field it adds.
        new = [message(n, subject="Local %d" % n) for n in (9001, 9002, 9003)]
        for n, m in enumerate(new):
            with open(os.path.join(inbox, "new", "local.%d.host" % n), "wb") as f:
                f.write(lf(m))
        out = run(["mbsync", "-Dn", "-c", rc, "c"], self.home, fails=KNOWN_MBSYNC_FAULT)
        self.assertEqual(len(re.findall(r">>> \d+ APPEND ", out)), len(new), out[-4000:])
        if KNOWN_MBSYNC_FAULT in out:
            # The next run finds them by their X-TUID header fields when it
            # loads the server's messages, and pushes nothing again.
            out = run(["mbsync", "-Dn", "-c", rc, "c"], self.home)
            self.assertNotRegex(out, r">>> \d+ APPEND ", out[-4000:])
            self.assertRegex(out, r">>> \d+ UID FETCH .*X-TUID", out[-4000:])
        stored = server_messages(self.imap(), "INBOX")
        self.assertEqual(len(stored), count + len(new), out)
        self.assertEqual([uid for uid, _, _ in stored], list(range(1, count + len(new) + 1)))
        pushed = [body for _, _, body in stored[count:]]
        self.assertEqual(digest_list(without_tuid(b) for b in pushed), digest_list(new))
        # Every pushed message got its UID on the near side (found again).
        near = maildir_messages(inbox)
        self.assertEqual(len(near), count + len(new))
        for name in near:
            self.assertRegex(name, r",U=\d+", "a message mbsync did not find on the server")

        # Nothing changed on either side: the next run does nothing.
        before_near = sorted(near)
        before_far = [(uid, flags) for uid, flags, _ in stored]
        out = run(["mbsync", "-Dn", "-c", rc, "c"], self.home)
        sent = set(re.findall(r">>> \d+ (UID \w+|\w+)", out))
        self.assertLessEqual(sent, {"LOGIN", "CAPABILITY", "NAMESPACE", "LIST", "SELECT",
                                    "UID FETCH", "LOGOUT"}, out[-4000:])
        self.assertEqual(sorted(maildir_messages(inbox)), before_near)
        self.assertEqual([(uid, flags) for uid, flags, _ in server_messages(self.imap(), "INBOX")],
                         before_far)

    # ---- offlineimap

    def test_offlineimap_full_sync(self):
        imap = self.imap()
        imap.create("Work")
        inbox = [message(n) for n in range(1, 201)]
        work = [message(n, body_bytes=20000) for n in range(201, 231)]
        append_all(imap, "INBOX", inbox)
        append_all(imap, "Work", work)
        imap.select("INBOX")
        imap.store("1:20", "+FLAGS", "(\\Seen)")
        imap.store("5", "+FLAGS", "(\\Flagged)")
        rc = os.path.join(self.home, "offlineimaprc")
        with open(rc, "w") as f:
            f.write("[general]\naccounts = t\nmetadata = %s/meta\nui = basic\n\n"
                    "[Account t]\nlocalrepository = near\nremoterepository = far\n\n"
                    "[Repository near]\ntype = Maildir\nlocalfolders = %s/mail\nsep = .\n\n"
                    "[Repository far]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = %d\n"
                    "remoteuser = %s\nremotepass = %s\nssl = no\nstarttls = no\n"
                    "folderfilter = lambda name: name in ('INBOX', 'Work')\n"
                    % (self.home, self.home, self.server.port, USER, PASSWORD))
        # New local mail goes up in the same run: without UIDPLUS offlineimap
        # finds the stored copy by UID SEARCH HEADER X-OfflineIMAP, which the
        # full-text index of the header fields answers.
        local = message(500, subject="Written offline")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.home, "mail", "INBOX", sub))
        with open(os.path.join(self.home, "mail", "INBOX", "new", "local.1.host"), "wb") as f:
            f.write(lf(local))
        run(["offlineimap", "-c", rc, "-o", "-u", "basic"], self.home)
        stored = server_messages(self.imap(), "INBOX")
        self.assertEqual(len(stored), len(inbox) + 1)
        self.assertEqual(re.sub(rb"X-OfflineIMAP: [^\r\n]*\r\n", b"", stored[-1][2]), local)
        near = maildir_messages(os.path.join(self.home, "mail", "INBOX"))
        self.assertEqual([n for n, body in near.items() if b"Written offline" in body],
                         [n for n in near if ",U=%d," % stored[-1][0] in n])
        for folder, originals in (("INBOX", inbox), ("Work", work)):
            got = maildir_messages(os.path.join(self.home, "mail", folder))
            if folder == "INBOX":
                got = {n: b for n, b in got.items() if b"Written offline" not in b}
            self.assertEqual(len(got), len(originals), folder)
            by_uid = {int(re.search(r",U=(\d+),", name).group(1)): (name, body)
                      for name, body in got.items()}
            for uid, original in enumerate(originals, 1):
                name, body = by_uid[uid]
                self.assertEqual(body, lf(original), "%s UID %d" % (folder, uid))
                # Maildir flag letters after ":2,": S for \Seen, F for \Flagged.
                letters = name.rsplit(":2,", 1)[1]
                want = ("F" if folder == "INBOX" and uid == 5 else "") + (
                    "S" if folder == "INBOX" and uid <= 20 else "")
                self.assertEqual(letters, want, "%s UID %d" % (folder, uid))

    # ---- mutt

    def test_mutt_read_flag_delete_expunge_and_save(self):
        originals = [message(n) for n in range(1, 7)]
        append_all(self.imap(), "INBOX", originals)
        rc = os.path.join(self.home, "muttrc")
        with open(rc, "w") as f:
            f.write("set imap_user=%s\nset imap_pass=%s\nset folder=imap://127.0.0.1:%d/\n"
                    "set spoolfile=+INBOX\nset ssl_starttls=no\nset ssl_force_tls=no\n"
                    "set imap_authenticators=login\nset imap_passive=no\nset header_cache=\n"
                    "set message_cachedir=\nset sort=mailbox-order\nset resolve=no\n"
                    "set confirmcreate=no\nset confirmappend=no\nset delete=yes\nset move=no\n"
                    "set mark_old=no\nset quit=yes\nset wait_key=no\nset record=\n"
                    % (USER, PASSWORD, self.server.port))
        keys = ("<first-entry><display-message><exit>"  # read 1
                "<next-entry><flag-message>"  # flag 2
                "<next-entry><delete-message>"  # delete 3
                "<next-entry><save-message>=Saved<enter>"  # save 4 to Saved (moves it)
                "<sync-mailbox><quit>")
        # A terminal into which nothing but the pushed keys is typed.
        terminal = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "run_in_terminal.py")
        run(["timeout", "120", sys.executable, terminal,
             "mutt", "-n", "-F", rc, "-e", "push %s" % keys], self.home, timeout=180)
        imap = self.imap()
        inbox = server_messages(imap, "INBOX")
        self.assertEqual([(uid, flags) for uid, flags, _ in inbox],
                         [(1, ["\\Seen"]), (2, ["\\Flagged"]), (5, []), (6, [])])
        self.assertEqual([body for _, _, body in inbox],
                         [originals[0], originals[1], originals[4], originals[5]])
        saved = server_messages(imap, "Saved")
        self.assertEqual([(uid, body) for uid, _, body in saved], [(1, originals[3])])


if __name__ == "__main__":
    unittest.main()
