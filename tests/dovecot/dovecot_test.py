"""BODYSTRUCTURE, BODY and ENVELOPE of the corpus, side by side with Dovecot.

A private dovecot-imapd runs with its own config, base_dir and Maildir under
the test folder; each corpus message is appended to it over IMAP and run
through the message store's own functions (the msgtexts tool), and the two
answers are compared after masking the differences the store is meant to
have (see MASKS below)."""

import email.header
import imaplib
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
MSGTEXTS = os.environ.get("ORVO_MSGTEXTS", "")
TEST_DIR = os.environ.get("ORVO_TEST_DIR", tempfile.gettempdir())


# ---- IMAP data as Python values: lists, bytes (strings), None (NIL), int.

def parse_imap(data):
    pos = 0

    def value():
        nonlocal pos
        while data[pos:pos + 1] == b" ":
            pos += 1
        c = data[pos:pos + 1]
        if c == b"(":
            pos += 1
            items = []
            while True:
                while data[pos:pos + 1] == b" ":
                    pos += 1
                if data[pos:pos + 1] == b")":
                    pos += 1
                    return items
                items.append(value())
        if c == b'"':
            pos += 1
            out = bytearray()
            while data[pos:pos + 1] != b'"':
                if data[pos:pos + 1] == b"\\":
                    pos += 1
                out += data[pos:pos + 1]
                pos += 1
            pos += 1
            return bytes(out)
        if c == b"{":
            end = data.index(b"}\r\n", pos)
            n = int(data[pos + 1:end])
            pos = end + 3
            out = data[pos:pos + n]
            pos += n
            return out
        m = re.compile(rb"[^ ()]+").match(data, pos)
        pos = m.end()
        atom = m.group(0)
        if atom.upper() == b"NIL":
            return None
        return int(atom) if atom.isdigit() else atom

    v = value()
    return v, data[pos:]


# ---- Masks: each maps both answers to a form in which a difference the
# store is meant to have no longer shows.

MASKS = """
type-case: types, subtypes, encodings and disposition types compared without regard to case (the store
  sends type and subtype as written, the disposition type lower-cased; Dovecot normalises them).
param-order: parameter lists compared as sets of name and value pairs, names without regard to case (their
  order is not fixed; the store gives names in lower case).
param-rfc2231: RFC 2231 parameters decoded and joined on Dovecot's side (the store decodes them).
default-charset: Dovecot's ("charset" "us-ascii") of a text part whose Content-Type field has no charset
  removed (the store gives the parameters of the field as written, NIL without one).
language-pieces: Content-Language pieces trimmed (the store splits at "," and keeps the blank after it).
groups: Dovecot's group start and end markers removed from address lists, an emptied list is NIL (the
  store gives the members of a group and drops its name).
name-quotes: display names compared without double quotes and with blanks collapsed (the store's address
  repair turns double quotes inside a name into blanks and trims quotes and backslashes off its ends).
name-words: display names compared after RFC 2047 decoding (the store decodes a name given as a comment
  after the address and keeps one written before it as written).
eight-bit: texts with bytes that are not valid UTF-8, or that the store converted from a detected
  charset, compared on their ASCII characters with every run of other characters as one mark (the store
  converts header texts to UTF-8; Dovecot passes the bytes).
"""


def lower(b):
    return b.lower() if isinstance(b, bytes) else b


def eight_bit(b):
    if not isinstance(b, bytes):
        return b
    return re.sub(rb"[\x80-\xff]+", b"~", b)


def decode_words(b):
    if not isinstance(b, bytes):
        return b
    try:
        parts = email.header.decode_header(b.decode("utf-8", "replace"))
        text = "".join(p.decode(cs or "utf-8", "replace") if isinstance(p, bytes) else p for p, cs in parts)
    except Exception:
        text = b.decode("utf-8", "replace")
    text = " ".join(text.replace('"', " ").split())
    return eight_bit(text.encode("utf-8"))


def norm_addresses(lst):
    if lst is None:
        return None
    out = []
    for a in lst:
        name, route, mailbox, host = a
        if host is None:  # group start (mailbox is the name) or end marker
            continue
        out.append((decode_words(name), eight_bit(mailbox), eight_bit(host)))
    return out or None


def norm_envelope(env):
    date, subject = env[0], env[1]
    addrs = [norm_addresses(env[i]) for i in range(2, 8)]
    return [eight_bit(date), eight_bit(subject)] + addrs + [env[8], env[9]]


def decode_2231(params):
    plain, pieces = {}, {}
    for name, value in params.items():
        m = re.match(r"^(.*?)\*(\d+)?(\*)?$", name)
        if not m:
            plain[name] = value
            continue
        base, idx, enc = m.group(1), int(m.group(2) or 0), bool(m.group(3)) or m.group(2) is None
        pieces.setdefault(base, []).append((idx, enc, value))
    for base, ps in pieces.items():
        text = b""
        for idx, enc, value in sorted(ps):
            if enc:
                if idx == 0 and value.count(b"'") >= 2:
                    cs, _, value = value.split(b"'", 2)
                    value = urllib.parse.unquote_to_bytes(value).decode(cs.decode() or "utf-8",
                                                                        "replace").encode()
                else:
                    value = urllib.parse.unquote_to_bytes(value)
            text += value
        plain[base] = text
    return plain


def norm_params(p, dovecot):
    if p is None:
        return None
    d = {}
    for i in range(0, len(p), 2):
        d[p[i].decode().lower()] = p[i + 1]
    if dovecot:
        d = decode_2231(d)
    return tuple(sorted((k, eight_bit(v)) for k, v in d.items())) or None


def norm_disposition(d, dovecot):
    if d is None:
        return None
    return (lower(d[0]), norm_params(d[1], dovecot))


def norm_language(lang):
    if lang is None:
        return None
    if isinstance(lang, bytes):
        lang = [lang]
    return [x.strip() for x in lang]


def norm_body(b, dovecot=False, peer=None):
    """Dovecot's answer is normalised with ours (already normalised) as peer,
    for the masks that depend on what our side has."""
    if isinstance(b[0], list):
        parts = []
        i = 0
        while isinstance(b[i], list):
            mine = peer[0][i] if peer and isinstance(peer[0], list) and i < len(peer[0]) else None
            parts.append(norm_body(b[i], dovecot, mine))
            i += 1
        rest = b[i:]
        out = [parts, lower(rest[0])]
        if len(rest) > 1:
            out += [norm_params(rest[1], dovecot), norm_disposition(rest[2], dovecot),
                    norm_language(rest[3]) if len(rest) > 3 else None,
                    rest[4] if len(rest) > 4 else None]
        return out
    typ, sub, params, cid, desc, enc, size = b[:7]
    out = [lower(typ), lower(sub), norm_params(params, dovecot), eight_bit(cid), eight_bit(desc),
           lower(enc), size]
    rest = b[7:]
    if lower(typ) == b"message" and lower(sub) == b"rfc822" and len(rest) >= 3 and isinstance(rest[0], list):
        inner = peer[8] if peer and len(peer) > 8 and isinstance(peer[8], list) else None
        out += [norm_envelope(rest[0]), norm_body(rest[1], dovecot, inner), rest[2]]
        rest = rest[3:]
    elif lower(typ) == b"text":
        out.append(rest[0])
        rest = rest[1:]
        # default-charset
        if dovecot and peer and not any(k == "charset" for k, _ in (peer[2] or ())):
            kept = tuple(kv for kv in (out[2] or ()) if kv != ("charset", b"us-ascii"))
            out[2] = kept or None
    if rest:
        out += [rest[0], norm_disposition(rest[1], dovecot), norm_language(rest[2]), rest[3]]
    return out


def fetch_items(raw):
    """The items of one FETCH response as a dict."""
    m = re.match(rb"\d+ ", raw)
    lst, _ = parse_imap(raw[m.end():])
    return {lst[i].upper().decode(): lst[i + 1] for i in range(0, len(lst), 2)}


def ours(paths):
    out = subprocess.run([MSGTEXTS] + paths, check=True, stdout=subprocess.PIPE).stdout
    res, pos = [], 0
    while pos < len(out):
        nl = out.index(b"\n", pos)
        name, n = out[pos:nl].split()
        n = int(n)
        text = out[nl + 1:nl + 1 + n]
        pos = nl + 2 + n
        if name == b"ENVELOPE":
            res.append({})
        res[-1][name.decode()] = text
    return res


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport"))
from ports import free_port  # noqa: E402


def open_to_all(path):
    """Whether every folder down to path lets others through: Dovecot's mail
    user is an unprivileged one."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


class Dovecot:
    def __init__(self, extra=""):
        """extra: more lines of configuration (benchmarks turn fsync off)."""
        base = TEST_DIR if open_to_all(TEST_DIR) else tempfile.gettempdir()
        self.dir = tempfile.mkdtemp(prefix="dovecot-", dir=base)
        os.chmod(self.dir, 0o755)
        nobody = pwd.getpwnam("nobody")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        self.port = free_port()
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("tester:{PLAIN}secret::::::\n")
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
mail_location = maildir:{home}/Maildir
mail_uid = nobody
mail_gid = nogroup
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {self.dir}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={home}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
{extra}""")
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("dovecot ended: " + self.proc.stderr.read().decode() + self.log())
                time.sleep(0.05)
        raise RuntimeError("dovecot did not start: " + self.log())

    def log(self):
        try:
            with open(os.path.join(self.dir, "dovecot.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def theirs(dovecot, paths):
    imap = imaplib.IMAP4("127.0.0.1", dovecot.port)
    imap.login("tester", "secret")
    imap.select("INBOX")
    res = []
    for n, path in enumerate(paths, 1):
        with open(path, "rb") as f:
            typ, data = imap.append("INBOX", None, None, f.read())
        if typ != "OK":
            raise RuntimeError("append %s: %r" % (path, data))
        typ, data = imap.fetch(str(n), "(ENVELOPE BODY BODYSTRUCTURE)")
        raw = b""
        for d in data:
            raw += d[0] + b"\r\n" + d[1] if isinstance(d, tuple) else d
        res.append(fetch_items(raw))
    imap.logout()
    return res


@unittest.skipUnless(MSGTEXTS, "ORVO_MSGTEXTS names the msgtexts tool")
class SideBySide(unittest.TestCase):
    def test_corpus(self):
        paths = sorted(os.path.join(CORPUS, n) for n in os.listdir(CORPUS) if n.endswith(".eml"))
        self.assertGreaterEqual(len(paths), 30)
        mine = ours(paths)
        dovecot = Dovecot()
        try:
            other = theirs(dovecot, paths)
        finally:
            dovecot.stop()
        for path, o, t in zip(paths, mine, other):
            name = os.path.basename(path)
            with self.subTest(message=name):
                env, _ = parse_imap(o["ENVELOPE"])
                self.assertEqual(norm_envelope(env), norm_envelope(t["ENVELOPE"]), "ENVELOPE")
                for item in ("BODY", "BODYSTRUCTURE"):
                    b, rest = parse_imap(o[item])
                    self.assertEqual(rest, b"", item + " has trailing text")
                    mine = norm_body(b)
                    self.assertEqual(mine, norm_body(t[item], True, mine), item)


if __name__ == "__main__":
    unittest.main()
