"""Dead properties through PROPPATCH and PROPFIND over a real socket: the
values of the litmus tests whose PROPPATCH carries no media type (and is
refused for that, see litmus_test) come back as they were set when the
request says application/xml: a property of no namespace, a character
beyond the Basic Multilingual Plane, a value that declares namespaces of its
own, many namespaces at once; a removal takes the property away."""

import base64
import http.client
import unittest
import xml.etree.ElementTree as ET

from davserver import PASSWORD, USER, DavServer

AUTH = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
D = "{DAV:}"


def shape(e):
    """An element as (name, attributes, text, children), namespaces resolved."""
    return (e.tag, sorted(e.attrib.items()), (e.text or "").strip(),
            [shape(c) for c in e])


class Props(unittest.TestCase):
    def request(self, srv, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
        h = {"Authorization": AUTH, "Content-Type": "application/xml"}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def props_of(self, srv, path):
        status, data = self.request(srv, "PROPFIND", path,
                                    b'<propfind xmlns="DAV:"><allprop/></propfind>',
                                    {"Depth": "0"})
        self.assertEqual(status, 207, data)
        ok = [ps for ps in ET.fromstring(data).iter(D + "propstat")
              if ps.find(D + "status").text == "HTTP/1.1 200 OK"]
        self.assertEqual(len(ok), 1, data)
        return {p.tag: p for p in ok[0].find(D + "prop")}

    def test_values_come_back_as_set(self):
        values = [
            '<nonamespace xmlns="">randomvalue</nonamespace>',
            '<high-unicode xmlns="http://example.com/neon/litmus/">\U00010000 ж</high-unicode>',
            '<valnspace xmlns="http://example.com/neon/litmus/">'
            '<foo:bar xmlns:foo="http://bar" foo:attr="v" plain="p">baz</foo:bar></valnspace>',
            '<wformed xmlns="urn:w"><a>1</a><b><c>2</c></b></wformed>',
        ] + ['<p%d xmlns="urn:ns%d">v%d</p%d>' % (i, i, i, i) for i in range(20)]
        with DavServer() as srv:
            self.assertEqual(self.request(srv, "PUT", "/r", b"x",
                                          {"Content-Type": "text/plain"})[0], 201)
            body = ('<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:">'
                    '<D:set><D:prop>%s</D:prop></D:set></D:propertyupdate>' % "".join(values))
            status, data = self.request(srv, "PROPPATCH", "/r", body.encode())
            self.assertEqual(status, 207, data)
            got = self.props_of(srv, "/r")
            for v in values:
                want = ET.fromstring(v)
                with self.subTest(want.tag):
                    self.assertIn(want.tag, got)
                    self.assertEqual(shape(got[want.tag]), shape(want))

            remove = ('<propertyupdate xmlns="DAV:"><remove><prop><nonamespace xmlns=""/>'
                      '<p3 xmlns="urn:ns3"/></prop></remove></propertyupdate>')
            self.assertEqual(self.request(srv, "PROPPATCH", "/r", remove.encode())[0], 207)
            got = self.props_of(srv, "/r")
            self.assertNotIn("nonamespace", got)
            self.assertNotIn("{urn:ns3}p3", got)
            self.assertIn("{urn:ns4}p4", got)

            # Asked by name: one set, one never set (404 group).
            status, data = self.request(
                srv, "PROPFIND", "/r",
                b'<propfind xmlns="DAV:"><prop><p4 xmlns="urn:ns4"/><nonamespace xmlns=""/>'
                b'</prop></propfind>', {"Depth": "0"})
            self.assertEqual(status, 207)
            groups = {ps.find(D + "status").text: [p.tag for p in ps.find(D + "prop")]
                      for ps in ET.fromstring(data).iter(D + "propstat")}
            self.assertEqual(groups, {"HTTP/1.1 200 OK": ["{urn:ns4}p4"],
                                      "HTTP/1.1 404 Not Found": ["nonamespace"]})


if __name__ == "__main__":
    unittest.main()
