"""The security list pages of the real app through its API, with Python
requests: the four SMTP lists (IP format, trimmed networks, moves between
white and black list, removal by entry and by search, a removal that names
nothing refused, pages in text order) and the banned addresses; a second
node on the same settings database, in a network namespace of its own,
acting on what the first node's pages changed."""

import json
import os
import subprocess
import unittest
import warnings

from admin_app import AdminApp
from web_app import DOMAIN, eventually, free_port, psql
import cluster_test  # noqa: E402  (its folder is on the path once web_app is imported)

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
        self.api.ok("DELETE", "/security/black_list/ip", params={"ip": "192.0.2.7"})
        self.api.ok("DELETE", "/security/black_list/ip", params={"ip": "192.0.2.99"})
        self.assertEqual(self.entries("black_list/ip"), (["10.0.0.0/8"], 1))
        # Neither an entry nor a search: that whole list, and no other.
        self.api.ok("POST", "/security/black_list/ip", params={"ip": "192.0.2.8"})
        self.api.ok("POST", "/security/white_list/ip", params={"ip": "192.0.2.9"})
        self.api.ok("DELETE", "/security/black_list/ip", params={"ip": "", "search": ""})
        self.assertEqual(self.entries("black_list/ip"), ([], 0))
        self.assertEqual(self.entries("white_list/ip"), (["192.0.2.9"], 1))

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
        # Neither an address nor a search empties the white list alone.
        self.api.ok("POST", "/security/black_list/email", params={"email": "kept@example.com"})
        self.api.ok("DELETE", "/security/white_list/email")
        self.assertEqual(self.entries("white_list/email"), ([], 0))
        self.assertEqual(self.entries("black_list/email"), (["kept@example.com"], 1))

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


CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ns_client.py")


class ListsApp(AdminApp):
    """Mail from the test's sender domain passes the sender checks that are
    not the lists: greylisting would refuse each new (address, sender) pair
    once, and the SPF record of a domain no DNS server knows cannot pass."""

    SENDER_DOMAIN = "outside.test"

    def configure(self):
        super().configure()
        doc = self.document()
        doc["SMTP"]["GreyList"]["SkipDomains"] = [self.SENDER_DOMAIN]
        doc["SMTP"]["SPF"]["BlockSpfFailedSenders"] = False
        self.write_document(doc)


class SharedByTwoNodes(unittest.TestCase):
    """The first node's pages change the lists and bans in the settings
    database; a second node on the same database, in a network namespace of
    its own (so that it listens on the same ports), refuses and serves
    clients of its namespace accordingly. Local delivery goes to an LMTP port
    where nothing listens, so that accepted mail stays in the queue to be
    looked at."""

    SENDER = "someone@" + ListsApp.SENDER_DOMAIN

    @classmethod
    def setUpClass(cls):
        if not cluster_test.USE_NETNS:
            raise unittest.SkipTest("needs network namespaces (root)")
        cls.app = ListsApp(cls.__name__.lower(), users={READER: PASSWORD})
        cls.app.security["MaxFailedAuthAttempts"] = 3
        cls.app.settings.update({"LMTP.Delivery": True, "LMTP.Host": "127.0.0.1",
                                 "LMTP.Port": free_port()})
        cls.app.__enter__()
        cls.api = cls.app.api()
        cls.second = cls.app.own_ini(cluster_test.Node(cls.app.name + "-second", cls.app.db))
        cls.second.start()

        def greets(port, greeting):
            return cls.client("greets", str(port)).get("greeting", "").startswith(greeting)
        if not eventually(lambda: greets(cls.app.smtp_port, "220 ") and
                          greets(cls.app.port, "* OK "), 60):
            out = cls.second.output()
            cls.second.stop()
            cls.app.__exit__(None, None, None)
            raise RuntimeError("the second node did not greet:\n" + out)

    @classmethod
    def tearDownClass(cls):
        cls.second.stop()
        cls.app.__exit__(None, None, None)

    @classmethod
    def client(cls, *args):
        out = subprocess.run(cls.second.command("python3", CLIENT, *args), capture_output=True,
                             text=True, timeout=300)
        if out.returncode != 0:
            raise AssertionError("client %r failed: %s" % (args, out.stderr))
        return json.loads(out.stdout)

    @classmethod
    def smtp(cls, source, subject):
        return cls.client("smtp", source, str(cls.app.smtp_port), cls.SENDER, READER, subject)

    def queued(self, subject):
        return psql(self.app.queue_db, "select count(*) from smtp_queue q join queue_payload p "
                                       "on p.id = q.payload_id where position(%s in "
                                       "convert_from(q.header || p.data, 'UTF8')) > 0"
                    % ("'Subject: " + subject + "'"))

    def test_black_list_entry_refused_at_data_by_the_other_node(self):
        got = self.smtp("127.0.0.2", "before")
        self.assertEqual(got["data"][0], 250, (got, self.second.output()))
        self.api.ok("POST", "/security/black_list/ip", params={"ip": "127.0.0.2"})
        try:
            got = self.smtp("127.0.0.2", "listed")
            self.assertEqual(got["data"], [521, "Server does not accept mail"], got)
            self.assertEqual(self.queued("listed"), "0")
            self.assertEqual(self.smtp("127.0.0.3", "unlisted")["data"][0], 250)
            self.assertEqual(self.queued("unlisted"), "1")
        finally:
            self.api.ok("DELETE", "/security/black_list/ip", params={"ip": "127.0.0.2"})
        self.assertEqual(self.smtp("127.0.0.2", "again")["data"][0], 250)
        self.assertEqual(self.queued("again"), "1")

    def imap(self, source, password):
        return self.client("imap", source, str(self.app.port), READER, password)

    def test_lifted_ban_lets_the_address_in_again(self):
        # Three failed logins ban the address on every node and service.
        for _ in range(3):
            self.assertEqual(self.imap("127.0.0.4", "wrong").get("login"), False)
        self.assertEqual(self.imap("127.0.0.4", PASSWORD), {"closed": True})
        self.assertEqual(self.smtp("127.0.0.4", "banned"), {"closed": True})
        self.assertEqual(self.imap("127.0.0.5", PASSWORD), {"login": True})
        status, env = self.api.call("GET", "/security/blocked_ips", params={"search": "127.0.0.4", "page": 1, "size": 10})
        self.assertEqual(env["result"], ["127.0.0.4"], env)
        self.api.ok("DELETE", "/security/blocked_ips", params={"ip": "127.0.0.4"})
        self.assertEqual(self.imap("127.0.0.4", PASSWORD), {"login": True})
        self.assertEqual(self.smtp("127.0.0.4", "lifted")["data"][0], 250)


if __name__ == "__main__":
    unittest.main()
