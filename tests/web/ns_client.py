"""Mail clients run inside another node's network namespace, from a chosen
loopback address, printing what the server answered as one JSON object:

  ns_client.py greets <port>
  ns_client.py smtp <source> <port> <sender> <recipient> <subject>
  ns_client.py imap <source> <port> <user> <password>

A server that closes the connection before its greeting gives
{"closed": true}, one where nothing listens {"refused": true}."""

import imaplib
import json
import smtplib
import socket
import sys


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as s:
            line = s.makefile("rb").readline()
    except OSError:
        return {"refused": True}
    return {"greeting": line.decode()} if line else {"closed": True}


def smtp(source, port, sender, rcpt, subject):
    out = {}
    s = smtplib.SMTP(timeout=120, source_address=(source, 0))
    try:
        out["greeting"] = s.connect("127.0.0.1", int(port))[0]
    except smtplib.SMTPServerDisconnected:
        return {"closed": True}
    except OSError:
        return {"refused": True}
    s.ehlo("client.outside.test")
    out["mail"] = s.mail(sender)[0]
    out["rcpt"] = s.rcpt(rcpt)[0]
    try:
        code, text = s.data("Subject: %s\r\n\r\nhello\r\n" % subject)
    except smtplib.SMTPDataError as e:
        code, text = e.smtp_code, e.smtp_error
    out["data"] = [code, text.decode()]
    try:
        s.quit()
    except smtplib.SMTPServerDisconnected:
        pass
    return out


class FromAddress(imaplib.IMAP4):
    source = None

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self.source, 0))


def imap(source, port, user, password):
    FromAddress.source = source
    try:
        client = FromAddress("127.0.0.1", int(port), timeout=120)
    except imaplib.IMAP4.abort:
        return {"closed": True}
    except OSError:
        return {"refused": True}
    try:
        client.login(user, password)
    except imaplib.IMAP4.error as e:
        return {"login": False, "text": str(e)}
    except OSError as e:
        return {"login": False, "text": str(e)}
    client.logout()
    return {"login": True}


if __name__ == "__main__":
    kind, args = sys.argv[1], sys.argv[2:]
    print(json.dumps({"greets": greets, "smtp": smtp, "imap": imap}[kind](*args)))
