#!/usr/bin/python3
"""Writes the benchmark's corpus of realistic messages into one file: each
message is preceded by its length in decimal and a line feed.

The messages are made by Python's email package with a fixed seed, in the
mix a mail server sees: plain texts in several charsets, text and HTML
alternatives, attachments of sizes spread like real ones, HTML with inline
images, forwarded messages and signed messages, each under a header with a
Received chain, a DKIM signature and, for replies, a long References field.

  make_corpus.py OUTPUT [COUNT]
"""
import random
import sys
from email import policy
from email.headerregistry import Address
from email.message import EmailMessage

SMTP = policy.SMTP.clone(max_line_length=78)
WORDS_RU = ("письмо отчёт встреча проект договор счёт оплата неделя завтра сегодня "
            "коллеги документ таблица вопрос ответ срок задача клиент заказ доставка").split()
WORDS_EN = ("meeting report project invoice payment schedule tomorrow today team "
            "document spreadsheet question answer deadline task customer order delivery "
            "please find attached regards thanks update review").split()


def text(rng, words, size):
    out, line = [], []
    n = 0
    while n < size:
        w = rng.choice(words)
        line.append(w)
        n += len(w) + 1
        if len(" ".join(line)) > rng.randint(50, 90):
            out.append(" ".join(line))
            line = []
            if rng.random() < 0.15:
                out.append("")
    out.append(" ".join(line))
    return "\n".join(out) + "\n"


def html(rng, body):
    paras = "".join("<p>%s</p>\n" % p for p in body.split("\n\n") if p)
    return ("<html><head><meta charset=\"utf-8\"><style>p{margin:0}</style></head>"
            "<body><div>%s</div></body></html>\n" % paras)


def size(rng, median, cap):
    return max(200, min(cap, int(rng.lognormvariate(0, 1.2) * median)))


def headers(rng, m, i):
    for hop in range(rng.randint(2, 6)):
        m["Received"] = ("from mx%d.example.org (mx%d.example.org [192.0.2.%d]) by mail.example.net "
                         "with ESMTPS id %08X for <reader@example.net>; Mon, 07 Oct 2024 10:%02d:00 +0300"
                         % (hop, hop, hop + 10, rng.getrandbits(32), hop))
    m["DKIM-Signature"] = ("v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=mail; "
                           "h=from:to:subject:date:message-id; bh=%s; b=%s"
                           % ("%044x" % rng.getrandbits(176), "%0340x" % rng.getrandbits(1360)))
    m["From"] = Address(rng.choice(["Иван Петров", "Anna Smith", "Отдел продаж", "Bob"]),
                        "sender%d" % (i % 97), "example.org")
    m["To"] = Address("Reader", "reader", "example.net")
    if rng.random() < 0.3:
        m["Cc"] = ", ".join("c%d@example.net" % k for k in range(rng.randint(1, 6)))
    subj = rng.choice(WORDS_RU + WORDS_EN)
    m["Subject"] = ("Re: " if rng.random() < 0.4 else "") + "%s %d" % (subj, i)
    m["Date"] = "Mon, 07 Oct 2024 10:15:00 +0300"
    m["Message-ID"] = "<%d.%x@example.org>" % (i, rng.getrandbits(48))
    if rng.random() < 0.4:
        refs = " ".join("<%x@example.org>" % rng.getrandbits(64) for _ in range(rng.randint(1, 30)))
        m["References"] = refs
    if rng.random() < 0.2:
        m["List-Unsubscribe"] = "<mailto:unsubscribe@lists.example.org>"


def plain(rng, i):
    m = EmailMessage(policy=SMTP)
    headers(rng, m, i)
    words = WORDS_RU if rng.random() < 0.6 else WORDS_EN
    body = text(rng, words, size(rng, 2000, 60000))
    charset, cte = rng.choice([("utf-8", "quoted-printable"), ("utf-8", "base64"),
                               ("utf-8", "8bit"), ("koi8-r", "8bit"), ("windows-1251", "quoted-printable")])
    if words is WORDS_EN:
        charset = rng.choice(["utf-8", "iso-8859-1", "us-ascii"])
        cte = "7bit" if charset == "us-ascii" else cte
    if charset == "utf-8":
        m.set_content(body, cte=cte)
    else:
        m.set_content(body.encode(charset), maintype="text", subtype="plain", cte=cte)
        m.set_param("charset", charset)
    return m


def alternative(rng, i, m=None):
    m = m or EmailMessage(policy=SMTP)
    if "From" not in m:
        headers(rng, m, i)
    body = text(rng, WORDS_RU if rng.random() < 0.6 else WORDS_EN, size(rng, 3000, 80000))
    m.set_content(body, cte=rng.choice(["quoted-printable", "base64", "8bit"]))
    m.add_alternative(html(rng, body), subtype="html", cte=rng.choice(["quoted-printable", "base64"]))
    return m


def attach(rng, m, n):
    for k in range(n):
        data = rng.randbytes(size(rng, 30000, 2000000))
        kind = rng.choice([("application", "pdf", "pdf"), ("image", "jpeg", "jpg"),
                           ("application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"),
                           ("application", "zip", "zip")])
        name = rng.choice(["отчёт", "invoice", "scan", "photo", "договор"]) + "-%d.%s" % (k, kind[2])
        m.add_attachment(data, maintype=kind[0], subtype=kind[1], filename=name)


def mixed(rng, i):
    m = alternative(rng, i)
    attach(rng, m, rng.randint(1, 3))
    return m


def related(rng, i):
    m = EmailMessage(policy=SMTP)
    headers(rng, m, i)
    body = text(rng, WORDS_EN, size(rng, 3000, 40000))
    m.set_content(body)
    m.add_alternative(html(rng, body) + '<img src="cid:logo@example.org">', subtype="html")
    htmlpart = m.get_payload()[1]
    for k in range(rng.randint(1, 4)):
        htmlpart.add_related(rng.randbytes(size(rng, 8000, 200000)), maintype="image",
                             subtype="png", cid="<img%d@example.org>" % k)
    return m


def forwarded(rng, i):
    m = EmailMessage(policy=SMTP)
    headers(rng, m, i)
    m.set_content(text(rng, WORDS_RU, 500))
    inner = mixed(rng, i + 100000) if rng.random() < 0.5 else plain(rng, i + 100000)
    m.add_attachment(inner)
    return m


def signed(rng, i):
    inner = alternative(rng, i)
    m = EmailMessage(policy=SMTP)
    headers(rng, m, i)
    m.make_mixed()
    m.replace_header("Content-Type", 'multipart/signed; protocol="application/pkcs7-signature"; '
                     'micalg=sha-256; boundary="sig-%x"' % rng.getrandbits(64))
    body = EmailMessage(policy=SMTP)
    body.set_content(inner.get_body().get_content())
    m.attach(body)
    sig = EmailMessage(policy=SMTP)
    sig.set_content(rng.randbytes(3000), maintype="application", subtype="pkcs7-signature",
                    filename="smime.p7s")
    m.attach(sig)
    return m


KINDS = [(plain, 35), (alternative, 30), (mixed, 20), (related, 8), (forwarded, 5), (signed, 2)]


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(20241007)
    makers = [k for k, w in KINDS for _ in range(w)]
    with open(out, "wb") as f:
        for i in range(count):
            data = rng.choice(makers)(rng, i).as_bytes()
            f.write(b"%d\n" % len(data))
            f.write(data)


if __name__ == "__main__":
    main()
