#!/usr/bin/env python3
"""Writes the comparison corpus: real-shaped messages made with Python's
email package and with swaks, plus a few written byte by byte where mail in
the wild breaks the rules (8-bit headers, invalid charsets, bare LF).

Run from this folder: python3 make_corpus.py. The .eml files are committed;
run it again only to change the corpus."""

import base64
import os
import subprocess
import sys
from email import policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.header import Header
from email.utils import formataddr

HERE = os.path.dirname(os.path.abspath(__file__))
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
PDF = b"%PDF-1.4\n" + b"1 0 obj << /Type /Catalog >> endobj\n" * 40 + b"%%EOF\n"
DATE = "Tue, 15 Dec 2026 10:20:30 +0300"

written = []


def save(name, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(HERE, name + ".eml"), "wb") as f:
        f.write(data)
    written.append(name)


def as_bytes(msg):
    return msg.as_bytes(policy=policy.SMTP)


def common(msg, subject="Test message", frm="Alice Example <alice@example.org>",
           to="Bob <bob@example.net>", mid="<m1@example.org>"):
    msg["Date"] = DATE
    msg["From"] = frm
    msg["To"] = to
    msg["Subject"] = subject
    msg["Message-ID"] = mid
    return msg


def plain():
    m = EmailMessage()
    common(m, mid="<plain@example.org>")
    m["Cc"] = "Carol <carol@example.com>, dave@example.com"
    m["Bcc"] = "eve@example.com"
    m["Reply-To"] = "Replies <replies@example.org>"
    m["Sender"] = "Secretary <sec@example.org>"
    m["In-Reply-To"] = "<parent@example.org>"
    m.set_content("Hello Bob,\n\nsee you tomorrow.\n\nAlice\n")
    save("01_plain_all_fields", as_bytes(m))


def utf8_qp():
    m = EmailMessage()
    common(m, subject="Привет, как дела? Встреча в пятницу", mid="<utf8@example.org>")
    m.set_content("Добрый день!\nПисьмо в UTF-8, закодированное quoted-printable.\n", cte="quoted-printable")
    save("02_utf8_qp_encoded_subject", as_bytes(m))


def alternative():
    m = EmailMessage()
    common(m, subject="Alternative", mid="<alt@example.org>")
    m.set_content("Plain version\n")
    m.add_alternative("<html><body><p>HTML version</p></body></html>\n", subtype="html")
    save("03_alternative", as_bytes(m))


def attachment():
    m = EmailMessage()
    common(m, subject="Report attached", mid="<att@example.org>")
    m.set_content("The report is attached.\n")
    m.add_attachment(PDF, maintype="application", subtype="pdf", filename="report.pdf")
    pdf = m.get_payload()[1]
    pdf["Content-ID"] = "<report@example.org>"
    pdf["Content-Description"] = "Quarterly report"
    pdf["Content-Language"] = "en"
    pdf["Content-Location"] = "http://example.org/report.pdf"
    save("04_mixed_pdf_extension_fields", as_bytes(m))


def mixed_nested():
    m = EmailMessage()
    common(m, subject="Nested parts", mid="<nested@example.org>")
    m.set_content("Plain text\n")
    m.add_alternative("<html><body><img src=\"cid:img1@example.org\"></body></html>\n", subtype="html")
    m.get_payload()[1].add_related(PNG, maintype="image", subtype="png", cid="<img1@example.org>")
    m.add_attachment(b"col1,col2\n1,2\n", maintype="text", subtype="csv", filename="data.csv")
    save("05_mixed_alternative_related", as_bytes(m))


def forwarded():
    inner = EmailMessage()
    common(inner, subject="Original message", frm="Zed <zed@example.com>", mid="<orig@example.com>")
    inner.set_content("The original text.\n")
    inner.add_attachment(PNG, maintype="image", subtype="png", filename="dot.png")
    outer = MIMEMultipart()
    common(outer, subject="Fwd: Original message", mid="<fwd@example.org>")
    outer.attach(MIMEText("See the forwarded message.\n"))
    outer.attach(MIMEMessage(inner))
    save("06_forwarded_rfc822", outer.as_bytes(policy=policy.SMTP))


def nested_rfc822():
    deepest = EmailMessage()
    common(deepest, subject="Level three " + "x" * 100, frm="Deep <deep@example.com>", mid="<l3@example.com>")
    deepest.set_content("deepest text\n")
    deepest.add_alternative("<p>deepest html</p>\n", subtype="html")
    middle = MIMEMultipart()
    common(middle, subject="Level two", mid="<l2@example.com>")
    middle.attach(MIMEText("middle text\n"))
    middle.attach(MIMEMessage(deepest))
    top = MIMEMessage(middle)
    common(top, subject="Level one: a message that is a message", mid="<l1@example.com>")
    save("07_rfc822_in_rfc822", top.as_bytes(policy=policy.SMTP))


def encoded_addresses():
    def enc(name, cs="utf-8"):
        return Header(name, cs).encode()
    m = EmailMessage(policy=policy.compat32)
    m["Date"] = DATE
    m["From"] = "%s <from@example.org>" % enc("Алиса Отправитель")
    m["Sender"] = "%s <sender@example.org>" % enc("Секретарь", "koi8-r")
    m["Reply-To"] = "%s <reply@example.org>" % enc("Ответы сюда")
    m["To"] = "%s <to1@example.net>, %s <to2@example.net>" % (enc("Борис"), enc("Grüße", "iso-8859-1"))
    m["Cc"] = "cc@example.net (%s)" % enc("Комментарий")
    m["Bcc"] = "%s <bcc@example.net>" % enc("Скрытая копия")
    m["Subject"] = enc("Кодированная тема письма")
    m["Message-ID"] = "<encoded@example.org>"
    m["MIME-Version"] = "1.0"
    m["Content-Type"] = 'text/plain; charset="utf-8"'
    m["Content-Transfer-Encoding"] = "8bit"
    m.set_payload("Тело письма.\n".encode("utf-8"))
    save("08_encoded_words_every_address", m.as_bytes().replace(b"\n", b"\r\n"))


def groups():
    save("09_groups", "\r\n".join([
        "Date: " + DATE,
        "From: Alice <alice@example.org>",
        "To: Team: tom@example.org, \"Jerry M.\" <jerry@example.org>;, solo@example.org",
        "Cc: undisclosed-recipients:;",
        "Bcc: Empty Group:;",
        "Subject: Group syntax",
        "Message-ID: <groups@example.org>",
        "",
        "Groups everywhere.",
        ""]))


def missing_headers():
    save("10_missing_headers", "X-Only: one header\r\n\r\nNo Date, From, Subject, Message-ID or Content-Type.\r\n")


def sender_without_from():
    save("11_sender_without_from", "\r\n".join([
        "Sender: Robot <robot@example.org>",
        "To: bob@example.net",
        "Subject: No From here",
        "",
        "body",
        ""]))


def eight_bit_utf8():
    save("12_8bit_utf8_headers", "\r\n".join([
        "Date: " + DATE,
        "From: Мария Иванова <maria@example.org>",
        "To: Пётр <petr@example.net>",
        "Subject: Сырой UTF-8 в заголовке",
        "Message-ID: <raw8@example.org>",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
        "",
        "Текст.",
        ""]).encode("utf-8"))


def eight_bit_legacy():
    hdr = "\r\n".join([
        "Date: " + DATE,
        "From: Мария Иванова <maria@example.org>",
        "To: bob@example.net",
        "Subject: Заголовок в кодировке windows-1251 без кодирования",
        "Message-ID: <cp1251@example.org>",
        "Content-Type: text/plain; charset=windows-1251",
        "Content-Transfer-Encoding: 8bit",
        "",
        "Текст письма в windows-1251.",
        ""])
    save("13_8bit_cp1251_headers", hdr.encode("cp1251"))


def invalid_charsets():
    save("14_invalid_charsets", b"\r\n".join([
        b"Date: " + DATE.encode(),
        b"From: =?x-unknown-charset?q?Somebody?= <somebody@example.org>",
        b"To: bob@example.net",
        b"Subject: =?x-no-such?B?SGVsbG8=?= and =?utf-8?q?valid?=",
        b"Message-ID: <badcs@example.org>",
        b"MIME-Version: 1.0",
        b"Content-Type: multipart/mixed; boundary=\"cs\"",
        b"",
        b"--cs",
        b"Content-Type: text/plain; charset=\"x-no-such-charset\"",
        b"Content-Transfer-Encoding: 8bit",
        b"",
        b"\xe4\xf6\xfc bytes in no known charset",
        b"--cs",
        b"Content-Type: text/html; charset=utf-16",
        b"Content-Transfer-Encoding: base64",
        b"",
        base64.b64encode("<p>hi</p>".encode("utf-16")),
        b"--cs--",
        b""]))


def long_subjects():
    m = EmailMessage()
    common(m, subject="A long subject line " + "that goes on " * 8 + "and on", mid="<long@example.org>")
    m.set_content("body\n")
    save("15_long_ascii_subject", as_bytes(m))
    raw = "\r\n".join([
        "From: a@example.org",
        "Subject: Очень длинная тема письма, записанная сырыми байтами UTF-8 без кодирования слов",
        "",
        "x",
        ""])
    save("16_long_raw_utf8_subject", raw.encode("utf-8"))
    save("17_subject_exactly_100", "From: a@example.org\r\nSubject: " + "s" * 100 + "\r\n\r\nx\r\n")


def rfc2231():
    save("18_rfc2231_parameters", "\r\n".join([
        "From: a@example.org",
        "Subject: RFC 2231",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"r2231\"",
        "",
        "--r2231",
        "Content-Type: text/plain; charset=us-ascii",
        "",
        "text",
        "--r2231",
        "Content-Type: application/octet-stream; name*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.bin",
        "Content-Disposition: attachment; filename*0=\"long-name-\"; filename*1=\"continued.bin\"",
        "Content-Transfer-Encoding: base64",
        "",
        "AAECAwQF",
        "--r2231--",
        ""]))


def bare_lf():
    save("19_bare_lf", b"From: lf@example.org\nTo: bob@example.net\nSubject: Bare LF\n"
         b"Content-Type: multipart/mixed; boundary=lf\n\n--lf\nContent-Type: text/plain\n\n"
         b"line one\nline two\n--lf\nContent-Type: text/plain; charset=utf-8\n\n"
         b"second part\n--lf--\n")


def odd_case():
    save("20_type_case_and_encoding_case", "\r\n".join([
        "From: a@example.org",
        "Subject: Case",
        "MIME-Version: 1.0",
        "Content-Type: Multipart/Mixed; Boundary=\"CaseB\"",
        "",
        "--CaseB",
        "Content-Type: Text/Plain; Charset=UTF-8; Format=Flowed; DelSp=Yes",
        "Content-Transfer-Encoding: QUOTED-PRINTABLE",
        "",
        "flowed text =",
        "continued",
        "--CaseB",
        "Content-Type: Application/Octet-Stream; Name=\"blob.bin\"",
        "Content-Disposition: Attachment; Filename=\"blob.bin\"",
        "Content-Transfer-Encoding: BASE64",
        "",
        "AAECAwQFBgcICQ==",
        "--CaseB--",
        ""]))


def preamble():
    save("21_preamble_epilogue", "\r\n".join([
        "From: a@example.org",
        "Subject: Preamble",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=pre",
        "",
        "This is a multi-part message in MIME format.",
        "",
        "--pre",
        "Content-Type: text/plain",
        "",
        "part one",
        "--pre",
        "Content-Type: text/plain; charset=iso-8859-1",
        "Content-Transfer-Encoding: quoted-printable",
        "",
        "caf=E9",
        "--pre--",
        "",
        "epilogue text",
        ""]))


def inline_disposition():
    m = EmailMessage()
    common(m, subject="Inline image", mid="<inline@example.org>")
    m.set_content("Look:\n")
    m.add_attachment(PNG, maintype="image", subtype="png", disposition="inline", filename="dot.png")
    m.get_payload()[1].replace_header(
        "Content-Disposition", 'inline; filename="dot.png"; creation-date="Tue, 15 Dec 2026 10:20:30 +0300"')
    save("22_inline_disposition", as_bytes(m))


def languages():
    save("23_content_language", "\r\n".join([
        "From: a@example.org",
        "Subject: Languages",
        "Content-Type: text/plain; charset=us-ascii",
        "Content-Language: en, fr",
        "",
        "Hello. Bonjour.",
        ""]))


def signed():
    save("24_multipart_signed", "\r\n".join([
        "From: a@example.org",
        "Subject: Signed",
        "MIME-Version: 1.0",
        "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"sig\"",
        "",
        "--sig",
        "Content-Type: text/plain; charset=us-ascii",
        "",
        "signed text",
        "--sig",
        "Content-Type: application/pgp-signature; name=\"signature.asc\"",
        "Content-Description: OpenPGP digital signature",
        "",
        "-----BEGIN PGP SIGNATURE-----",
        "iQEzBAEBCAAdFiEE",
        "-----END PGP SIGNATURE-----",
        "--sig--",
        ""]))


def header_only():
    save("25_header_only", "From: a@example.org\r\nSubject: Nothing below\r\n\r\n")


def quoted_addresses():
    save("26_quoted_and_commented_addresses", "\r\n".join([
        "Date: " + DATE,
        "From: \"Doe, John\" <john.doe@example.org>",
        "To: \"quoted local\"@example.net, plain@example.net (Plain Person)",
        "Cc: \"Back\\\\slash \\\"Quote\\\"\" <bq@example.net>",
        "Subject: Re: [list] \"quoted\" \\ back",
        "In-Reply-To: <parent.1@example.org>",
        "References: <root@example.org> <parent.1@example.org>",
        "Message-ID: <odd.chars+1=2@example.org>",
        "",
        "body",
        ""]))


def deep_nesting():
    leaf = MIMEText("leaf text\n")
    cur = leaf
    for sub in ("related", "alternative", "mixed", "alternative", "mixed"):
        outer = MIMEMultipart(sub)
        outer.attach(cur)
        outer.attach(MIMEText("<p>%s</p>\n" % sub, "html"))
        cur = outer
    common(cur, subject="Five levels", mid="<deep@example.org>")
    save("27_five_level_multipart", cur.as_bytes(policy=policy.SMTP))


SINK = r'''
import sys
out = open(sys.argv[1], "wb")
w = sys.stdout.buffer
def say(s):
    w.write(s.encode() + b"\r\n"); w.flush()
say("220 sink ESMTP")
data = None
for line in sys.stdin.buffer:
    if data is not None:
        if line in (b".\r\n", b".\n"):
            out.write(b"".join(data)); out.close(); data = None; say("250 queued")
        else:
            data.append(line[1:] if line.startswith(b"..") else line)
        continue
    cmd = line.strip().upper()
    if cmd.startswith(b"EHLO") or cmd.startswith(b"HELO"):
        say("250 sink")
    elif cmd == b"DATA":
        data = []; say("354 go ahead")
    elif cmd == b"QUIT":
        say("221 bye"); break
    else:
        say("250 ok")
'''


def swaks(name, *args):
    path = os.path.join(HERE, name + ".eml")
    sink = "%s -c '%s' %s" % (sys.executable, SINK.replace("'", "'\\''"), path)
    subprocess.run(["swaks", "--pipe", sink, "--to", "bob@example.net", "--from", "alice@example.org",
                    "--h-Date", DATE, "--h-Message-Id", "<%s@swaks.example>" % name, *args],
                   check=True, stdout=subprocess.DEVNULL)
    written.append(name)


def swaks_messages():
    swaks("28_swaks_plain", "--h-Subject", "swaks plain message", "--body", "Plain body from swaks.\n")
    att = os.path.join(HERE, ".swaks-attachment.txt")
    with open(att, "w") as f:
        f.write("attached text file\nsecond line\n")
    try:
        swaks("29_swaks_attachment", "--h-Subject", "swaks with attachment", "--body", "See attachment.",
              "--attach-type", "text/plain", "--attach-name", "notes.txt", "--attach", "@" + att)
    finally:
        os.remove(att)
    swaks("30_swaks_encoded_headers",
          "--h-From", "=?utf-8?B?0JDQu9C40YHQsA==?= <alice@example.org>",
          "--h-To", "=?koi8-r?Q?=E2=CF=D2=C9=D3?= <bob@example.net>, Team: carol@example.com;",
          "--h-Subject", "=?utf-8?Q?=D0=A2=D0=B5=D0=BC=D0=B0?= swaks",
          "--body", "Encoded headers.")


for make in (plain, utf8_qp, alternative, attachment, mixed_nested, forwarded, nested_rfc822,
             encoded_addresses, groups, missing_headers, sender_without_from, eight_bit_utf8,
             eight_bit_legacy, invalid_charsets, long_subjects, rfc2231, bare_lf, odd_case, preamble,
             inline_disposition, languages, signed, header_only, quoted_addresses, deep_nesting,
             swaks_messages):
    make()
print("\n".join(sorted(written)))
