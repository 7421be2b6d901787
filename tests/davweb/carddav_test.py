"""CardDAV on the real app with the address books of the domain's PostgreSQL
storage and the PostgreSQL user directory (its groups and its global address
list): curl for the protocol, python3-vobject for every card the server
writes, vdirsyncer, khard and cadaver as clients."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

import vobject

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from davweb_test import OTHER, PASSWORD, THIRD, USER, OrvoDav, curl  # noqa: E402
from orvo_server import DOMAIN, dollar_quoted, psql  # noqa: E402

NS = {"D": "DAV:", "C": "urn:ietf:params:xml:ns:carddav"}
XML = ("Content-Type: application/xml",)
VCARD = ("Content-Type: text/vcard",)
# The largest body the DAV listeners read.
BODY_CAP = 16 << 20


class CardNode(OrvoDav):
    """A DAV node whose user directory is part of the global address list."""

    def configure(self):
        super().configure()
        doc = self.document()
        doc["System"]["UserDBProviders"][0]["UseInGal"] = True
        self.write_document(doc)

    def add_group(self, name, members):
        psql(self.users_db,
             "with g as (insert into groups (name) values (%s) returning id), "
             "e as (insert into emails (email, main, group_id) select %s, true, id from g) "
             "insert into group_member_users (group_id, member_user_id) select g.id, e.user_id "
             "from g, emails e where e.email in (%s)"
             % (dollar_quoted(name), dollar_quoted(name + "@" + DOMAIN),
                ", ".join(dollar_quoted(m) for m in members)))


def parse_card(text):
    """The card as python3-vobject reads it: name -> [(value, params, group)]."""
    card = vobject.readOne(text if isinstance(text, str) else text.decode())
    out = {}
    for name, items in card.contents.items():
        for it in items:
            value = it.value
            if isinstance(value, bytes):
                value = ("bytes", value)
            elif not isinstance(value, str):
                value = str(value)
            params = {k.upper(): sorted(v) for k, v in it.params.items()}
            out.setdefault(name.upper(), []).append((value, params, it.group))
    return out


class CardDAV(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.node = CardNode("carddav", users={USER: PASSWORD, OTHER: "other", THIRD: "third"})
        cls.node.__enter__()
        cls.node.add_group("team", [USER])
        cls.books = {}
        for user in (USER, OTHER, THIRD):
            # A first login prepares the mailbox with its default book.
            cls.node.client(user).logout()
            st = cls.dav("PROPFIND", "/carddav/%s/contacts/" % user, user=user,
                         headers=XML + ("Depth: 0",),
                         body='<propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>')[0]
            assert st == 207, st
            cls.books[user] = int(psql(cls.node.mail_db,
                                       "select b.id from books_books b join books_books_access a "
                                       "on a.book_id = b.id where a.is_owner and a.access_to = %s "
                                       "and b.name = 'Персональная'" % dollar_quoted(user)))

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    @classmethod
    def dav(cls, method, path, user=USER, headers=(), body=None):
        password = cls.node.users[user]
        st, hdrs, data, _, trace = curl(cls.node.url + path, method, user, password, headers, body)
        return st, hdrs, data, trace

    def book(self, user=USER, owner=None):
        return "/carddav/%s/contacts/%d/" % (user, self.books[owner or user])

    def put(self, path, text, user=USER, headers=()):
        return self.dav("PUT", path, user, VCARD + tuple(headers), text)

    def etag(self, path, user=USER):
        st, hdrs, _, trace = self.dav("GET", path, user)
        self.assertEqual(st, 200, trace)
        return hdrs["etag"][0]

    def dump(self):
        """Every contact row, its data and the books' change tags."""
        return psql(self.node.mail_db,
                    "select coalesce((select string_agg(concat_ws('|', id, uid, updated_at, "
                    "book_id), ';' order by id) from books_objects), '') || '#' || coalesce(("
                    "select string_agg(data::text, ';' order by object_id) from "
                    "books_objects_data), '') || '#' || coalesce((select string_agg(concat_ws("
                    "'|', id, updated_at), ';' order by id) from books_books), '')")

    def multistatus(self, data):
        root = ET.fromstring(data)
        out = []
        for r in root.findall("D:response", NS):
            href = r.find("D:href", NS).text
            status = r.find("D:status", NS)
            props = {}
            for ps in r.findall("D:propstat", NS):
                code = ps.find("D:status", NS).text.split()[1]
                for p in ps.find("D:prop", NS):
                    props[p.tag] = (code, p)
            out.append((href, status.text if status is not None else None, props))
        return out

    # ---- the protocol

    def test_discovery_tree_and_refusals(self):
        st, hdrs, _, trace = self.dav("GET", "/.well-known/carddav")
        self.assertEqual(st, 308, trace)
        self.assertEqual(hdrs["location"], ["/carddav/%s/" % USER])
        st, hdrs, _, _ = self.dav("PROPFIND", "/.well-known/carddav", headers=XML)
        self.assertEqual((st, hdrs["location"]), (308, ["/carddav/%s/" % USER]))

        allprop = '<propfind xmlns="DAV:"><allprop/></propfind>'
        st, _, data, trace = self.dav("PROPFIND", "/carddav/%s/" % USER, headers=XML + ("Depth: 0",),
                                      body=allprop)
        self.assertEqual(st, 207, trace)
        (href, _, props), = self.multistatus(data)
        rt = props["{DAV:}resourcetype"][1]
        self.assertEqual([c.tag for c in rt], ["{DAV:}collection"])
        home = props["{urn:ietf:params:xml:ns:carddav}addressbook-home-set"][1]
        self.assertEqual(home.find("D:href", NS).text, "/carddav/%s/contacts/" % USER)

        st, _, data, trace = self.dav("PROPFIND", "/carddav/%s/contacts/" % USER,
                                      headers=XML + ("Depth: 1",), body=allprop)
        self.assertEqual(st, 207, trace)
        hrefs = [h for h, _, _ in self.multistatus(data)]
        self.assertEqual(hrefs[:3], ["/carddav/%s/contacts/" % USER,
                                     "/carddav/%s/contacts/global/" % USER, self.book()])
        books = {h: p for h, _, p in self.multistatus(data)}
        mine = books[self.book()]
        self.assertEqual(mine["{DAV:}displayname"][1].text, "Персональная")
        self.assertEqual(mine["{urn:ietf:params:xml:ns:carddav}max-resource-size"][1].text,
                         str(BODY_CAP))
        types = mine["{urn:ietf:params:xml:ns:carddav}supported-address-data"][1]
        self.assertEqual([t.attrib for t in types],
                         [{"content-type": "text/vcard", "version": "3.0"}])
        privs = [p[0].tag.split("}")[1] for p in mine["{DAV:}current-user-privilege-set"][1]]
        self.assertEqual(privs, ["read", "read-acl", "read-current-user-privilege-set", "write",
                                 "write-content", "write-properties", "bind", "unbind"])
        glob = books["/carddav/%s/contacts/global/" % USER]
        privs = [p[0].tag.split("}")[1] for p in glob["{DAV:}current-user-privilege-set"][1]]
        self.assertEqual(privs, ["read", "read-acl", "read-current-user-privilege-set"])

        patch = ('<propertyupdate xmlns="DAV:"><set><prop><displayname>x</displayname></prop>'
                 "</set></propertyupdate>")
        for path, code in (("/carddav/%s/contacts/" % USER, "501"), (self.book(), "405")):
            st, _, data, trace = self.dav("PROPPATCH", path, headers=XML, body=patch)
            self.assertEqual(st, 207, trace)
            root = ET.fromstring(data)
            stats = root.findall("D:response/D:propstat", NS)
            self.assertEqual(len(stats), 1, data)
            self.assertEqual(stats[0].find("D:status", NS).text.split()[1], code)
            self.assertEqual([c.tag for c in stats[0].find("D:prop", NS)], ["{DAV:}prop"])
            self.assertEqual(len(stats[0].find("D:prop/D:prop", NS)), 0)

        st, _, data, _ = self.dav("GET", "/carddav/%s/contacts" % USER)
        self.assertEqual(st, 500)
        self.assertIn(b"bad path format: /carddav/%s/contacts" % USER.encode(), data)
        self.assertEqual(self.dav("POST", self.book(), headers=VCARD, body="x")[0], 405)
        st, hdrs, _, trace = self.dav("OPTIONS", self.book() + "missing.vcf")
        self.assertEqual(st, 204, trace)
        self.assertEqual(hdrs["allow"], ["OPTIONS, PUT"])
        self.assertEqual(hdrs["dav"], ["1, 3, addressbook"])
        self.assertEqual(self.dav("COPY", self.book() + "a.vcf",
                                  headers=("Destination: " + self.book() + "b.vcf",))[0], 307)

    def test_emitted_cards_read_back_with_vobject(self):
        book = self.book()
        cards = {
            "plain": "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:plain\r\nFN:Doe\\, John\r\n"
                     "N:Doe;John;Q.;Dr.;Jr.\r\nEND:VCARD\r\n",
            "rich": "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:rich\r\nFN:Пётр Иванов\r\n"
                    "N:Иванов;Пётр;;;\r\nitem1.EMAIL;TYPE=INTERNET,pref:petr@example.org\r\n"
                    "item1.X-ABLABEL:_$!<Other>!$_\r\nEMAIL;TYPE=work:p2@example.org\r\n"
                    "TEL;TYPE=cell;TYPE=voice:+7 900 000\r\nTEL;TYPE=\"work,voice\":+7 495\r\n"
                    "ADR;TYPE=home:;;ул. Ленина\\, 1;Москва;;101000;Россия\r\n"
                    "NOTE:строка один\\nстрока два\\; и \\\\ черта\r\n"
                    "ORG:Ромашка;Продажи\r\nCATEGORIES:a,b\r\n"
                    "PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAD\r\n"
                    " UlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\r\nEND:VCARD\r\n",
            "v4": "BEGIN:VCARD\nVERSION:4.0\nUID:v4\nFN:Jane\nN:Doe;Jane;;;\n"
                  "TEL;TYPE=work;VALUE=uri:tel:+1-555\nEND:VCARD\n",
        }
        for name, text in cards.items():
            with self.subTest(name):
                st, hdrs, _, trace = self.put(book + name + ".vcf", text)
                self.assertEqual(st, 201, trace)
                self.assertEqual(hdrs["location"], [book + name + ".vcf"])
                st, hdrs, body, trace = self.dav("GET", book + name + ".vcf")
                self.assertEqual(st, 200, trace)
                self.assertEqual(hdrs["content-type"], ["text/vcard"])
                self.assertNotIn(" ", hdrs["etag"][0])
                self.assertTrue(body.startswith(b"BEGIN:VCARD\r\nVERSION:"))
                self.assertEqual(parse_card(body), parse_card(text))

        # The address data of a multiget: the same cards.
        hrefs = "".join("<D:href>%s%s.vcf</D:href>" % (book, n) for n in cards)
        st, _, data, trace = self.dav(
            "REPORT", book, headers=XML,
            body='<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                 "<D:prop><D:getetag/><C:address-data/></D:prop>%s</C:addressbook-multiget>" % hrefs)
        self.assertEqual(st, 207, trace)
        for (href, _, props), name in zip(self.multistatus(data), cards):
            self.assertEqual(href, book + name + ".vcf")
            text = props["{urn:ietf:params:xml:ns:carddav}address-data"][1].text
            self.assertEqual(parse_card(text), parse_card(cards[name]))

        # A stored value with CR LF or a lone CR (as the global list or an
        # older writer may hold) leaves as a line break that strict readers
        # take; raw, python3-vobject refuses the card.
        with self.assertRaises(vobject.base.ParseError):
            vobject.readOne("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nN:x;;;;\r\n"
                            "NOTE:a\r\nb\r\nEND:VCARD\r\n")
        oid = psql(self.node.mail_db, "select id from books_objects where uid = 'plain' and "
                   "book_id = %d" % self.books[USER])
        psql(self.node.mail_db,
             "update books_objects_data set data = jsonb_set(data, '{NOTE}', "
             "jsonb_build_array(jsonb_build_object('Value', E'one\\r\\ntwo\\rthree', 'Params', "
             "null, 'Group', ''))) where object_id = %s" % oid)
        st, _, body, trace = self.dav("GET", book + "plain.vcf")
        self.assertEqual(st, 200, trace)
        self.assertIn(b"NOTE:one\\ntwo\\nthree\r\n", body)
        self.assertEqual(parse_card(body)["NOTE"][0][0], "one\ntwo\nthree")

        # A stored card without VERSION answers 500 with nothing of the card.
        psql(self.node.mail_db, "update books_objects_data set data = data - 'VERSION' "
             "where object_id = %s" % oid)
        st, _, body, _ = self.dav("GET", book + "plain.vcf")
        self.assertEqual(st, 500)
        self.assertNotIn(b"BEGIN:VCARD", body)
        self.assertIn(b"vcard: VERSION field missing", body)

        # The global book's cards, made from the directory.
        st, _, body, trace = self.dav("GET", "/carddav/%s/contacts/global/%s.vcf" % (USER, OTHER))
        self.assertEqual(st, 200, trace)
        got = parse_card(body)
        self.assertEqual(got["EMAIL"][0][0], OTHER)
        self.assertEqual(got["UID"][0][0], OTHER)
        self.assertEqual(got["VERSION"][0][0], "3.0")

    def test_bad_input_changes_nothing(self):
        book = self.book()
        self.assertEqual(self.put(book + "keep.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:K\r\n"
                                  "END:VCARD\r\n")[0], 201)
        before = self.dump()
        cases = [
            ("an empty body", VCARD, "", "carddav: failed to parse vCard: vcard: no BEGIN:VCARD"),
            ("no BEGIN and END", VCARD, "VERSION:3.0\r\nFN:x\r\n",
             "carddav: failed to parse vCard: vcard: line 1: the card does not begin"),
            ("no END", VCARD, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n",
             "carddav: failed to parse vCard: vcard: no END:VCARD"),
            ("no VERSION", VCARD, "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n",
             "carddav: failed to parse vCard: vcard: VERSION field missing"),
            ("a bad fold", VCARD, "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:one\r\ntwo\r\nEND:VCARD\r\n",
             "carddav: failed to parse vCard: vcard: line 4: no \":\" in the line"),
            ("text/plain", ("Content-Type: text/plain",),
             "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD\r\n",
             'carddav: unsupporetd Content-Type "text/plain"'),
            ("a malformed type", ("Content-Type: text/",),
             "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD\r\n",
             "carddav: malformed Content-Type: "),
        ]
        for name, headers, body, text in cases:
            with self.subTest(name):
                for path in (book + "keep.vcf", book + "new.vcf"):
                    st, _, data, trace = self.dav("PUT", path, headers=headers, body=body)
                    self.assertEqual(st, 400, trace)
                    self.assertIn(text, data.decode())
                    self.assertEqual(self.dump(), before)

    def test_conditional_writes_and_two_writers(self):
        path = self.book() + "cond.vcf"
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:%s\r\nEND:VCARD\r\n"
        self.assertEqual(self.put(path, card % "one")[0], 201)
        old = self.etag(path)
        self.assertEqual(self.put(path, card % "two", headers=("If-Match: " + old,))[0], 201)
        before = self.dump()
        self.assertEqual(self.put(path, card % "three", headers=("If-Match: " + old,))[0], 412)
        self.assertEqual(self.put(path, card % "three", headers=("If-None-Match: *",))[0], 412)
        self.assertEqual(self.dump(), before)
        self.assertEqual(self.put(self.book() + "fresh.vcf", card % "f",
                                  headers=("If-None-Match: *",))[0], 201)

        for rnd in range(5):
            tag = self.etag(path)
            results = [None, None]

            def writer(i):
                results[i] = self.put(path, card % ("writer %d" % i),
                                      headers=("If-Match: " + tag,))[0]
            threads = [threading.Thread(target=writer, args=(i,)) for i in (0, 1)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(results), [201, 412], rnd)
            winner = results.index(201)
            body = self.dav("GET", path)[2]
            self.assertIn(b"FN:writer %d\r\n" % winner, body)

    def test_permissions(self):
        owner = OTHER
        ids = {}
        for name in ("read", "groupall", "none"):
            ids[name] = int(psql(self.node.mail_db,
                                 "with b as (insert into books_books (name) values (%s) returning "
                                 "id), a as (insert into books_books_access (book_id, domain, "
                                 "access_to, is_owner, permissions) select id, %s, %s, true, 'all' "
                                 "from b) select id from b"
                                 % (dollar_quoted(name), dollar_quoted(DOMAIN),
                                    dollar_quoted(owner))))
        grants = [(ids["read"], USER, "read", "false"), (ids["groupall"], USER, "read", "false"),
                  (ids["groupall"], "team", "all", "true")]
        for book_id, to, perm, group in grants:
            psql(self.node.mail_db,
                 "insert into books_books_access (book_id, domain, access_to, is_owner, "
                 "permissions, is_group) values (%d, %s, %s, false, '%s', %s)"
                 % (book_id, dollar_quoted(DOMAIN), dollar_quoted(to), perm, group))
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:P\r\nEND:VCARD\r\n"
        query = ('<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                 "<D:prop><D:getetag/></D:prop><C:filter/></C:addressbook-query>")
        for book_id in ids.values():
            path = "/carddav/%s/contacts/%d/p.vcf" % (owner, book_id)
            self.assertEqual(self.put(path, card, user=owner)[0], 201)
        cases = [
            # name, book path, GET, PUT, REPORT, DELETE
            ("own", self.book(), 404, 201, 207, 204),
            ("read grant", "/carddav/%s/contacts/%d/" % (USER, ids["read"]), 200, 403, 207, 403),
            ('group "all" over personal "read"',
             "/carddav/%s/contacts/%d/" % (USER, ids["groupall"]), 200, 201, 207, 204),
            ("none", "/carddav/%s/contacts/%d/" % (USER, ids["none"]), 403, 403, 403, 403),
        ]
        for name, book, get, put, report, delete in cases:
            with self.subTest(name):
                before = self.dump()
                self.assertEqual(self.dav("GET", book + "p.vcf")[0], get)
                st = self.dav("REPORT", book, headers=XML, body=query)[0]
                self.assertEqual(st, report)
                self.assertEqual(self.dump(), before)
                self.assertEqual(self.put(book + "p.vcf", card)[0], put)
                if put != 201:
                    self.assertEqual(self.dump(), before)
                self.assertEqual(self.dav("DELETE", book + "p.vcf")[0], delete)

    def test_multiget_hrefs_and_query(self):
        book = self.book()
        for uid in ("m1", "m2", "m3", "m4"):
            self.assertEqual(self.put(book + uid + ".vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:%s"
                                      "\r\nEND:VCARD\r\n" % uid)[0], 201)
        hrefs = ["m1", "m2.vcf", book + "m3.vcf", self.node.url + book + "m4.vcf", "nope.vcf"]
        body = ('<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                "<D:prop><C:address-data/></D:prop>%s</C:addressbook-multiget>"
                % "".join("<D:href>%s</D:href>" % h for h in hrefs))
        st, _, data, trace = self.dav("REPORT", book, headers=XML, body=body)
        self.assertEqual(st, 207, trace)
        got = self.multistatus(data)
        self.assertEqual([h for h, _, _ in got],
                         [book + "m1", book + "m2.vcf", book + "m3.vcf", book + "m4.vcf",
                          "nope.vcf"])
        for (href, _, props), uid in zip(got[:4], ("m1", "m2", "m3", "m4")):
            text = props["{urn:ietf:params:xml:ns:carddav}address-data"][1].text
            self.assertIn("FN:%s\r\n" % uid, text)
        self.assertIn("404", got[4][1])

        # The query answers every contact of the book, whatever it filters;
        # a limit of nothing answers none.
        q = ('<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
             '<D:prop><D:getetag/></D:prop><C:filter><C:prop-filter name="FN"><C:text-match '
             'match-type="equals">m1</C:text-match></C:prop-filter></C:filter>%s'
             "</C:addressbook-query>")
        st, _, data, trace = self.dav("REPORT", book, headers=XML, body=q % "")
        self.assertEqual(st, 207, trace)
        names = {h for h, _, _ in self.multistatus(data)}
        self.assertTrue({"m1", "m2", "m3", "m4"} <= names, names)
        st, _, data, _ = self.dav("REPORT", book, headers=XML,
                                  body=q % "<C:limit><C:nresults>0</C:nresults></C:limit>")
        self.assertEqual((st, self.multistatus(data)), (207, []))
        st, _, data, _ = self.dav("REPORT", book, headers=XML,
                                  body='<C:addressbook-query xmlns:C="urn:ietf:params:xml:ns:'
                                       'carddav"><C:filter test="some"/></C:addressbook-query>')
        self.assertEqual(st, 400)
        self.assertIn(b'carddav: invalid filter test value: "some"', data)
        st, _, data, _ = self.dav("REPORT", book, headers=XML, body='<x xmlns="urn:y"/>')
        self.assertEqual(st, 400)
        self.assertIn(b'carddav: unsupported REPORT root "urn:y" "x"', data)

    def test_global_book(self):
        glob = "/carddav/%s/contacts/global/" % USER
        prop = '<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>'
        listings = []
        for _ in range(2):
            st, _, data, trace = self.dav("PROPFIND", glob, headers=XML + ("Depth: 1",), body=prop)
            self.assertEqual(st, 207, trace)
            listings.append({h: p.get("{DAV:}getetag", ("", None))[1].text
                             for h, _, p in self.multistatus(data)[1:]})
        self.assertTrue({USER, OTHER, THIRD, "team@" + DOMAIN} <= set(listings[0]), listings[0])
        # The tags are those of the listing's time: they change every time.
        self.assertNotEqual(listings[0][OTHER], listings[1][OTHER])
        before = self.dump()
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:G\r\nEND:VCARD\r\n"
        self.assertEqual(self.put(glob + "g.vcf", card)[0], 403)
        self.assertEqual(self.dav("DELETE", glob + OTHER + ".vcf")[0], 403)
        self.assertEqual(self.dav("GET", glob + "nobody@example.org.vcf")[0], 404)
        self.assertEqual(self.dump(), before)


SLAPD_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ldap",
                             "slapd_fixture.sh")
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01"


def gal_ldif():
    """The directory of the LDAP run: users with every entry field the
    global book writes, photos of each kind, two users of one address and a
    group with an address."""
    people = "ou=people,dc=example,dc=org"

    def user(uid, cn, mail, *extra):
        lines = ["dn: uid=%s,%s" % (uid, people), "objectClass: inetOrgPerson", "uid: " + uid,
                 "cn: " + cn, "sn: " + uid, "mail: " + mail, "userPassword: %s-pw" % uid]
        return "\n".join(lines + list(extra)) + "\n\n"
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    return (user("png", "Пётр Пнг", "png@example.org", "jpegPhoto:: " + b64(PNG),
                 "postalAddress: ул. Ленина, 1", "title: Инженер", "o: Ромашка",
                 "telephoneNumber: +7 900 000", "departmentNumber: 1990-01-02",
                 "description: png.alt1@example.org;png.alt2@example.org;")
            + user("jpeg", "Jpeg User", "jpeg@example.org", "jpegPhoto:: " + b64(JPEG),
                   "postalAddress: ;;Тверская 1;Москва;;125009;Россия")
            + user("uri", "Uri User", "uri@example.org", "jpegPhoto: https://example.org/p.png")
            + user("text", "Text User", "text@example.org", "jpegPhoto: not a picture")
            + user("twin1", "Twin One", "twin@example.org")
            + user("twin2", "Twin Two", "twin@example.org")
            + "dn: cn=team,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\n"
              "objectClass: extensibleObject\ncn: team\nmail: team@example.org\n"
              "member: uid=png,%s\n\n" % people)


class LdapCardNode(CardNode):
    """A DAV node whose only user directory is a private slapd, which is also
    the global address list."""

    def __init__(self, name, ldap, **kw):
        super().__init__(name, **kw)
        self.ldap = ldap

    def configure(self):
        OrvoDav.configure(self)
        doc = self.document()
        doc["System"]["UserDBProviders"] = [{
            "PluginName": "ldapUserDB", "SourceID": "ldap", "MailDomain": DOMAIN,
            "Name": "ldap", "UseInGal": True, "CacheTTL": 10,
            "ConnectURIs": ["ldap://127.0.0.1:%s" % self.ldap["plain_port"]],
            "ConnectBindDN": self.ldap["svc_dn"], "ConnectPassword": self.ldap["svc_password"],
            "ConnectBaseDN": self.ldap["base"], "UserObjectclass": "inetOrgPerson",
            "UserMailAttr": "mail", "EmailGroups": True, "GroupObjectclass": "groupOfNames",
            "GroupNameAttr": "cn", "GroupMailAttr": "mail", "GroupMemberAttr": "member",
            "GroupMemberDn": True, "UserRDNAttr": "uid",
            "GALUserNameAttr": "cn", "GALUserEmailAttr": "mail",
            "GALUserAltEmailAttr": "description", "GALUserPhoneAttr": "telephoneNumber",
            "GALUserPhotoAttr": "jpegPhoto", "GALUserBirthdayAttr": "departmentNumber",
            "GALUserAddressAttr": "postalAddress", "GALUserOrganizationAttr": "o",
            "GALUserRoleAttr": "title", "GALGroupNameAttr": "cn", "GALGroupEmailAttr": "mail"}]
        self.write_document(doc)

    def make_users(self):
        pass  # the directory's users are in slapd


class GlobalBookLdap(unittest.TestCase):
    """The global book made from an LDAP directory, read with curl and
    python3-vobject."""

    maxDiff = None
    LOGIN = "png@" + DOMAIN

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvo-gal-ldap-")
        ldif = os.path.join(cls.tmp, "gal.ldif")
        with open(ldif, "w") as f:
            f.write(gal_ldif())
        cls.slapd = os.path.join(cls.tmp, "slapd")
        subprocess.run(["bash", SLAPD_FIXTURE, "single", cls.slapd, ldif], check=True,
                       timeout=120)
        try:
            with open(os.path.join(cls.slapd, "params")) as f:
                ldap = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            cls.node = LdapCardNode("cardldap", ldap, users={cls.LOGIN: "png-pw"})
            cls.node.__enter__()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "node", None):
            cls.node.__exit__(None, None, None)
        subprocess.run(["bash", SLAPD_FIXTURE, "stop", cls.slapd], timeout=120)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def dav(self, method, path, headers=(), body=None):
        st, hdrs, data, _, trace = curl(self.node.url + path, method, self.LOGIN, "png-pw",
                                        headers, body)
        return st, hdrs, data, trace

    def test_cards_of_the_directory(self):
        glob = "/carddav/%s/contacts/global/" % self.LOGIN
        st, _, data, trace = self.dav("PROPFIND", glob, XML + ("Depth: 1",),
                                      '<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>')
        self.assertEqual(st, 207, trace)
        hrefs = [r.find("D:href", NS).text for r in ET.fromstring(data).findall("D:response", NS)]
        self.assertEqual(hrefs[0], glob)
        # One contact per address: the two users of one address are one.
        names = ["png", "jpeg", "uri", "text", "twin", "team"]
        self.assertEqual(sorted(hrefs[1:]), sorted(n + "@" + DOMAIN for n in names))

        cards, raw = {}, {}
        for n in names:
            st, hdrs, body, trace = self.dav("GET", glob + n + "@" + DOMAIN + ".vcf")
            self.assertEqual(st, 200, trace)
            self.assertEqual(hdrs["content-type"], ["text/vcard"])
            raw[n], cards[n] = body.decode(), parse_card(body)

        png = cards["png"]
        self.assertEqual(png["VERSION"], [("3.0", {}, None)])
        self.assertEqual(png["UID"], [("png@" + DOMAIN, {}, None)])
        self.assertEqual(png["FN"], [("Пётр Пнг", {}, None)])
        self.assertEqual([e[0] for e in png["EMAIL"]],
                         ["png@" + DOMAIN, "png.alt1@" + DOMAIN, "png.alt2@" + DOMAIN])
        self.assertEqual(png["PHOTO"], [(("bytes", PNG), {"ENCODING": ["b"], "TYPE": ["PNG"]},
                                         None)])
        self.assertEqual(png["TITLE"], [("Инженер", {}, None)])
        self.assertEqual(png["ROLE"], png["TITLE"])
        self.assertEqual((png["TEL"][0][0], png["BDAY"][0][0]), ("+7 900 000", "1990-01-02"))
        self.assertIn("\r\nORG:Ромашка\r\n", raw["png"])
        # An address of one text becomes the first of the seven components;
        # one that has them keeps them.
        self.assertIn("\r\nADR:ул. Ленина\\, 1;;;;;;\r\n", raw["png"])
        self.assertIn("\r\nADR:;;Тверская 1;Москва;;125009;Россия\r\n", raw["jpeg"])
        self.assertEqual(cards["jpeg"]["PHOTO"],
                         [(("bytes", JPEG), {"ENCODING": ["b"], "TYPE": ["JPEG"]}, None)])
        self.assertNotIn("TITLE", cards["jpeg"])
        self.assertNotIn("ROLE", cards["jpeg"])
        self.assertEqual(cards["uri"]["PHOTO"],
                         [("https://example.org/p.png", {"VALUE": ["uri"]}, None)])
        self.assertEqual(cards["text"]["PHOTO"], [("not a picture", {}, None)])
        self.assertEqual(cards["team"]["FN"], [("team", {}, None)])
        self.assertEqual(set(cards["team"]), {"VERSION", "UID", "FN", "EMAIL"})

        # The multiget answers the same cards, by bare name and by path.
        hrefs = [n + "@" + DOMAIN for n in names[:3]] + [glob + n + "@" + DOMAIN + ".vcf"
                                                          for n in names[3:]]
        st, _, data, trace = self.dav(
            "REPORT", glob, XML,
            '<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
            "<D:prop><D:getetag/><C:address-data/></D:prop>%s</C:addressbook-multiget>"
            % "".join("<D:href>%s</D:href>" % h for h in hrefs))
        self.assertEqual(st, 207, trace)
        got = ET.fromstring(data).findall("D:response", NS)
        # Each answer names its contact by address, which the client
        # resolves against the book.
        self.assertEqual([r.find("D:href", NS).text for r in got],
                         [n + "@" + DOMAIN for n in names])
        for r, n in zip(got, names):
            text = r.find(".//C:address-data", NS).text
            self.assertEqual(parse_card(text), cards[n], n)

        # The book is read-only, and an address the directory does not know
        # is no contact.
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:G\r\nEND:VCARD\r\n"
        self.assertEqual(self.dav("PUT", glob + "new.vcf", VCARD, card)[0], 403)
        self.assertEqual(self.dav("PUT", glob + "png@%s.vcf" % DOMAIN, VCARD, card)[0], 403)
        self.assertEqual(self.dav("DELETE", glob + "png@%s.vcf" % DOMAIN)[0], 403)
        self.assertEqual(self.dav("GET", glob + "nobody@%s.vcf" % DOMAIN)[0], 404)


def write_cards(folder, n):
    """n cards of the kinds clients keep: a photo, seven address components,
    several addresses and numbers with types, a group, non-ASCII names and a
    note with line breaks."""
    photo = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJ"
             "RU5ErkJggg==")
    for i in range(n):
        uid = "card-%04d" % i
        with open(os.path.join(folder, uid + ".vcf"), "w", newline="") as f:
            f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Ёжиков Номер %d\r\n"
                    "N:Ёжиков;Номер %d;;;\r\n"
                    "EMAIL;TYPE=INTERNET;TYPE=HOME:home%d@example.org\r\n"
                    "EMAIL;TYPE=INTERNET;TYPE=WORK:work%d@example.org\r\n"
                    "TEL;TYPE=CELL:+7 900 %07d\r\nTEL;TYPE=WORK;TYPE=VOICE:+7 495 %07d\r\n"
                    "item1.ADR;TYPE=HOME:а/я 1;кв. %d;ул. Тверская\\, %d;Москва;;125009;Россия\r\n"
                    "item1.X-ABLABEL:дом\r\n"
                    "NOTE:первая строка\\nвторая строка\\nномер %d\r\n"
                    "PHOTO;ENCODING=b;TYPE=PNG:%s\r\nEND:VCARD\r\n"
                    % (uid, i, i, i, i, i, i, i, i, i, photo))


class CardClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = CardNode("cardclients", users={USER: PASSWORD, OTHER: "other"})
        cls.node.__enter__()
        cls.node.client(USER).logout()
        cls.node.client(OTHER).logout()
        cls.other_book = int(psql(cls.node.mail_db,
                                  "select b.id from books_books b join books_books_access a on "
                                  "a.book_id = b.id where a.is_owner and a.access_to = %s"
                                  % dollar_quoted(OTHER)))
        st = curl(cls.node.url + "/carddav/%s/contacts/" % USER, "PROPFIND", USER, PASSWORD,
                  XML + ("Depth: 0",), '<propfind xmlns="DAV:"><prop><resourcetype/></prop>'
                  "</propfind>")[0]
        assert st == 207, st
        cls.book_id = int(psql(cls.node.mail_db,
                               "select b.id from books_books b join books_books_access a on "
                               "a.book_id = b.id where a.is_owner and a.access_to = %s"
                               % dollar_quoted(USER)))
        cls.book = "/carddav/%s/contacts/%d/" % (USER, cls.book_id)

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def vdirsyncer(self, cfg, *args):
        env = dict(os.environ, LC_ALL="C.UTF-8")
        r = subprocess.run(["vdirsyncer", "-c", cfg] + list(args), capture_output=True, text=True,
                           timeout=1200, env=env)
        return r.returncode, r.stdout + r.stderr

    def config(self, d, name, url, local, read_only=False):
        cfg = os.path.join(d, name + ".conf")
        with open(cfg, "w") as f:
            f.write('[general]\nstatus_path = "%s/status-%s/"\n\n'
                    '[pair %s]\na = "%s_local"\nb = "%s_remote"\ncollections = null\n'
                    'conflict_resolution = "a wins"\n\n'
                    '[storage %s_local]\ntype = "filesystem"\npath = "%s"\nfileext = ".vcf"\n\n'
                    '[storage %s_remote]\ntype = "carddav"\nurl = "%s"\nusername = "%s"\n'
                    'password = "%s"\n%s'
                    % (d, name, name, name, name, name, local, name, self.node.url + url, USER,
                       PASSWORD, "read_only = true\n" if read_only else ""))
        return cfg

    def dump(self):
        return psql(self.node.mail_db,
                    "select coalesce((select string_agg(concat_ws('|', id, uid, updated_at), ';' "
                    "order by id) from books_objects), '') || '#' || coalesce((select "
                    "string_agg(concat_ws('|', id, updated_at), ';' order by id) from "
                    "books_books), '')")

    def test_vdirsyncer_khard_and_cadaver(self):
        with tempfile.TemporaryDirectory() as d:
            local = os.path.join(d, "contacts")
            os.makedirs(local)
            write_cards(local, 2000)
            cfg = self.config(d, "book", self.book, local)
            code, out = self.vdirsyncer(cfg, "discover")
            self.assertEqual(code, 0, out)
            code, out = self.vdirsyncer(cfg, "sync")
            self.assertEqual(code, 0, out)
            self.assertEqual(int(psql(self.node.mail_db, "select count(*) from books_objects "
                                      "where book_id = %d" % self.book_id)), 2000)
            # Each card on the server reads back to what went in.
            for i in (0, 1234, 1999):
                uid = "card-%04d" % i
                with open(os.path.join(local, uid + ".vcf")) as f:
                    sent = f.read()
                st, _, body, _, trace = curl(self.node.url + self.book + uid + ".vcf", "GET",
                                             USER, PASSWORD)
                self.assertEqual(st, 200, trace)
                self.assertEqual(parse_card(body), parse_card(sent))

            # A change and a delete on each side.
            def edit(uid, old, new):
                p = os.path.join(local, uid + ".vcf")
                with open(p, newline="") as f:
                    text = f.read()
                with open(p, "w", newline="") as f:
                    f.write(text.replace(old, new))
            edit("card-0001", "FN:Ёжиков Номер 1\r\n", "FN:Изменён локально\r\n")
            os.remove(os.path.join(local, "card-0002.vcf"))
            st, _, body, _, _ = curl(self.node.url + self.book + "card-0003.vcf", "GET", USER,
                                     PASSWORD)
            changed = body.decode().replace("FN:Ёжиков Номер 3\r\n", "FN:Изменён на сервере\r\n")
            self.assertEqual(curl(self.node.url + self.book + "card-0003.vcf", "PUT", USER,
                                  PASSWORD, VCARD, changed)[0], 201)
            self.assertEqual(curl(self.node.url + self.book + "card-0004.vcf", "DELETE", USER,
                                  PASSWORD)[0], 204)
            code, out = self.vdirsyncer(cfg, "sync")
            self.assertEqual(code, 0, out)
            st, _, body, _, _ = curl(self.node.url + self.book + "card-0001.vcf", "GET", USER,
                                     PASSWORD)
            self.assertIn("FN:Изменён локально\r\n", body.decode())
            self.assertEqual(curl(self.node.url + self.book + "card-0002.vcf", "GET", USER,
                                  PASSWORD)[0], 404)
            with open(os.path.join(local, "card-0003.vcf")) as f:
                self.assertIn("FN:Изменён на сервере", f.read())
            self.assertFalse(os.path.exists(os.path.join(local, "card-0004.vcf")))

            # A PUT answer carries no entity tag (the store gives back the
            # path alone, and the stored card is written anew, not as sent),
            # so vdirsyncer reads the card it uploaded once more.
            code, out = self.vdirsyncer(cfg, "sync")
            self.assertEqual(code, 0, out)
            moved = re.findall(r"Copying .*|Updating .*|Deleting .*", out)
            self.assertLessEqual(set(moved), {"Copying (updating) item card-0001 to book_local"})
            # Nothing changed since: the sync moves nothing.
            before = self.dump()
            code, out = self.vdirsyncer(cfg, "sync")
            self.assertEqual(code, 0, out)
            self.assertNotRegex(out, r"(Copying|Updating|Deleting)")
            self.assertEqual(self.dump(), before)

            # khard reads the synced contacts.
            khard = os.path.join(d, "khard.conf")
            with open(khard, "w") as f:
                f.write("[addressbooks]\n[[mine]]\npath = %s\n\n[general]\ndefault_action = list\n"
                        % local)
            env = dict(os.environ, LC_ALL="C.UTF-8")
            r = subprocess.run(["khard", "-c", khard, "list", "--parsable"], capture_output=True,
                               text=True, timeout=300, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            uids = {line.split("\t")[0] for line in r.stdout.splitlines() if line.strip()}
            self.assertEqual(len(uids), 1998)
            self.assertIn("card-0003", uids)
            self.assertNotIn("card-0004", uids)
            r = subprocess.run(["khard", "-c", khard, "show", "--format", "yaml", "card-0003"],
                               capture_output=True, text=True, timeout=300, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Изменён на сервере", r.stdout)
            self.assertIn("work3@example.org", r.stdout)
            self.assertIn("Тверская", r.stdout)

            # The global book syncs down; an upload to it is refused.
            glocal = os.path.join(d, "global")
            os.makedirs(glocal)
            gcfg = self.config(d, "global", "/carddav/%s/contacts/global/" % USER, glocal)
            self.assertEqual(self.vdirsyncer(gcfg, "discover")[0], 0)
            code, out = self.vdirsyncer(gcfg, "sync")
            self.assertEqual(code, 0, out)
            self.assertTrue(os.listdir(glocal))
            write_cards(glocal, 1)
            code, out = self.vdirsyncer(gcfg, "sync")
            self.assertNotEqual(code, 0, out)
            self.assertIn("403", out)

            # cadaver lists the home set (as the second user: a .netrc takes
            # no password with blanks).
            home = os.path.join(d, "home")
            os.makedirs(home)
            with open(os.path.join(home, ".netrc"), "w") as f:
                f.write("machine 127.0.0.1\n  login %s\n  password other\n" % OTHER)
            os.chmod(os.path.join(home, ".netrc"), 0o600)
            r = subprocess.run(["cadaver", self.node.url + "/carddav/%s/contacts/" % OTHER],
                               input="ls\nquit\n", capture_output=True, text=True, timeout=300,
                               env=dict(os.environ, HOME=home, LC_ALL="C.UTF-8"))
            out = r.stdout + r.stderr
            self.assertEqual(r.returncode, 0, out)
            self.assertNotIn("Authentication", out)
            colls = re.findall(r"Coll:\s+(\S+)", out)
            self.assertEqual(sorted(colls), sorted(["global", str(self.other_book)]), out)


if __name__ == "__main__":
    unittest.main()
