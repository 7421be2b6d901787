"""The security list pages of the real app through its API, with Python
requests: the four SMTP lists (IP format, trimmed networks, moves between
white and black list, removal by entry and by search, a removal that names
nothing refused, pages in text order) and the banned addresses."""

import unittest
import warnings

from admin_app import AdminApp
from web_app import DOMAIN, psql

warnings.simplefilter("ignore", ResourceWarning)

READER = "reader@" + DOMAIN
PASSWORD = "Re4der-pass"


class Lists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower(), users={READER: PASSWORD})
        cls.app.__enter__()
        cls.api = cls.app.api()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def setUp(self):
        psql(self.app.db, "delete from lists; delete from banned")

    def entries(self, path, **query):
        status, env = self.api.call("GET", "/security/" + path, params=query)
        self.assertEqual(status, 200, env)
        return env["result"], env.get("total", 0)

    def test_ip_lists(self):
        for bad in ["256.1.1.1", "a b", "", "10.0.0.0/40"]:
            self.assertEqual(self.api.refusal("POST", "/security/black_list/ip", params={"ip": bad}),
                             "Wrong IP format", bad)
        self.assertEqual(self.entries("black_list/ip"), ([], 0))
        self.api.ok("POST", "/security/black_list/ip", params={"ip": " 10.0.0.0/8 "})
        self.api.ok("POST", "/security/black_list/ip", params={"ip": "192.0.2.7"})
        self.assertEqual(sorted(self.entries("black_list/ip")[0]), ["10.0.0.0/8", "192.0.2.7"])
        # On the white list it leaves the black one.
        self.api.ok("POST", "/security/white_list/ip", params={"ip": "192.0.2.7"})
        self.assertEqual(self.entries("black_list/ip"), (["10.0.0.0/8"], 1))
        self.assertEqual(self.entries("white_list/ip"), (["192.0.2.7"], 1))
        self.api.ok("POST", "/security/black_list/ip", params={"ip": "192.0.2.7"})
        self.assertEqual(self.entries("white_list/ip"), ([], 0))
        self.assertEqual(self.api.refusal("DELETE", "/security/black_list/ip"),
                         "name the entries to remove: an entry or a search")
        self.assertEqual(len(self.entries("black_list/ip")[0]), 2)
        self.api.ok("DELETE", "/security/black_list/ip", params={"ip": "192.0.2.7"})
        self.api.ok("DELETE", "/security/black_list/ip", params={"ip": "192.0.2.99"})
        self.assertEqual(self.entries("black_list/ip"), (["10.0.0.0/8"], 1))

    def test_sender_lists_and_pages(self):
        for n in range(15):
            self.api.ok("POST", "/security/white_list/email", params={"email": "User%02d@Example.COM" % n})
        self.api.ok("POST", "/security/white_list/email", params={"email": "other@else.test"})
        page, total = self.entries("white_list/email", search="EXAMPLE", page=2, size=10)
        self.assertEqual((page, total), (["user%02d@example.com" % n for n in range(10, 15)], 15))
        self.assertEqual(len(self.entries("white_list/email", search="example")[0]), 15)
        self.assertEqual(self.entries("white_list/email", page=-1, size=5)[1], 16)
        # Without an address nothing changes.
        self.api.ok("POST", "/security/black_list/email")
        self.assertEqual(self.entries("black_list/email"), ([], 0))
        self.api.ok("POST", "/security/black_list/email", params={"email": "USER03@example.com"})
        self.assertEqual(self.entries("black_list/email"), (["user03@example.com"], 1))
        self.assertNotIn("user03@example.com", self.entries("white_list/email")[0])
        # By search: only the matching entries of that list.
        self.api.ok("DELETE", "/security/white_list/email", params={"search": "user1"})
        self.assertEqual(sorted(self.entries("white_list/email")[0]),
                         ["other@else.test"] + ["user%02d@example.com" % n for n in range(10) if n != 3])
        self.assertEqual(self.entries("black_list/email")[1], 1)
        self.api.ok("DELETE", "/security/black_list/email", params={"email": "User03@EXAMPLE.com"})
        self.assertEqual(self.entries("black_list/email"), ([], 0))

    def test_banned_addresses(self):
        for ip in ["192.0.2.1", "192.0.2.2", "198.51.100.1"]:
            psql(self.app.db, "insert into banned (ip) values ('%s')" % ip)
        got, _ = self.entries("blocked_ips", search="192.0.2", page=1, size=10)
        self.assertEqual(sorted(got), ["192.0.2.1", "192.0.2.2"])
        self.assertEqual(self.entries("blocked_ips", page=1, size=0), ([], 3))
        self.api.ok("DELETE", "/security/blocked_ips", params={"ip": "192.0.2.1"})
        self.assertEqual(sorted(self.entries("blocked_ips", page=1, size=10)[0]),
                         ["192.0.2.2", "198.51.100.1"])
        self.api.ok("DELETE", "/security/blocked_ips", params={"search": "198.51"})
        self.assertEqual(self.entries("blocked_ips", page=1, size=10), (["192.0.2.2"], 1))


if __name__ == "__main__":
    unittest.main()
