"""Deterministic test messages: the same bytes for every run and for every
server they are given to. Lines end in CRLF, as IMAP stores them."""

import random

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee "
         "zulu meeting report budget schedule project review draft invoice").split()

# The word that only one message in a hundred holds in its body.
RARE = "zanzibar"


def message(n, body_bytes=600, rare=None, subject=None, sender="sender%d@example.net"):
    """Message number n (1-based). rare: whether the body holds RARE; by
    default every hundredth message does."""
    rng = random.Random(n)
    if rare is None:
        rare = n % 100 == 0
    subject = subject or "Message %d about %s %s" % (n, rng.choice(WORDS), rng.choice(WORDS))
    day = 1 + n % 28
    head = ("From: Sender %d <%s>\r\n"
            "To: Joe <joe@example.org>\r\n"
            "Subject: %s\r\n"
            "Date: Mon, %02d Feb 2026 %02d:%02d:%02d +0000\r\n"
            "Message-ID: <m%d.%d@example.net>\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "\r\n" % (n, sender % (n % 50), subject, day, n % 24, n % 60, (n * 7) % 60, n,
                      rng.randrange(1 << 30)))
    lines, size = [], 0
    if rare:
        lines.append("Note about %s.\r\n" % RARE)
        size += len(lines[-1])
    while size < body_bytes:
        line = " ".join(rng.choice(WORDS) for _ in range(12)) + "\r\n"
        lines.append(line)
        size += len(line)
    return (head + "".join(lines)).encode()


# A message with two attached messages: one multipart, one of a single part.
ATTACHED = (
    b"From: a@example.org\r\nTo: b@example.org\r\nSubject: fwd\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    b"--outer\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
    b"--outer\r\nContent-Type: message/rfc822\r\nContent-Description: forwarded\r\n\r\n"
    b"From: c@example.org\r\nSubject: inner\r\n"
    b"Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
    b"--inner\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
    b"--inner\r\nContent-Type: text/html\r\n\r\n<p>inner html</p>\r\n--inner--\r\n\r\n"
    b"--outer\r\nContent-Type: message/rfc822\r\n\r\n"
    b"From: d@example.org\r\nSubject: plain\r\n\r\nplain inner\r\n"
    b"--outer--\r\n")
