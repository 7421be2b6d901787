#!/usr/bin/python3
"""Writes the message corpus of the rawmessage tests into this folder.

The messages are made by Python's email package and by swaks, the way real
mail is made; a few are then bent into the shapes found in the wild (bare
LF, long preambles, lines that look like delimiters, missing close
delimiters). Run it again only to change the corpus: the tests read the
committed files, not this script.
"""
import os
import subprocess
import sys
from email import policy
from email.message import EmailMessage
from email.headerregistry import Address

HERE = os.path.dirname(os.path.abspath(__file__))
CRLF = policy.SMTP.clone(max_line_length=78)
DATE = "Mon, 07 Oct 2024 10:15:00 +0300"


def base(subject, msgid):
    m = EmailMessage(policy=CRLF)
    m["From"] = Address("Иван Петров", "ivan", "example.org")
    m["To"] = Address("Reader", "reader", "example.net")
    m["Subject"] = subject
    m["Date"] = DATE
    m["Message-ID"] = f"<{msgid}@example.org>"
    return m


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


PLAIN = (
    "Добрый день!\n\n"
    "This line is long enough that quoted-printable has to break it with a soft line break "
    "somewhere past the seventy-sixth character, and it carries = signs and trailing blanks   \n"
    "Ещё строка по-русски: съешь же ещё этих мягких французских булок, да выпей чаю.\n"
)
HTML = "<html><body><p>Добрый день!</p><p>Съешь же ещё этих мягких французских булок.</p></body></html>\n"


def alternative():
    m = base("Тема письма с кириллицей", "alt")
    m.set_content(PLAIN, cte="quoted-printable")
    m.add_alternative(HTML, subtype="html", cte="base64")
    m.set_boundary("alt-boundary-1")
    return m


def single(name, charset, cte, text, subtype="plain"):
    m = base(f"Text in {charset}", name)
    m.set_content(text.encode(charset), maintype="text", subtype=subtype, cte=cte)
    m.set_param("charset", charset)
    write(name, m.as_bytes())


def nested():
    inner = base("Attached message", "inner")
    inner.set_content("Вложенное письмо.\n", cte="8bit")
    inner.add_attachment(b"\x00\x01binary\xff" * 40, maintype="application",
                         subtype="octet-stream", filename="data.bin")
    inner.set_boundary("inner-mixed")

    m = base("Nested parts", "nested")
    m.set_content(PLAIN, cte="quoted-printable")
    m.add_alternative(HTML, subtype="html", cte="base64")
    m.set_boundary("nested-alt")
    m.make_mixed()
    m.set_boundary("nested-mixed")
    m.add_attachment(b"%PDF-1.4\n" + bytes(range(256)) * 8, maintype="application",
                     subtype="pdf", filename="отчёт.pdf")
    m.add_attachment(inner)
    m.add_attachment("Заметка в вложении\n".encode("koi8-r"), maintype="text",
                     subtype="plain", filename="note.txt")
    att = m.get_payload()[-1]
    att.set_param("charset", "koi8-r")
    return m


def main():
    write("alternative_qp_base64.eml", alternative().as_bytes())
    single("koi8r_8bit.eml", "koi8-r", "8bit", "Привет! Это письмо в KOI8-R.\nВторая строка.\n")
    single("windows1251_qp.eml", "windows-1251", "quoted-printable",
           "Здравствуйте! Письмо в windows-1251, закодированное quoted-printable.\n" * 3)
    single("gb2312_base64.eml", "gb2312", "base64", "你好，世界！这是一封简体中文的邮件。\n第二行。\n")
    single("iso2022jp_7bit.eml", "iso-2022-jp", "7bit", "こんにちは、世界。日本語のメールです。\n")
    write("nested_mixed.eml", nested().as_bytes())

    # The same multipart with bare LF line ends, as some clients send it.
    write("barelf_multipart.eml", alternative().as_bytes().replace(b"\r\n", b"\n"))

    alt = alternative().as_bytes()
    head, body = alt.split(b"\r\n\r\n", 1)
    preamble = b"".join(b"Preamble line %03d: this is a multi-part message in MIME format.\r\n" % i
                        for i in range(200))
    write("long_preamble.eml", head + b"\r\n\r\n" + preamble + body + b"Epilogue text\r\n" * 50)
    write("preamble_5000.eml", head + b"\r\n\r\n" + b"P" * 5000 + b"\r\n" + body)

    m = base("Delimiter look-alikes", "lookalike")
    m.set_content("Part one.\n--frontierz is not a delimiter\n--frontier_x neither\nend of one\n",
                  cte="8bit")
    m.add_attachment("Part two.\n", filename="two.txt")
    m.set_boundary("frontier")
    write("delimiter_text.eml", m.as_bytes())

    m = base("Unknown charset", "unknown")
    m.set_content(b"bytes in a charset nobody knows\r\n", maintype="text", subtype="plain",
                  cte="7bit")
    m.set_param("charset", "x-martian")
    write("unknown_charset.eml", m.as_bytes())

    m = base("Cut off", "cut")
    m.set_content("first part\n", cte="8bit")
    m.add_attachment("second part, never closed\n", filename="cut.txt")
    m.set_boundary("cut-boundary")
    data = m.as_bytes()
    write("missing_close.eml", data[: data.rindex(b"\r\n--cut-boundary--")])

    m = EmailMessage(policy=CRLF)
    m["Received"] = ("from mx.example.org (mx.example.org [192.0.2.10]) by mail.example.net "
                     "with ESMTPS id 4A2B3C for <reader@example.net>; " + DATE)
    m["Received"] = "from client (unknown [198.51.100.7]) by mx.example.org; " + DATE
    m["DKIM-Signature"] = ("v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=mail; "
                           "h=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; "
                           "b=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgbG9uZyBlbm91Z2g=")
    m["From"] = Address("Zoë Åström", "zoe", "example.org")
    m["To"] = "reader@example.net"
    m["Subject"] = "Folded, encoded and long header fields that need more than one line to fit"
    m["Date"] = DATE
    m["Message-ID"] = "<folded@example.org>"
    m.set_content("Zoë says héllo in UTF-8, 8bit.\n", cte="8bit")
    write("headers_folded.eml", m.as_bytes())

    att = os.path.join(HERE, ".att.txt")
    binf = os.path.join(HERE, ".att.bin")
    with open(att, "w", encoding="utf-8") as f:
        f.write("Привет из вложения, отправленного swaks.\n")
    with open(binf, "wb") as f:
        f.write(bytes(range(256)) * 4)
    try:
        out = subprocess.run(
            ["swaks", "--to", "reader@example.net", "--from", "sender@example.org",
             "--header", "Subject: swaks with attachments", "--header", "Date: " + DATE,
             "--header", "Message-Id: <swaks@example.org>", "--body", "Body text from swaks.",
             "--attach-type", "text/plain; charset=utf-8", "--attach", "@" + att,
             "--attach-type", "application/octet-stream", "--attach", "@" + binf,
             "--dump-mail"],
            check=True, capture_output=True).stdout
    finally:
        os.remove(att)
        os.remove(binf)
    # swaks names its boundary after its process id: fix it for the corpus.
    out = out.replace(b"_000_" + out.split(b"_MIME_BOUNDARY_000_")[1].split(b'"')[0],
                      b"_000_4242")
    out = out.replace(os.path.basename(att).encode(), b"greeting.txt")
    out = out.replace(os.path.basename(binf).encode(), b"bytes.bin")
    write("swaks_attach.eml", out)


if __name__ == "__main__":
    sys.exit(main())
