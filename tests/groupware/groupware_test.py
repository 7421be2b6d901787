"""The groupware sharing API of the real app with the real clients that see
its changes: curl for the ownership refusals, python3-caldav and plain DAV
requests for shared calendars, imaplib for the notices, mailbox delegation
and shared folders. Notices travel through the queue into the INBOXes."""

import email
import email.header
import imaplib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import warnings
import xml.etree.ElementTree as ET

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from groupware_app import (ALICE, BOB, CAROL, DAVE, DOMAIN, USERS, GroupwareCase,  # noqa: E402
                           eventually)

import caldav  # noqa: E402

warnings.simplefilter("ignore", ResourceWarning)

GRANT = "Вам был предоставлен доступ к общему ресурсу"
REVOKE = "Вас лишили доступа к общему ресурсу"
CONFIRM = "Вы предоставили доступ к общему ресурсу"
D = "{DAV:}"
PRINCIPAL = ('<?xml version="1.0"?><propfind xmlns="DAV:"><prop><current-user-principal/>'
             "</prop></propfind>")

EVENT = """BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//groupware test//EN
BEGIN:VEVENT
UID:%(uid)s
DTSTAMP:20270101T090000Z
DTSTART:20270105T090000Z
DTEND:20270105T100000Z
SUMMARY:%(uid)s
END:VEVENT
END:VCALENDAR
"""


def curl(base, token, method, path, body):
    """One API request with curl: (status, envelope)."""
    args = ["curl", "-s", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}", "-X", method,
            "-H", "Authorization: Bearer " + token]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    out = subprocess.run(args + [base + path], capture_output=True, text=True, timeout=120)
    text, status = out.stdout.rsplit("\n", 1)
    return int(status), json.loads(text)


def subject_of(raw):
    msg = email.message_from_bytes(raw)
    return str(email.header.make_header(email.header.decode_header(msg["Subject"] or "")))


def body_of(raw):
    msg = email.message_from_bytes(raw)
    part = next(p for p in msg.walk() if not p.is_multipart())
    return part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8")


class Groupware(GroupwareCase):
    team = (BOB, CAROL)

    @classmethod
    def prepare(cls):
        cls.vdir_home = {}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for home in cls.vdir_home.values():
            subprocess.run(["rm", "-rf", home])

    # ---- helpers

    def dump(self, tables):
        return {t: self.sql("select coalesce(json_agg(x order by x::text), '[]') from %s x" % t)
                for t in tables}

    def inbox(self, address):
        """Every message of the INBOX: (subject, body) pairs."""
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(address, USERS[address])
        c.select("INBOX", readonly=True)
        out = []
        typ, data = c.search(None, "ALL")
        for num in data[0].split():
            typ, msg = c.fetch(num, "(RFC822)")
            out.append((subject_of(msg[0][1]), body_of(msg[0][1])))
        c.logout()
        return out

    def notices(self, address, subject, needle, count=1):
        """The notices of that subject naming needle, once count of them
        arrived (or the time is up)."""
        found = []

        def arrived():
            found[:] = [b for s, b in self.inbox(address) if s == subject and needle in b]
            return len(found) >= count
        eventually(arrived, 180)
        return found

    def own(self, user, path, name):
        """The id of user's collection of that name."""
        rows = self.users[user].ok("GET", path, params={"search": name})["result"]
        return next(r["Id"] for r in rows if r["Name"] == name)

    def caldav_client(self, user, login=None):
        return caldav.DAVClient(url=self.dav + "/caldav/", username=login or user,
                                password=USERS[user])

    def calendar_paths(self, user):
        return {urllib.parse.unquote(urllib.parse.urlparse(str(c.url)).path): c.name
                for c in self.caldav_client(user).principal().calendars()}

    def propfind(self, user, path, props):
        body = ('<?xml version="1.0"?><propfind xmlns="DAV:"><prop>%s</prop></propfind>'
                % "".join("<%s/>" % p for p in props))
        r = requests.request("PROPFIND", self.dav + path, data=body, auth=(user, USERS[user]),
                             headers={"Depth": "0", "Content-Type": "application/xml"}, timeout=60)
        self.assertEqual(r.status_code, 207, r.text)
        return ET.fromstring(r.content)

    def put_event(self, user, cal_id, uid, login=None):
        r = requests.put(self.dav + "/caldav/%s/calendars/%d/%s.ics" % (user, cal_id, uid),
                         data=EVENT % {"uid": uid}, auth=(login or user, USERS[user]),
                         headers={"Content-Type": "text/calendar"}, timeout=60)
        return r.status_code

    def vdirsyncer(self, user, collection, *args, answer="y", kind="caldav"):
        """vdirsyncer of one of user's calendars (or, with kind "carddav",
        address books) into a folder of its own, under home/local:
        (exit status, output)."""
        if (user, kind) not in self.vdir_home:
            self.vdir_home[(user, kind)] = tempfile.mkdtemp(prefix="orvo-vdir-")
        home = self.vdir_home[(user, kind)]
        config = os.path.join(home, "config")
        with open(config, "w") as f:
            f.write('[general]\nstatus_path = "%s/status"\n\n[pair cal]\na = "remote"\n'
                    'b = "local"\ncollections = ["%s"]\n\n[storage remote]\ntype = "%s"\n'
                    'url = "%s/%s/"\nusername = "%s"\npassword = "%s"\n\n'
                    '[storage local]\ntype = "filesystem"\npath = "%s/local/"\n'
                    'fileext = "%s"\n' % (home, collection, kind, self.dav, kind, user,
                                           USERS[user], home,
                                           ".ics" if kind == "caldav" else ".vcf"))
        done = subprocess.run(["vdirsyncer", "-c", config] + list(args), input=(answer + "\n") * 4,
                              capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout + done.stderr

    # ---- tests

    def test_ownership_refusals_change_nothing(self):
        alice = self.users[ALICE]
        alice.ok("POST", "/calendars", json={"Name": "alice-private"})
        alice.ok("POST", "/address_books", json={"Name": "alice-book"})
        cal = self.own(ALICE, "/calendars", "alice-private")
        book = self.own(ALICE, "/address_books", "alice-book")
        alice.ok("POST", "/calendars/access", params={"id": cal}, json={"Access": CAROL, "Perm": "read"})
        alice.ok("POST", "/shared_folders", json={"Name": "alice-folder"})
        cat = self.api.ok("POST", "/domains/%s/resources/categories" % DOMAIN,
                          json={"Name": "refusal rooms"})
        self.assertIsNone(cat)
        cat = next(c["Id"] for c in self.api.ok("GET", "/domains/%s/resources/categories" % DOMAIN,
                                                    params={"search": "refusal rooms"}))
        self.api.ok("POST", "/domains/%s/resources/resources" % DOMAIN,
                    json={"Name": "refusal room", "CategoryId": cat})
        res = next(r["Id"] for r in self.api.ok("GET", "/domains/%s/resources/resources" % DOMAIN,
                                                    params={"search": "refusal room"}))
        res_cal = int(self.sql("select cal_id from cals_calendars_access where access_to = "
                               "'resource_%d' and is_owner" % res))
        tables = ["cals_calendars", "cals_calendars_access", "books_books", "books_books_access",
                  "shared_folder_access"]
        before = self.dump(tables)
        token = self.users[BOB].token
        cal_q, book_q, res_q = "?id=%d" % cal, "?id=%d" % book, "?id=%d" % res_cal
        grant = {"Access": BOB, "Perm": "all"}
        folder_q = "?name=alice-folder&type=email"
        cases = [
            ("PATCH", "/calendars", {"Id": cal, "Name": "taken"}, "calendar not found"),
            ("DELETE", "/calendars", {"Id": cal}, "calendar not found"),
            ("GET", "/calendars/access" + cal_q, None, "calendar not found"),
            ("POST", "/calendars/access" + cal_q, grant, "calendar not found"),
            ("PATCH", "/calendars/access" + cal_q, {"Access": CAROL, "Perm": "all"},
             "calendar not found"),
            ("DELETE", "/calendars/access" + cal_q, {"Access": CAROL}, "calendar not found"),
            ("DELETE", "/calendars/access" + cal_q, {}, "calendar not found"),
            ("PATCH", "/calendars", {"Id": res_cal, "Name": "taken"}, "calendar not found"),
            ("DELETE", "/calendars", {"Id": res_cal}, "calendar not found"),
            ("POST", "/calendars/access" + res_q, grant, "calendar not found"),
            ("DELETE", "/calendars/access" + res_q, {}, "calendar not found"),
            ("PATCH", "/address_books", {"Id": book, "Name": "taken"}, "address book not found"),
            ("DELETE", "/address_books", {"Id": book}, "address book not found"),
            ("GET", "/address_books/access" + book_q, None, "address book not found"),
            ("POST", "/address_books/access" + book_q, grant, "address book not found"),
            ("PATCH", "/address_books/access" + book_q, grant, "address book not found"),
            ("DELETE", "/address_books/access" + book_q, {}, "address book not found"),
            ("GET", "/shared_folders/access" + folder_q, None,
             "no access to folder: (alice-folder) for user: (%s) in domain: (%s)" % (BOB, DOMAIN)),
            # A grant change on another owner's folder does nothing and says
            # so by succeeding, as a delete of it does.
            ("POST", "/shared_folders/access" + folder_q, {"Access": BOB}, ""),
            ("DELETE", "/shared_folders/access" + folder_q, {"Access": BOB}, ""),
            ("DELETE", "/shared_folders", {"Name": "alice-folder"}, ""),
            ("POST", "/shared_folders?base_dir=alice-folder", {"Name": "inside"},
             'Folder "alice-folder" belongs to another user'),
        ]
        for method, path, body, want in cases:
            status, env = curl(self.app.base, token, method, "/backend/user" + path, body)
            with self.subTest(method=method, path=path):
                if want:
                    self.assertEqual((status, env["error"], env["result"]), (422, want, []))
                else:
                    self.assertEqual((status, env["error"]), (200, ""))
        self.assertEqual(self.dump(tables), before)

    def test_calendar_sharing_through_caldav_and_notices(self):
        alice, bob = self.users[ALICE], self.users[BOB]
        defaults = alice.ok("GET", "/calendars/default")["result"]
        self.assertEqual((defaults["ShowFromNWeeks"], defaults["ShowToNWeeks"],
                          defaults["AllowFreebusy"], defaults["Color"]), (2, 52, True, "#007bff"))
        alice.ok("POST", "/calendars", json=dict(defaults, Name="Project"))
        cal = self.own(ALICE, "/calendars", "Project")
        path = "/caldav/%s/calendars/%d/" % (BOB, cal)
        self.assertNotIn(path, self.calendar_paths(BOB))

        # Only "all" and "read" are grants; anything else stores nothing.
        self.assertEqual(alice.refusal("POST", "/calendars/access", params={"id": cal},
                                       json={"Access": BOB, "Perm": "write"}),
                         'Perm must be "all" or "read", not "write"')
        self.assertEqual(self.sql("select count(*) from cals_calendars_access where cal_id = %d"
                                  % cal), "1")

        alice.ok("POST", "/calendars/access", params={"id": cal},
                 json={"Access": BOB.upper(), "Perm": "read"})
        self.assertEqual(alice.ok("GET", "/calendars/access", params={"id": cal})["result"],
                         [{"CalId": cal, "Domain": DOMAIN, "AccessTo": BOB, "IsOwner": False,
                           "Permissions": "read", "IsGroup": False}])
        self.assertEqual(self.calendar_paths(BOB).get(path), "Project")
        props = self.propfind(BOB, path, ["owner", "current-user-privilege-set"])
        self.assertEqual(props.find(".//%sowner/%shref" % (D, D)).text, "/caldav/%s/" % ALICE)
        privileges = {p.tag for p in props.find(".//%scurrent-user-privilege-set" % D)
                      .iter() if p.tag != D + "privilege"} - {D + "current-user-privilege-set"}
        self.assertNotIn(D + "write", privileges)
        self.assertIn(D + "read", privileges)
        self.assertEqual(self.put_event(BOB, cal, "bob-read-only"), 403)
        status, out = self.vdirsyncer(BOB, str(cal), "discover")
        self.assertEqual(status, 0, out)
        status, out = self.vdirsyncer(BOB, str(cal), "sync")
        self.assertEqual(status, 0, out)

        # The owner's own row is no grant to change.
        self.assertEqual(alice.refusal("PATCH", "/calendars/access", params={"id": cal},
                                       json={"Access": ALICE, "Perm": "read"}),
                         "The owner's own access cannot be changed")

        alice.ok("POST", "/calendars/access", params={"id": cal, "type": "group"},
                 json={"Access": "team", "Perm": "all"})
        self.assertEqual(self.put_event(BOB, cal, "bob-writes"), 201)
        self.assertEqual(self.sql("select count(*) from cals_objects where cal_id = %d and uid = "
                                  "'bob-writes'" % cal), "1")

        shared = {c["Id"]: c for c in bob.ok("GET", "/calendars/with_access")["result"]}
        self.assertEqual((shared[cal]["Owner"], shared[cal]["Permissions"]), (ALICE, "all"))

        alice.ok("DELETE", "/calendars/access", params={"id": cal}, json={"Access": BOB})
        alice.ok("DELETE", "/calendars/access", params={"id": cal, "type": "group"}, json={})
        self.assertNotIn(path, self.calendar_paths(BOB))
        self.assertNotIn(cal, [c["Id"] for c in bob.ok("GET", "/calendars/with_access")["result"]])
        # The collection is gone for Bob: vdirsyncer finds it missing and
        # offers to make it.
        status, out = self.vdirsyncer(BOB, str(cal), "discover", answer="n")
        self.assertIn("Should vdirsyncer attempt to create it?", out)
        self.assertIn('"%d"' % cal, out)

        self.assertEqual(len(self.notices(BOB, GRANT, 'календарь "Project" (только чтение)')), 1)
        group = '(члену группы "team") доступ к общему ресурсу: календарь "Project" (полный)'
        self.assertEqual(len(self.notices(BOB, GRANT, group)), 1)
        self.assertEqual(len(self.notices(CAROL, GRANT, group)), 1)
        self.assertEqual(len(self.notices(BOB, REVOKE, "Project", 2)), 2)
        self.assertGreaterEqual(len(self.notices(ALICE, CONFIRM, "Project", 2)), 2)
        # The group grant reached each member once, and nobody outside it.
        self.assertEqual(len([1 for s, b in self.inbox(CAROL)
                              if s == GRANT and "Project" in b]), 1)
        self.assertEqual([1 for s, b in self.inbox(DAVE) if "Project" in b], [])

    def test_book_sharing_moves_the_ctag(self):
        alice, bob = self.users[ALICE], self.users[BOB]
        alice.ok("POST", "/address_books", json={"Name": "Contacts"})
        book = self.own(ALICE, "/address_books", "Contacts")

        def ctag():
            return self.sql("select updated_at from books_books where id = %d" % book)
        first = ctag()
        alice.ok("POST", "/address_books/access", params={"id": book},
                 json={"Access": BOB, "Perm": "read"})
        second = ctag()
        self.assertNotEqual(first, second)
        shared = {b["Id"]: b for b in bob.ok("GET", "/address_books/with_access")["result"]}
        self.assertEqual((shared[book]["Owner"], shared[book]["Permissions"]), (ALICE, "read"))
        alice.ok("PATCH", "/address_books/access", params={"id": book},
                 json={"Access": BOB, "Perm": "all"})
        self.assertNotEqual(ctag(), second)
        self.assertEqual(alice.refusal("PATCH", "/address_books/access", params={"id": book},
                                       json={"Access": DAVE, "Perm": "all"}), "access not found")
        # A rename keeps the tag.
        third = ctag()
        alice.ok("PATCH", "/address_books", json={"Id": book, "Name": "Contacts"})
        self.assertEqual(ctag(), third)
        alice.ok("DELETE", "/address_books/access", params={"id": book})
        self.assertNotEqual(ctag(), third)
        self.assertNotIn(book, [b["Id"] for b in
                                (bob.ok("GET", "/address_books/with_access")["result"] or [])])
        self.assertEqual(len(self.notices(BOB, REVOKE, "адресная книга \"Contacts\"")), 1)

    def books_seen_by(self, user):
        """The address books of user's CardDAV home set: path -> (name,
        privileges)."""
        body = ('<?xml version="1.0"?><propfind xmlns="DAV:"><prop><displayname/>'
                "<current-user-privilege-set/></prop></propfind>")
        r = requests.request("PROPFIND", self.dav + "/carddav/%s/contacts/" % user, data=body,
                             auth=(user, USERS[user]), timeout=60,
                             headers={"Depth": "1", "Content-Type": "application/xml"})
        self.assertEqual(r.status_code, 207, r.text)
        out = {}
        for resp in ET.fromstring(r.content).findall(D + "response")[1:]:
            privileges = [p[0].tag.split("}")[1] for p in
                          resp.find(".//%scurrent-user-privilege-set" % D)]
            out[resp.find(D + "href").text] = (resp.find(".//%sdisplayname" % D).text,
                                               privileges)
        return out

    def put_card(self, user, path, uid):
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s\r\nEND:VCARD\r\n" % (uid, uid)
        return requests.put(self.dav + path + uid + ".vcf", data=card.encode(),
                            auth=(user, USERS[user]), headers={"Content-Type": "text/vcard"},
                            timeout=60).status_code

    def test_book_sharing_through_carddav_and_notices(self):
        alice = self.users[ALICE]
        alice.ok("POST", "/address_books", json={"Name": "Partners"})
        book = self.own(ALICE, "/address_books", "Partners")
        self.assertEqual(self.put_card(ALICE, "/carddav/%s/contacts/%d/" % (ALICE, book),
                                       "from-alice"), 201)
        path = "/carddav/%s/contacts/%d/" % (BOB, book)
        self.assertNotIn(path, self.books_seen_by(BOB))
        self.assertEqual(alice.refusal("POST", "/address_books/access", params={"id": book},
                                       json={"Access": BOB, "Perm": "write"}),
                         'Perm must be "all" or "read", not "write"')

        # A read grant: the book is listed under Bob's own home set, readable
        # and not writable.
        alice.ok("POST", "/address_books/access", params={"id": book},
                 json={"Access": BOB, "Perm": "read"})
        self.assertEqual(self.books_seen_by(BOB).get(path),
                         ("Partners", ["read", "read-acl", "read-current-user-privilege-set"]))
        r = requests.get(self.dav + path + "from-alice.vcf", auth=(BOB, USERS[BOB]), timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertIn("FN:from-alice\r\n", r.text)
        self.assertEqual(self.put_card(BOB, path, "bob-read-only"), 403)
        status, out = self.vdirsyncer(BOB, str(book), "discover", kind="carddav")
        self.assertEqual(status, 0, out)
        status, out = self.vdirsyncer(BOB, str(book), "sync", kind="carddav")
        self.assertEqual(status, 0, out)
        local = os.path.join(self.vdir_home[(BOB, "carddav")], "local", str(book))
        self.assertEqual(os.listdir(local), ["from-alice.vcf"])
        # A card made on Bob's side cannot go up.
        with open(os.path.join(local, "from-bob.vcf"), "w") as f:
            f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:from-bob\r\nFN:from-bob\r\n"
                    "END:VCARD\r\n")
        status, out = self.vdirsyncer(BOB, str(book), "sync", kind="carddav")
        self.assertNotEqual(status, 0, out)
        self.assertIn("403", out)
        self.assertEqual(self.sql("select count(*) from books_objects where book_id = %d" % book),
                         "1")

        # "all" to a group Bob is in wins over his personal "read".
        alice.ok("POST", "/address_books/access", params={"id": book, "type": "group"},
                 json={"Access": "team", "Perm": "all"})
        self.assertEqual(self.books_seen_by(BOB)[path][1],
                         ["read", "read-acl", "read-current-user-privilege-set", "write",
                          "write-content", "write-properties", "bind", "unbind"])
        self.assertEqual(self.put_card(BOB, path, "bob-writes"), 201)
        status, out = self.vdirsyncer(BOB, str(book), "sync", kind="carddav")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.sql("select string_agg(uid, ',' order by uid) from books_objects "
                                  "where book_id = %d" % book), "bob-writes,from-alice,from-bob")

        # Revoked both ways: the book is gone from Bob's home set, and
        # vdirsyncer finds it missing.
        alice.ok("DELETE", "/address_books/access", params={"id": book}, json={"Access": BOB})
        alice.ok("DELETE", "/address_books/access", params={"id": book, "type": "group"},
                 json={})
        self.assertNotIn(path, self.books_seen_by(BOB))
        r = requests.get(self.dav + path + "from-alice.vcf", auth=(BOB, USERS[BOB]), timeout=60)
        self.assertEqual(r.status_code, 403)
        status, out = self.vdirsyncer(BOB, str(book), "discover", answer="n", kind="carddav")
        self.assertIn("Should vdirsyncer attempt to create it?", out)
        self.assertIn('"%d"' % book, out)

        self.assertEqual(len(self.notices(BOB, GRANT,
                                          'адресная книга "Partners" (только чтение)')), 1)
        group = '(члену группы "team") доступ к общему ресурсу: адресная книга "Partners" (полный)'
        self.assertEqual(len(self.notices(BOB, GRANT, group)), 1)
        self.assertEqual(len(self.notices(CAROL, GRANT, group)), 1)
        self.assertEqual(len(self.notices(BOB, REVOKE, '"Partners"', 2)), 2)
        self.assertEqual([1 for s, b in self.inbox(DAVE) if "Partners" in b], [])

    def test_resources_with_their_calendars(self):
        base = "/domains/%s/resources" % DOMAIN
        self.api.ok("POST", base + "/offices", json={"Name": "North", "Timezone": "+03",
                                                     "WorkDays": ["1", "2"],
                                                     "WorkTime": ["09:00", "18:00"]})
        self.api.ok("POST", base + "/categories", json={"Name": "Rooms"})
        self.assertEqual(self.api.refusal("POST", base + "/offices", json={"Name": "North"}),
                         "Office already exists")
        self.assertEqual(self.api.refusal("POST", base + "/categories", json={"Name": "Rooms"}),
                         "Category already exists")
        office = self.api.ok("GET", base + "/offices", params={"search": "North"})[0]["Id"]
        cat = self.api.ok("GET", base + "/categories", params={"search": "Rooms"})[0]["Id"]
        room = {"Name": "Blue room", "CategoryId": cat, "OfficeId": office}
        self.api.ok("POST", base + "/resources", json=room)
        self.assertEqual(self.api.refusal("POST", base + "/resources", json=room),
                         "Resource already exists")
        res = self.api.ok("GET", base + "/resources", params={"office": office})[0]["Id"]
        owner = "resource_%d" % res
        self.assertEqual(self.sql("select c.name || ' ' || c.allow_freebusy || ' ' || a.permissions "
                                  "from cals_calendars c join cals_calendars_access a on a.cal_id "
                                  "= c.id and a.is_owner where a.access_to = '%s'" % owner),
                         owner + " true all")

        self.api.ok("POST", base + "/resources/access", params={"id": res},
                    json={"Access": "team", "Perm": "read"})
        grants = self.api.ok("GET", base + "/resources/access", params={"id": res})
        self.assertEqual([(g["AccessTo"], g["Permissions"], g["IsGroup"]) for g in grants],
                         [("team", "read", True)])
        self.assertIn("Календарь ресурса `Blue room`", self.calendar_paths(CAROL).values())
        self.assertNotIn("Календарь ресурса `Blue room`", self.calendar_paths(DAVE).values())
        self.assertEqual(self.api.refusal("GET", base + "/resources/access", params={"id": 99999}),
                         "Resource not found")
        self.assertIn("invalid syntax",
                      self.api.refusal("GET", base + "/resources/access", params={"id": "x"}))
        self.assertEqual(len(self.notices(CAROL, GRANT, "Календарь ресурса `Blue room`")), 1)

        check = lambda s: self.api.ok("POST", base + "/resources/check_script", json=s)  # noqa
        self.assertEqual(check('x = 1\nprint(x)'), {"error": ""})
        self.assertEqual(check(""), {"error": ""})
        bad = check("x = (1 +\n")["error"]
        self.assertEqual(len(bad.split("\n")), 3, bad)
        self.assertTrue(bad.split("\n")[1].endswith("^"), bad)

        # A resource whose calendar cannot be made is not kept: its name
        # stays free for the next try.
        self.sql("create function no_cals() returns trigger language plpgsql as $$ begin "
                 "raise exception 'no calendars today'; end $$; create trigger no_cals before "
                 "insert on cals_calendars for each row execute function no_cals()")
        try:
            self.assertEqual(self.api.refusal("POST", base + "/resources",
                                              json={"Name": "Red room", "CategoryId": cat}),
                             "ERROR: no calendars today (SQLSTATE P0001)")
        finally:
            self.sql("drop trigger no_cals on cals_calendars; drop function no_cals()")
        self.assertEqual(self.sql("select count(*) from resources_resources where name = "
                                  "'Red room'"), "0")
        self.api.ok("POST", base + "/resources", json={"Name": "Red room", "CategoryId": cat})

        self.api.ok("DELETE", base + "/resources/%d" % res)
        self.assertEqual(self.sql("select count(*) from cals_calendars_access where access_to = "
                                  "'%s'" % owner), "0")
        # Deleting an office or a category takes its resources' calendars.
        self.api.ok("POST", base + "/resources", json=room)
        again = self.api.ok("GET", base + "/resources", params={"office": office})[0]["Id"]
        self.assertEqual(self.sql("select count(*) from cals_calendars_access where access_to = "
                                  "'resource_%d'" % again), "1")
        self.api.ok("DELETE", base + "/offices/%d" % office)
        self.assertEqual(self.sql("select count(*) from resources_resources where id = %d" % again),
                         "0")
        self.assertEqual(self.sql("select count(*) from cals_calendars_access where access_to = "
                                  "'resource_%d'" % again), "0")

    def test_mailbox_delegation_over_imap_and_caldav(self):
        alice = self.users[ALICE]
        delegate = "%s*%s" % (ALICE, BOB)
        self.assertEqual(alice.refusal("POST", "/mailbox_shared_access",
                                       json={"AccessTo": BOB, "Type": ""}), "empty request")
        alice.ok("POST", "/mailbox_shared_access", json={"AccessTo": BOB.upper(), "Type": "email"})
        alice.ok("POST", "/mailbox_shared_access", json={"AccessTo": "team", "Type": "group"})
        self.assertEqual(alice.ok("GET", "/mailbox_shared_access",
                                  params={"type": "email"})["result"], [BOB])
        page = alice.ok("GET", "/mailbox_shared_access",
                        params={"type": "group", "search": "TEA", "page": 1, "size": 1})
        self.assertEqual((page["result"], page["total"]), (["team"], 1))
        past = alice.ok("GET", "/mailbox_shared_access", params={"type": "group", "page": 3,
                                                                 "size": 1})
        self.assertEqual((past["result"], past["total"]), (None, 1))

        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(delegate, USERS[BOB])
        typ, data = c.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK")
        c.logout()
        r = requests.request("PROPFIND", self.dav + "/caldav/%s/" % ALICE, auth=(delegate, USERS[BOB]),
                             headers={"Depth": "0", "Content-Type": "application/xml"},
                             data=PRINCIPAL, timeout=60)
        self.assertEqual(r.status_code, 207)

        alice.ok("DELETE", "/mailbox_shared_access", json={"AccessTo": BOB, "Type": "email"})
        alice.ok("DELETE", "/mailbox_shared_access", params={"search": "te"},
                 json={"AccessTo": "", "Type": "group"})
        self.assertIsNone(alice.ok("GET", "/mailbox_shared_access",
                                   params={"type": "group"})["result"])
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        with self.assertRaises(imaplib.IMAP4.error):
            c.login(delegate, USERS[BOB])
        c.shutdown()
        r = requests.request("PROPFIND", self.dav + "/caldav/%s/" % ALICE, auth=(delegate, USERS[BOB]),
                             headers={"Depth": "0", "Content-Type": "application/xml"},
                             data=PRINCIPAL, timeout=60)
        self.assertEqual(r.status_code, 401)
        # Bob is told of his own grant and of the group's.
        self.assertEqual(len(self.notices(BOB, GRANT, "почтовый ящик \"%s\"" % ALICE, 2)), 2)
        self.assertEqual(len(self.notices(CAROL, GRANT, "почтовый ящик \"%s\"" % ALICE)), 1)
        # The removal by search names nobody: only Bob's own is announced.
        self.assertEqual(len(self.notices(BOB, REVOKE, "почтовый ящик")), 1)

    def test_shared_folders_in_imap(self):
        carol, dave = self.users[CAROL], self.users[DAVE]
        name = "Общая"
        carol.ok("POST", "/shared_folders", json={"Name": name})
        encoded = carol.ok("GET", "/shared_folders")["result"][0]["Name"]
        self.assertEqual(self.sql("select count(*) from shared_folder_access where name = '%s'"
                                  % encoded), "1")
        self.assertEqual(carol.refusal("POST", "/shared_folders", json={"Name": name}),
                         'Folder "%s" already exists' % name)
        self.assertEqual(dave.refusal("POST", "/shared_folders", json={"Name": name}),
                         'Folder "%s" already created by another user' % name)
        carol.ok("POST", "/shared_folders", params={"base_dir": encoded}, json={"Name": "x.y/z"})
        sub = carol.ok("GET", "/shared_folders", params={"base_dir": encoded})["result"]
        self.assertEqual([(f["Name"], f["CName"]) for f in sub], [("x_y_z", name + ".x_y_z")])

        carol.ok("POST", "/shared_folders/access", params={"name": encoded, "type": "email"},
                 json={"Access": DAVE})
        self.assertEqual(carol.ok("GET", "/shared_folders/access",
                                  params={"name": encoded, "type": "email"})["result"], [DAVE])

        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(DAVE, USERS[DAVE])
        typ, listing = c.list()
        shared = [line.decode() for line in listing if encoded in line.decode()]
        self.assertTrue(shared, listing)
        mailbox = re.search(r'"([^"]*%s)"\s*$|(\S*%s)\s*$' % (re.escape(encoded), re.escape(encoded)),
                            shared[0])
        mailbox = mailbox.group(1) or mailbox.group(2)
        typ, _ = c.append('"%s"' % mailbox, None, None,
                          b"Subject: in the shared folder\r\n\r\nhello\r\n")
        self.assertEqual(typ, "OK")
        c.select('"%s"' % mailbox)
        typ, data = c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertIn(b"in the shared folder", data[0][1])
        c.logout()

        # The administrator's grant tells the owner too.
        self.api.ok("POST", "/domains/%s/shared_folders/access" % DOMAIN,
                    params={"name": encoded, "type": "group"}, json={"Access": "team"})
        self.assertEqual(len(self.notices(CAROL, "Группе выдан доступ к вашей общей папке",
                                          "\"team\"")), 1)

        # Listings: the administrator sees every folder, by name in modified
        # UTF-7 or by creator; archived and deleted creators are named.
        listed = self.api.ok("GET", "/domains/%s/shared_folders" % DOMAIN, params={"search": "Общ"})
        self.assertEqual([(f["Name"], f["Creator"]) for f in listed], [(encoded, CAROL)])
        by_creator = self.api.ok("GET", "/domains/%s/shared_folders" % DOMAIN,
                                 params={"search": "carol@"})
        self.assertEqual([f["Name"] for f in by_creator], [encoded])
        archive = "/domains/%s/mailstorage/mailboxes/set_archive" % DOMAIN
        self.api.ok("POST", archive, params={"email": CAROL, "archive": "true"})
        try:
            listed = self.api.ok("GET", "/domains/%s/shared_folders" % DOMAIN,
                                 params={"search": "Общ"})
            self.assertEqual(listed[0]["CreatorStatus"], "archived")
        finally:
            self.api.ok("POST", archive, params={"email": CAROL, "archive": "false"})
        self.sql("update shared_folder_access set creator = 'gone@%s' where name = '%s' and "
                 "email_access = '' and group_access = ''" % (DOMAIN, encoded))
        try:
            listed = self.api.ok("GET", "/domains/%s/shared_folders" % DOMAIN,
                                 params={"search": "Общ"})
            self.assertEqual(listed[0]["CreatorStatus"], "deleted")
        finally:
            self.sql("update shared_folder_access set creator = '%s' where name = '%s' and "
                     "email_access = '' and group_access = ''" % (CAROL, encoded))

        carol.ok("DELETE", "/shared_folders/access", params={"name": encoded, "type": "email"},
                 json={"Access": DAVE})
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(DAVE, USERS[DAVE])
        typ, listing = c.list()
        self.assertFalse([line for line in listing if encoded in line.decode()], listing)
        c.logout()
        self.assertEqual(len(self.notices(DAVE, REVOKE, "папка")), 1)

    def test_administrator_collections(self):
        cals = "/domains/%s/shared_calendars" % DOMAIN
        books = "/domains/%s/shared_address_books" % DOMAIN
        self.api.ok("POST", cals, json={"Name": "Holidays", "Color": "#ff0000"})
        self.api.ok("POST", books, json={"Name": "Suppliers"})
        cal = next(c["Id"] for c in self.api.ok("GET", cals, params={"search": "Holidays"}))
        book = next(b["Id"] for b in self.api.ok("GET", books, params={"search": "Suppliers"}))
        self.assertEqual(self.sql("select access_to from cals_calendars_access where cal_id = %d"
                                  % cal), "admin")
        self.assertEqual(self.api.refusal("PATCH", cals, json={"Id": cal, "Name": ""}),
                         "Id or name can't be empty")
        self.api.ok("PATCH", cals, json={"Id": cal, "Name": "Holidays 2027", "Color": "#00ff00"})
        self.api.ok("POST", cals + "/access", params={"id": cal}, json={"Access": DAVE, "Perm": "read"})
        self.api.ok("POST", books + "/access", params={"id": book}, json={"Access": DAVE, "Perm": "read"})
        # The administrator does not own the users' collections.
        own = self.own(DAVE, "/address_books", "Персональная")
        self.assertEqual(self.api.refusal("PATCH", books, json={"Id": own, "Name": "x"}),
                         "address book not found")
        self.assertEqual(self.api.refusal("POST", cals + "/access", params={"id": own + 10000},
                                          json={"Access": BOB, "Perm": "read"}),
                         "calendar not found")
        self.assertIn("team", self.api.ok("GET", cals + "/groups"))

        dave = self.users[DAVE]
        shared = {c["Id"]: c for c in dave.ok("GET", "/calendars/with_access")["result"]}
        self.assertEqual((shared[cal]["Name"], shared[cal]["Owner"], shared[cal]["OwnerStatus"],
                          shared[cal]["Permissions"]), ("Holidays 2027", "admin", "", "read"))
        self.assertIn("/caldav/%s/calendars/%d/" % (DAVE, cal), self.calendar_paths(DAVE))
        shared = {b["Id"]: b for b in dave.ok("GET", "/address_books/with_access")["result"]}
        self.assertEqual((shared[book]["Owner"], shared[book]["OwnerStatus"]), ("admin", "deleted"))
        # The administrator gets no confirmation; Dave the grant.
        self.assertEqual(len(self.notices(DAVE, GRANT, 'Администратор предоставил вам доступ к '
                                          'общему ресурсу: календарь "Holidays 2027"')), 1)

        self.api.ok("DELETE", cals, json={"Id": cal})
        self.api.ok("DELETE", books, params={"search": "Suppliers"})
        self.assertEqual(self.sql("select count(*) from cals_calendars where id = %d" % cal), "0")
        self.assertEqual(self.sql("select count(*) from books_books where id = %d" % book), "0")

    def test_paging_counts_past_the_end(self):
        erin = self.users[DAVE]
        for i in range(3):
            erin.ok("POST", "/calendars", json={"Name": "paged %d" % i})
        every = erin.ok("GET", "/calendars", params={"search": "paged"})
        self.assertEqual((len(every["result"]), every["total"]), (3, 3))
        page = erin.ok("GET", "/calendars", params={"search": "paged", "page": 2, "size": 2})
        self.assertEqual((len(page["result"]), page["total"]), (1, 3))
        past = erin.ok("GET", "/calendars", params={"search": "paged", "page": 9, "size": 2})
        self.assertEqual((past["result"], past["total"]), (None, 3))
        erin.ok("DELETE", "/calendars", params={"search": "paged"}, json={"Id": None})
        self.assertIsNone(erin.ok("GET", "/calendars", params={"search": "paged"})["result"])


if __name__ == "__main__":
    unittest.main()
