"""Bad request bodies against the WebDAV core over a real socket: bodies
that are no XML, of another media type or root element answer 400; entity
tricks neither leak a file nor fetch a URL nor blow up the server's memory;
a body over the listener's cap is refused before it is read."""

import base64
import http.client
import http.server
import os
import socket
import threading
import time
import unittest

from davserver import PASSWORD, USER, DavServer

AUTH = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
PASSWD_LINE = open("/etc/passwd").readline().strip()

LOL = (
    '<!DOCTYPE lolz [<!ENTITY lol "lol">'
    + "".join(
        '<!ENTITY lol%d "%s">' % (i, ("&lol%s;" % ("" if i == 1 else i - 1)) * 10)
        for i in range(1, 10))
    + "]>")


def propfind(doctype, props):
    """A PROPFIND body: the DOCTYPE, then the properties asked for."""
    return ('<?xml version="1.0"?>%s<propfind xmlns="DAV:"><prop>%s</prop></propfind>'
            % (doctype, props)).encode()


class BadInput(unittest.TestCase):
    # A server of its own for each test, so that the peak memory measured
    # is that of the test's requests.
    def setUp(self):
        self.server = DavServer().__enter__()

    def tearDown(self):
        self.server.__exit__(None, None, None)

    def request(self, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=120)
        h = {"Authorization": AUTH, "Content-Type": "application/xml"}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data.decode("utf-8", "replace"), resp

    def put(self, path, data=b"x"):
        status, _, _ = self.request("PUT", path, data, {"Content-Type": "text/plain"})
        self.assertEqual(status, 201)

    def test_not_xml_wrong_media_type_or_root_answer_400(self):
        good = b'<propfind xmlns="DAV:"><allprop/></propfind>'
        cases = [
            ("not XML", "application/xml", b"{\"prop\": 1}",
             "400 Bad Request: XML syntax error on line 1: "),
            ("cut short", "text/xml", b'<propfind xmlns="DAV:"><prop>',
             "400 Bad Request: XML syntax error on line 1: "),
            ("empty", "text/xml", b"", "400 Bad Request: EOF\n"),
            ("JSON media type", "application/json", good,
             "400 Bad Request: webdav: expected application/xml request\n"),
            ("no media type", None, good,
             "400 Bad Request: webdav: expected application/xml request\n"),
            ("another root", "text/xml; charset=utf-8",
             b'<propertyupdate xmlns="DAV:"><set/></propertyupdate>',
             "400 Bad Request: expected element type <propfind> but have <propertyupdate>\n"),
            ("root of another namespace", "text/xml", b'<propfind xmlns="urn:x"><allprop/></propfind>',
             "400 Bad Request: expected element <propfind> in name space DAV: but have urn:x\n"),
            ("no prop, allprop or propname", "text/xml", b'<propfind xmlns="DAV:"/>',
             "400 Bad Request: webdav: request missing propname, allprop or prop element\n"),
        ]
        for name, ctype, body, want in cases:
            with self.subTest(name):
                headers = {"Content-Type": ctype} if ctype else {}
                conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
                h = {"Authorization": AUTH, "Depth": "0"}
                h.update(headers)
                conn.putrequest("PROPFIND", "/")
                for k, v in h.items():
                    conn.putheader(k, v)
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
                resp = conn.getresponse()
                text = resp.read().decode()
                conn.close()
                self.assertEqual(resp.status, 400, text)
                self.assertTrue(text.startswith(want), text)
                self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")

    def test_external_entities_leak_nothing_and_fetch_nothing(self):
        # A local HTTP server that notes every request made to it.
        fetched = []

        class Note(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                fetched.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b'<!ENTITY leak "LEAKED">')

            def log_message(self, *args):
                pass

        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Note)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        dtd = "http://127.0.0.1:%d/evil.dtd" % web.server_address[1]
        try:
            self.put("/xxe.txt")
            bodies = {
                "file entity in a prop": propfind(
                    '<!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/passwd">]>',
                    '<displayname>&x;</displayname><x:a xmlns:x="urn:x">&x;</x:a>'),
                "URL entity": propfind('<!DOCTYPE p [<!ENTITY x SYSTEM "%s">]>' % dtd,
                                       "<displayname>&x;</displayname>"),
                "parameter entity": propfind(
                    '<!DOCTYPE p [<!ENTITY %% x SYSTEM "%s"> %%x;]>' % dtd,
                    "<displayname>&leak;</displayname>"),
                "external DTD": propfind('<!DOCTYPE propfind SYSTEM "%s">' % dtd, "<displayname/>"),
            }
            for name, body in bodies.items():
                with self.subTest(name):
                    status, text, _ = self.request("PROPFIND", "/xxe.txt", body, {"Depth": "0"})
                    self.assertIn(status, (400, 207), text)
                    self.assertNotIn(PASSWD_LINE, text)
                    self.assertNotIn("root:", text)
                    self.assertNotIn("LEAKED", text)

            # A dead property set from an entity would hand the file out to
            # every later PROPFIND: the PROPPATCH is refused and nothing is kept.
            patch = ('<?xml version="1.0"?><!DOCTYPE u [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                     '<propertyupdate xmlns="DAV:"><set><prop><z:note xmlns:z="urn:z">&x;</z:note>'
                     '</prop></set></propertyupdate>').encode()
            status, text, _ = self.request("PROPPATCH", "/xxe.txt", patch)
            self.assertEqual(status, 400, text)
            self.assertIn("invalid character entity &x;", text)
            status, text, _ = self.request(
                "PROPFIND", "/xxe.txt", b'<propfind xmlns="DAV:"><allprop/></propfind>',
                {"Depth": "0"})
            self.assertEqual(status, 207, text)
            self.assertNotIn("note", text)
            self.assertNotIn("root:", text)
        finally:
            web.shutdown()
        self.assertEqual(fetched, [], "the server fetched a URL named in a request body")

    def test_billion_laughs_is_refused_in_bounded_time_and_memory(self):
        self.put("/lol.txt")
        self.warm_up()
        before = self.server.peak_rss_kib()
        bodies = [
            propfind(LOL, "<displayname>&lol9;</displayname>"),
            propfind(LOL, '<x:a xmlns:x="urn:x" v="&lol9;"/>'),
            (('<?xml version="1.0"?>' + LOL + '<propertyupdate xmlns="DAV:"><set><prop>'
              '<z:lol xmlns:z="urn:z">&lol9;&lol9;&lol9;</z:lol></prop></set></propertyupdate>')
             .encode()),
        ]
        for body in bodies:
            method = "PROPPATCH" if b"propertyupdate" in body else "PROPFIND"
            start = time.monotonic()
            status, text, _ = self.request(method, "/lol.txt", body, {"Depth": "0"})
            # Only a hang fails here; the reply comes in milliseconds.
            self.assertLess(time.monotonic() - start, 60)
            self.assertEqual(status, 400, text[:300])
            self.assertLess(len(text), 1000)
        grown = self.server.peak_rss_kib() - before
        self.assertLess(grown, 4 * 1024, "peak RSS grew by %d KiB" % grown)

    def warm_up(self):
        """What any answer needs once (a connection's task, the parser)."""
        self.put("/warm.txt")
        for _ in range(3):
            self.request("PROPFIND", "/warm.txt", propfind("", "<displayname/>"), {"Depth": "0"})

    def test_a_100_mib_body_is_refused_by_the_listeners_cap(self):
        size = 100 << 20
        self.warm_up()
        before = self.server.peak_rss_kib()
        # Announced: refused on the header, before a byte of the body is sent.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            s.sendall(("PROPFIND / HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n"
                       "Content-Type: application/xml\r\nContent-Length: %d\r\n\r\n"
                       % (AUTH, size)).encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:200])
        self.assertLess(self.server.peak_rss_kib() - before, 4 * 1024)

        # Of unknown length: refused once the cap is passed, with the client
        # still sending.
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=120)
        block = b"<a>" + b"x" * (1 << 20) + b"</a>"

        def body():
            yield b'<propfind xmlns="DAV:"><prop>'
            for _ in range(size // len(block)):
                yield block
            yield b"</prop></propfind>"

        try:
            conn.request("PROPFIND", "/", body=body(),
                         headers={"Authorization": AUTH, "Content-Type": "application/xml",
                                  "Transfer-Encoding": "chunked"}, encode_chunked=True)
            resp = conn.getresponse()
            status, text = resp.status, resp.read().decode()
        except (BrokenPipeError, ConnectionResetError):
            # The server stopped reading; the answer is on the wire.
            resp = conn.getresponse()
            status, text = resp.status, resp.read().decode()
        finally:
            conn.close()
        self.assertEqual(status, 413, text)
        self.assertEqual(text, "request body too large\n")
        # The server held at most the cap's worth of the body (16 MiB, in a
        # buffer that grows by doubling), far from the 100 MiB sent.
        self.assertLess(self.server.peak_rss_kib() - before, 64 * 1024)

        # And it goes on serving.
        status, _, _ = self.request("PROPFIND", "/", b'<propfind xmlns="DAV:"><propname/></propfind>',
                                    {"Depth": "0"})
        self.assertEqual(status, 207)


if __name__ == "__main__":
    unittest.main()
