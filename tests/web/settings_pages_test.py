"""The settings, access, DKIM and clean-up pages of the real app through
its API, with Python requests, imaplib and smtplib: the main, calendar and
webmail settings (a posted page keeps what it leaves out, a second node
loads what was saved, a changed port is used after a restart), CIDR pools
and policies judged by real IMAP and SMTP logins from another loopback
address, migration mode, DKIM keys (their zone lines taken by nsd, mail to a
migration peer signed with them as python3-dkim verifies), the permanent
deletion of mails, and a mailbox user's profile and recovery folder."""

import base64
import imaplib
import json
import os
import re
import smtplib
import socket
import socketserver
import subprocess
import tempfile
import threading
import unittest
import uuid
import warnings

import dkim
import requests

from admin_app import LOGIN, AdminApp, Api, wait_result
from web_app import DOMAIN, eventually, free_port, psql

warnings.simplefilter("ignore", ResourceWarning)

# Every key of the main settings page and the setting it shows.
MAIN_KEYS = [
    ("Main.ServerName", "Srv.ServerName", "mail.changed.test"),
    ("Main.WebInboxCn", "Web.InboxCn", "Inbox here"),
    ("Main.MsgSizeLimit", "Srv.MsgSizeLimit", 41),
    ("Main.Vardir", "Srv.VarDir", "/tmp/orvo-var-changed"),
    ("IMAP.IMAPListenIP", "IMAP.ListenIP", "127.0.0.9"),
    ("IMAP.IMAPListenPort", "IMAP.PlainListenPort", 10143),
    ("IMAP.IMAPSListenPort", "IMAP.SslListenPort", 10993),
    ("IMAP.IMAPMaxClients", "IMAP.MaxClients", 77),
    ("SMTP.SMTPListenIP", "SMTP.ListenIP", "127.0.0.8"),
    ("SMTP.SMTPListenPort", "SMTP.PlainListenPort", 10025),
    ("SMTP.SMTPSListenPort", "SMTP.SslListenPort", 10465),
    ("SMTP.SMTPMaxClients", "SMTP.MaxClients", 66),
    ("LMTP.LMTPDelivery", "LMTP.Delivery", True),
    ("LMTP.LMTPHost", "LMTP.Host", "lmtp.changed.test"),
    ("LMTP.LMTPPort", "LMTP.Port", 2424),
    ("Queue.QueueConcurrentJobs", "Queue.ConcurrentJobs", 9),
    ("Queue.QueueJobTtlMinutes", "Queue.JobTtlMinutes", 16),
    ("Antispam.MilterScan", "SpamAV.MilterScan", True),
    ("Antispam.MilterHostPort", "SpamAV.MilterHostPort", "127.0.0.1:8891"),
    ("Antispam.MilterNetTimeout", "SpamAV.MilterNetTimeout", 31),
    ("Antispam.SpamScoreMimeHeader", "SpamAV.SpamScoreMimeHeader", "X-Spam-Score"),
    ("Auth.MasterUserSep", "Auth.MasterUserSep", "#"),
    ("Auth.AllowCrossDomainSharedAccess", "Auth.AllowCrossDomainSharedAccess", True),
    ("Auth.AuthNeedTLS", "Auth.NeedTLS", True),
    ("Auth.AuthSecurity", "Auth.Security.Enable", False),
    ("Auth.FailedAuthLookupMinutes", "Auth.Security.FailedAuthLookupMinutes", 61),
    ("Auth.BanTimeMinutes", "Auth.Security.BanTimeMinutes", 62),
    ("Auth.MaxFailedAuthAttempts", "Auth.Security.MaxFailedAuthAttempts", 99999),
    ("Auth.FailedAuthWhitelist", "Auth.Security.FailedAuthWhitelist", ["10.1.0.0/16", "::1"]),
    ("SSL.TLSMinVer", "TransportEnc.TLSMinVer", "1.2"),
    ("SSL.SslCert", "TransportEnc.SslCert", "/tmp/orvo-no-cert.pem"),
    ("SSL.SslKey", "TransportEnc.SslKey", "/tmp/orvo-no-key.pem"),
    ("MailSending.RemoteTLSMinVer", "Queue.SendMessages.RemoteTLSMinVer", "1.3"),
    ("MailSending.UseOnlySecureCiphers", "Queue.SendMessages.UseOnlySecureCiphers", True),
    ("MailSending.SmtpAllowPlainForDomains", "Queue.SendMessages.AllowPlainTransferForDomains",
     ["plain.test"]),
    ("MailSending.SettQueueSendTimeoutSec", "Queue.SendMessages.TimeoutSec", 121),
    ("SMTPSessions.Access.SmtpAcl", "SMTP.Access.BlackWhiteLists", False),
    ("SMTPSessions.Access.FullallowedHosts", "SMTP.Access.FullAllowedHosts", ["10.2.0.1"]),
    ("SMTPSessions.Access.AllowEmptySenderForFullallowedHosts",
     "SMTP.Access.AllowEmptySenderForFullAllowedHosts", True),
    ("SMTPSessions.Greylist.CheckGreylist", "SMTP.GreyList.Enable", False),
    ("SMTPSessions.Greylist.GreylistSkipDomains", "SMTP.GreyList.SkipDomains", ["skip.test"]),
    ("SMTPSessions.Greylist.GreylistRecordLifetimeHours", "SMTP.GreyList.RecordLifetimeHours", 25),
    ("SMTPSessions.Greylist.WhitelistRecordLifetimeHours",
     "SMTP.GreyList.WhitelistRecordLifetimeHours", 721),
    ("SMTPSessions.Greylist.CleanExpiredGreyrecordsIntervalSec",
     "SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec", 301),
    ("SMTPSessions.DNSBL.CheckDnsbl", "SMTP.DNSBL.Enable", False),
    ("SMTPSessions.DNSBL.DnsblListedAtThreshold", "SMTP.DNSBL.ListedAtThreshold", 4),
    ("SMTPSessions.SPF.BlockSpfFailedSenders", "SMTP.SPF.BlockSpfFailedSenders", False),
    ("SMTPSessions.SPF.AllowSPFNoneOrNeutral", "SMTP.SPF.AllowSPFNoneOrNeutral", True),
    ("DAVServices.DAVPortHTTP", "HTTP.PlainPort", 18808),
    ("DAVServices.DAVPortHTTPS", "HTTP.SslPort", 18809),
    ("Reports.AllowNotifyExternalUsers", "Reports.AllowNotifyExternalUsers", True),
    ("Reports.RetryBeforeNotify", "Reports.RetryBeforeNotify", 3),
    ("Logging.LogConnOpenClose", "Log.ConnOpenClose", True),
    ("Migration.MigrationMode", "Srv.MigrationMode", True),
    ("Zarn.Enabled", "Zarn.Enabled", True),
]


def at(doc, dotted):
    for part in dotted.split("."):
        doc = doc[part]
    return doc


def put(doc, dotted, value):
    parts = dotted.split(".")
    for part in parts[:-1]:
        doc = doc.setdefault(part, {})
    doc[parts[-1]] = value


def keys_of(page, prefix=""):
    out = set()
    for k, v in page.items():
        if isinstance(v, dict):
            out |= keys_of(v, prefix + k + ".")
        else:
            out.add(prefix + k)
    return out


class SourceIMAP(imaplib.IMAP4):
    """An IMAP client whose connection leaves from a given local address."""

    def __init__(self, host, port, source):
        self.source = source
        super().__init__(host, port, timeout=60)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self.source, 0))


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp(cls.__name__.lower())
        cls.app.storage["RecoveryEnabled"] = True
        cls.app.__enter__()
        cls.api = cls.app.api()
        # The node's first store writes the document in its own form (the
        # defaults of records the test wrote in short); compare after it.
        before = psql(cls.app.db, "select updated_at::text from settings_v2")
        cls.api.ok("POST", "/settings/calendars", json={})
        if not eventually(lambda: psql(cls.app.db, "select updated_at::text from settings_v2")
                          != before, 60):
            raise RuntimeError("the settings were not stored")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def stamp(self):
        return psql(self.app.db, "select updated_at::text from settings_v2")

    def stored_text(self):
        return psql(self.app.db, "select data::text from settings_v2")

    def saved(self, path, body, before):
        """Posts the page and waits until the settings document was stored
        after it."""
        self.api.ok("POST", path, json=body)
        self.assertTrue(eventually(lambda: self.stamp() != before, 60), "no store after " + path)

    def user_token(self, address, password):
        r = requests.post(self.app.base + LOGIN, json={"username": address, "password": password,
                                                       "fingerprint": "fp-user"}, timeout=60)
        r.raise_for_status()
        return {"Authorization": "Bearer " + r.json()["result"]["accessToken"]}

    def user_call(self, auth, method, path, **kw):
        headers = dict(auth, **kw.pop("headers", {}))
        r = requests.request(method, self.app.base + "/backend/user" + path, headers=headers,
                             timeout=60, **kw)
        return r.status_code, r.json()

    def imap_from(self, source, address, password):
        """None when the login is accepted, else the server's refusal."""
        c = SourceIMAP("127.0.0.1", self.app.port, source)
        try:
            c.login(address, password)
        except imaplib.IMAP4.error as e:
            return str(e)
        finally:
            try:
                c.logout()
            except (imaplib.IMAP4.error, OSError):
                pass
        return None

    def smtp_auth_from(self, source, address, password):
        s = smtplib.SMTP("127.0.0.1", self.app.smtp_port, timeout=60, source_address=(source, 0))
        try:
            s.ehlo("client.test")
            token = base64.b64encode(b"\0" + address.encode() + b"\0" + password.encode())
            code, text = s.docmd("AUTH", "PLAIN " + token.decode())
            return "%d %s" % (code, text.decode())
        finally:
            s.close()


class MainSettings(Pages):
    def test_round_trip_partial_bodies_and_refusals(self):
        page = self.api.ok("GET", "/settings/main")
        self.assertEqual(keys_of(page), {k for k, _, _ in MAIN_KEYS})
        for name in ("LocalhostIP", "PathSep", "RetryStrategy", "adminPassword", "httpPort",
                     "ctlPort", "DBTimeoutSec"):
            self.assertNotIn(name, json.dumps(page))
        before, stamp = self.stored_text(), self.stamp()
        self.saved("/settings/main", page, stamp)
        self.assertEqual(self.stored_text(), before)

        # A body with one group changes that group's key only.
        stamp = self.stamp()
        self.saved("/settings/main", {"Main": {"MsgSizeLimit": 31}}, stamp)
        doc = self.app.document()
        expected = json.loads(before)
        expected["Srv"]["MsgSizeLimit"] = 31
        self.assertEqual(doc, expected)
        self.assertTrue(doc["SMTP"]["SPF"]["BlockSpfFailedSenders"])
        self.assertTrue(doc["SMTP"]["DNSBL"]["Enable"])
        self.assertNotEqual(doc["SMTP"]["PlainListenPort"], 0)

        shown = self.api.ok("GET", "/settings/main")
        for body, error in [
            ({"Main": {"ServerName": ""}}, "Main.ServerName must not be empty"),
            ({"Main": {"ServerName": "  "}}, "Main.ServerName must not be empty"),
            ({"IMAP": {"IMAPListenPort": 0}}, "IMAP.IMAPListenPort must be a port number from 1 to 65535"),
            ({"SMTP": {"SMTPSListenPort": 65536}},
             "SMTP.SMTPSListenPort must be a port number from 1 to 65535"),
            ({"DAVServices": {"DAVPortHTTP": -1}},
             "DAVServices.DAVPortHTTP must be a port number from 1 to 65535"),
            ({"Queue": {"QueueConcurrentJobs": -1}}, "Queue.QueueConcurrentJobs must not be negative"),
            ({"Antispam": {"MilterNetTimeout": -5}}, "Antispam.MilterNetTimeout must not be negative"),
            ({"SMTPSessions": {"Greylist": {"GreylistRecordLifetimeHours": -1}}},
             "SMTPSessions.Greylist.GreylistRecordLifetimeHours must not be negative"),
            ({"SSL": {"TLSMinVer": "1.1"}}, "SSL.TLSMinVer must be 1.0, 1.2 or 1.3"),
            ({"MailSending": {"RemoteTLSMinVer": "TLSv1.2"}},
             "MailSending.RemoteTLSMinVer must be 1.0, 1.2 or 1.3"),
            # The good values of a refused body are not stored either.
            ({"Main": {"MsgSizeLimit": 50}, "LMTP": {"LMTPPort": 0}},
             "LMTP.LMTPPort must be a port number from 1 to 65535"),
        ]:
            self.assertEqual(self.api.refusal("POST", "/settings/main", json=body), error, body)
        self.assertIn("cannot unmarshal", self.api.refusal(
            "POST", "/settings/main", json={"Main": {"MsgSizeLimit": "big"}}))
        self.assertTrue(self.api.refusal("POST", "/settings/main", data="{",
                                         headers={"Content-Type": "application/json"}))
        self.assertEqual(self.api.ok("GET", "/settings/main"), shown)
        self.assertEqual(self.app.document(), expected)

        # A stored empty TLS version shows as 1.3; the shown page stores it.
        doc = self.app.document()
        stamp = self.stamp()
        self.api.ok("POST", "/settings/main", json={"SSL": {"TLSMinVer": ""}})
        self.assertTrue(eventually(lambda: self.app.document()["TransportEnc"]["TLSMinVer"] == "", 60))
        page = self.api.ok("GET", "/settings/main")
        self.assertEqual(page["SSL"]["TLSMinVer"], "1.3")
        stamp = self.stamp()
        self.saved("/settings/main", page, stamp)
        self.assertEqual(self.app.document()["TransportEnc"]["TLSMinVer"], "1.3")

    def test_every_key_reaches_its_setting_and_a_second_node(self):
        original = self.api.ok("GET", "/settings/main")
        page = json.loads(json.dumps(original))
        ports = {"IMAP.IMAPListenPort", "IMAP.IMAPSListenPort", "SMTP.SMTPListenPort",
                 "SMTP.SMTPSListenPort"}
        keys = [(k, s, free_port() if k in ports else v) for k, s, v in MAIN_KEYS]
        for key, _, value in keys:
            put(page, key, value)
        stamp = self.stamp()
        self.saved("/settings/main", page, stamp)
        try:
            doc = self.app.document()
            for key, setting, value in keys:
                self.assertEqual(at(doc, setting), value, key)
            node, base = self.app.second_node("b")
            try:
                other = Api(base)
                self.assertEqual(other.ok("GET", "/settings/main"), page)
            finally:
                node.stop()
        finally:
            stamp = self.stamp()
            self.saved("/settings/main", original, stamp)
        self.assertEqual(self.api.ok("GET", "/settings/main"), original)


    def test_the_system_configuration_file_is_written_again(self):
        cfg = self.app.node.cfg_path
        with open(cfg, "rb") as f:
            content = f.read()
        os.utime(cfg, ns=(0, 0))
        self.api.ok("POST", "/settings/main", json={})
        self.assertGreater(os.stat(cfg).st_mtime_ns, 0)
        with open(cfg, "rb") as f:
            self.assertEqual(f.read(), content)
        # A file that cannot be written: the reply says so, the settings
        # are saved all the same.
        os.rename(cfg, cfg + ".kept")
        os.mkdir(cfg)
        try:
            self.assertEqual(self.api.refusal("POST", "/settings/main",
                                              json={"Main": {"MsgSizeLimit": 33}}),
                             cfg + " is a directory")
            self.assertEqual(self.api.ok("GET", "/settings/main")["Main"]["MsgSizeLimit"], 33)
        finally:
            os.rmdir(cfg)
            os.rename(cfg + ".kept", cfg)


class MainSettingsPorts(Pages):
    """A changed SMTP or IMAP port is taken up by the next pass."""

    def test_changed_ports_after_a_restart(self):
        imap_port, smtp_port = free_port(), free_port()
        self.api.ok("POST", "/settings/main", json={"IMAP": {"IMAPListenPort": imap_port},
                                                    "SMTP": {"SMTPListenPort": smtp_port}})
        self.assertTrue(eventually(lambda: self.app.document()["IMAP"]["PlainListenPort"]
                                   == imap_port, 60))
        # Not before the next pass.
        with smtplib.SMTP("127.0.0.1", self.app.smtp_port, timeout=60) as s:
            self.assertEqual(s.noop()[0], 250)
        self.api.ok("POST", "/restart")
        self.assertTrue(eventually(lambda: "[System] Service restarted" in self.app.output(), 90))

        def greets():
            try:
                with socket.create_connection(("127.0.0.1", smtp_port), timeout=5) as s:
                    return s.makefile("rb").readline().startswith(b"220 ")
            except OSError:
                return False
        self.assertTrue(eventually(greets, 90), self.app.output())
        with smtplib.SMTP("127.0.0.1", smtp_port, timeout=60) as s:
            self.assertEqual(s.ehlo("client.test")[0], 250)
        self.assertTrue(eventually(lambda: self.imap_login(imap_port), 90), self.app.output())

    def imap_login(self, port):
        try:
            c = imaplib.IMAP4("127.0.0.1", port, timeout=30)
        except OSError:
            return False
        address, password = next(iter(self.app.users.items()))
        c.login(address, password)
        c.logout()
        return True


class CalendarsAndWebmail(Pages):
    def test_round_trips_and_shown_defaults(self):
        cals = self.api.ok("GET", "/settings/calendars")
        self.assertEqual(cals, {"AllowFreebusy": True, "ShowFromNWeeks": 2, "ShowToNWeeks": 52,
                                "SenderLP": "calendars"})
        before, stamp = self.stored_text(), self.stamp()
        self.saved("/settings/calendars", cals, stamp)
        self.assertEqual(self.stored_text(), before)
        stamp = self.stamp()
        self.saved("/settings/calendars", {}, stamp)
        self.assertEqual(self.stored_text(), before)
        stamp = self.stamp()
        self.saved("/settings/calendars", {"ShowToNWeeks": 10, "SenderLP": ""}, stamp)
        self.assertEqual(self.app.document()["Cals"], {"ShowFromNWeeks": 2, "ShowToNWeeks": 10,
                                                       "AllowFreebusy": True, "SenderLP": ""})
        self.assertEqual(self.api.ok("GET", "/settings/calendars")["SenderLP"], "calendars")
        self.assertIn("cannot unmarshal", self.api.refusal(
            "POST", "/settings/calendars", json={"ShowToNWeeks": "ten"}))
        self.assertEqual(self.app.document()["Cals"]["ShowToNWeeks"], 10)

        doc = self.app.document()
        self.assertEqual([doc["Zarn"][k] for k in ("WebHttpPort", "WebHttpsPort", "DesktopHttpPort",
                                                   "DesktopHttpsPort")], [0, 0, 0, 0])
        zarn = self.api.ok("GET", "/settings/zarn")
        self.assertEqual(zarn, {"WebHttpPort": 8080, "WebHttpsPort": 8081, "DesktopHttpPort": 9090,
                                "DesktopHttpsPort": 9091,
                                "MaxSessionsPerUser": doc["Zarn"]["MaxSessionsPerUser"]})
        stamp = self.stamp()
        self.saved("/settings/zarn", {}, stamp)
        self.assertEqual(self.app.document()["Zarn"], doc["Zarn"])
        stamp = self.stamp()
        self.saved("/settings/zarn", zarn, stamp)
        stored = self.app.document()["Zarn"]
        self.assertEqual([stored[k] for k in ("WebHttpPort", "WebHttpsPort", "DesktopHttpPort",
                                              "DesktopHttpsPort")], [8080, 8081, 9090, 9091])
        self.assertEqual(stored["Enabled"], doc["Zarn"]["Enabled"])
        stamp = self.stamp()
        self.saved("/settings/zarn", {"MaxSessionsPerUser": 3, "Enabled": True}, stamp)
        stored = self.app.document()["Zarn"]
        self.assertEqual((stored["MaxSessionsPerUser"], stored["Enabled"], stored["WebHttpPort"]),
                         (3, doc["Zarn"]["Enabled"], 8080))


class CIDRAccess(Pages):
    def test_pools_policies_and_logins(self):
        base = "/domains/%s/cidr_access" % DOMAIN
        pools, policy = base + "/pools", base + "/policy"
        for body, error in [
            ({"Name": "", "IPs": ["127.0.0.1"]}, "Name can't be empty"),
            ({"Name": "bad", "IPs": ["10.0.0.0/8", "10.0.0.1", "10.0.0.300"]},
             "Bad CIDR format at line 3"),
            ({"Name": "bad", "IPs": ["10.0.0.1", "10.0.0.0/40"]}, "Bad CIDR format at line 2"),
        ]:
            self.assertEqual(self.api.refusal("POST", pools, json=body), error, body)
        self.api.ok("POST", pools, json={"Name": "loopback-one", "Domain": "elsewhere.test",
                                         "IPs": ["127.0.0.1/32", "::1"]})
        self.api.ok("POST", pools, json={"Name": "lab", "IPs": ["10.9.0.0/16"]})
        self.assertEqual(self.api.refusal("POST", pools, json={"Name": "lab", "IPs": []}),
                         "Pool already exists")
        status, env = self.api.call("GET", pools + "?search=LOOP&page=1&size=10")
        self.assertEqual((status, env["total"]), (200, 1), env)
        one = env["result"][0]
        self.assertEqual((one["Name"], one["Domain"], one["IPs"]),
                         ("loopback-one", DOMAIN, ["127.0.0.1/32", "::1"]))
        listed = {p["Name"]: p for p in self.api.ok("GET", pools)}
        self.assertEqual(set(listed), {"loopback-one", "lab"})

        # A group with its pool.
        sid = "users"
        alice, password = "alice@" + DOMAIN, "alice-pw"
        udb = "/domains/%s/userdb/%s" % (DOMAIN, sid)
        self.api.ok("POST", udb + "/users", json={"Email": alice, "Password": password,
                                                  "DisplayName": "Alice"})
        uid = {u["Email"]: u for u in self.api.ok("GET", udb + "/users")}[alice]["Uid"]
        for name in ("office", "remote"):
            self.api.ok("POST", udb + "/groups", json={"Name": name, "Email": name + "@" + DOMAIN})
        gid = {g["Name"]: g for g in self.api.ok("GET", udb + "/groups")}["office"]["Gid"]
        self.api.ok("POST", "%s/groups/%s/user" % (udb, gid), json={"Ids": [uid], "Action": "add"})
        self.assertEqual(self.api.refusal("POST", policy, json={"GroupName": "", "Pools": []}),
                         "Group can't be empty")
        self.assertEqual(self.api.refusal("POST", policy, json={"GroupName": "office", "Pools": []}),
                         "Must have at least one pool")
        self.assertIn("office", self.api.ok("GET", policy + "/avaliable_groups"))
        self.api.ok("POST", policy, json={"GroupName": "office",
                                          "Pools": [{"ID": listed["loopback-one"]["ID"]}]})
        groups = self.api.ok("GET", policy + "/avaliable_groups")
        self.assertNotIn("office", groups)
        self.assertIn("remote", groups)
        status, env = self.api.call("GET", policy)
        self.assertEqual(env["total"], 1, env)
        self.assertEqual([p["ID"] for p in env["result"][0]["Pools"]], [listed["loopback-one"]["ID"]])

        refused = "535 Incorrect authentication data. You was blocked by cidr."
        self.assertFalse(self.api.ok("GET", policy + "/enabled"))
        self.assertIsNone(self.imap_from("127.0.0.2", alice, password))
        self.api.ok("POST", policy + "/enabled", json={"Enabled": True})
        self.assertTrue(self.api.ok("GET", policy + "/enabled"))
        # Outside the group's pools: both refused; inside: both in.
        self.assertIsNotNone(self.imap_from("127.0.0.2", alice, password))
        self.assertEqual(self.smtp_auth_from("127.0.0.2", alice, password), refused)
        self.assertIsNone(self.imap_from("127.0.0.1", alice, password))
        self.assertEqual(self.smtp_auth_from("127.0.0.1", alice, password)[:4], "235 ")
        # A changed pool counts at once.
        self.api.ok("POST", pools, json={"ID": listed["loopback-one"]["ID"], "Name": "loopback-one",
                                         "IPs": ["127.0.0.0/30"]})
        self.assertIsNone(self.imap_from("127.0.0.2", alice, password))
        self.assertEqual(self.smtp_auth_from("127.0.0.2", alice, password)[:4], "235 ")
        self.assertIsNotNone(self.imap_from("127.0.0.5", alice, password))
        # The switch off lets everybody in.
        self.api.ok("POST", policy + "/enabled", json={"Enabled": False})
        self.assertIsNone(self.imap_from("127.0.0.5", alice, password))
        self.assertEqual(self.smtp_auth_from("127.0.0.5", alice, password)[:4], "235 ")

        # Deletions by name and by search.
        self.api.ok("DELETE", policy, json={"GroupName": "office"})
        self.assertEqual(self.api.ok("GET", policy), [])
        self.api.ok("DELETE", pools + "?search=lab")
        self.assertEqual([p["Name"] for p in self.api.ok("GET", pools)], ["loopback-one"])
        self.api.ok("DELETE", pools, json={"ID": listed["loopback-one"]["ID"]})
        self.assertEqual(self.api.ok("GET", pools), [])


class Migration(Pages):
    def test_values_stored_and_read_back(self):
        path = "/domains/%s/migration" % DOMAIN
        self.assertEqual(self.api.ok("GET", path), {"Enabled": False, "VirtualDomain": "",
                                                    "OtherServers": [], "LocalEmails": []})
        self.assertEqual(self.api.refusal("POST", path, json={
            "Enabled": True, "VirtualDomain": "old.test",
            "OtherServers": ["2001:db8::1", "::1"], "LocalEmails": []}), "Servers list is empty")
        self.api.ok("POST", path, json={
            "Enabled": True, "VirtualDomain": "old.test",
            "OtherServers": [" old-mx.test:2525 ", "[::1]:2525", "::1", "127.0.0.2"],
            "LocalEmails": ["Moved@%s" % DOMAIN, " moved@%s" % DOMAIN, "x@other.test",
                            "nonsense", "Also <also@%s>" % DOMAIN]})
        got = self.api.ok("GET", path)
        self.assertEqual((got["Enabled"], got["VirtualDomain"]), (True, "old.test"))
        self.assertEqual(got["OtherServers"], ["old-mx.test:2525", "[::1]:2525", "127.0.0.2"])
        self.assertEqual(sorted(got["LocalEmails"]), sorted(["moved@%s" % DOMAIN,
                                                             "also@%s" % DOMAIN]))
        self.api.ok("POST", path, json={"Enabled": False})
        self.assertEqual(self.api.ok("GET", path), {"Enabled": False, "VirtualDomain": "",
                                                    "OtherServers": [], "LocalEmails": []})


class PermDeletion(Pages):
    def test_find_only_then_delete(self):
        owners = ["p%d@%s" % (i, DOMAIN) for i in range(3)]
        for address in owners:
            self.app.add_user(address, "pw")
            c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
            c.login(address, "pw")
            for subject in ("purge-me now", "keep this", "purge-me too"):
                msg = ("From: a@example.com\r\nSubject: %s\r\n\r\nbody of %s\r\n"
                       % (subject, subject)).encode()
                self.assertEqual(c.append("INBOX", None, None, msg)[0], "OK")
            c.logout()
        path = "/domains/%s/mails_perm_deletion" % DOMAIN
        condition = {"Op": "and", "Conditions": [["header", "subject", "=", "purge-me"]]}

        def finished():
            return wait_result(lambda: self.api.ok("GET", path),
                               lambda r: r and (r["Percent"] == 100 or r["Error"]))

        self.api.ok("POST", path, json={"Condition": condition, "OnlyFind": True})
        done = finished()
        self.assertEqual((done["Percent"], done["Error"], done["Count"]), (100, "", 6), done)
        # Read once after it ended, the record is cleared.
        after = self.api.ok("GET", path)
        self.assertFalse(after["Active"])
        self.assertEqual(after["Percent"], 0, after)
        for address in owners:
            self.assertEqual(len(self.subjects(address)), 3)

        self.api.ok("POST", path, json={"Condition": condition, "OnlyFind": False})
        done = finished()
        self.assertEqual((done["Percent"], done["Error"]), (100, ""), done)
        for address in owners:
            self.assertEqual(self.subjects(address), ["keep this"], address)

        self.assertTrue(self.api.refusal("GET", "/domains/none.test/mails_perm_deletion"))

    def subjects(self, address):
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
        c.login(address, "pw")
        c.select("INBOX", readonly=True)
        out = []
        for item in c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1]:
            if isinstance(item, tuple):
                out.append(item[1].decode().split(":", 1)[1].strip())
        c.logout()
        return out


class Profile(Pages):
    def test_profile_and_recovery_folder(self):
        address, password = "prof@" + DOMAIN, "prof-pw"
        self.app.add_user(address, password)
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
        c.login(address, password)
        body = b"From: a@example.com\r\nSubject: s\r\n\r\n" + b"x" * 1048576 + b"\r\n"
        for _ in range(3):
            self.assertEqual(c.append("INBOX", None, None, body)[0], "OK")
        folders = self.folder_names(c)

        headers = self.user_token(address, password)
        status, env = self.user_call(headers, "GET", "/profile")
        self.assertEqual(status, 200, env)
        p = env["result"]
        doc = self.app.document()
        server = doc["Srv"]["ServerName"]
        self.assertEqual(p["SmtpBlock"], {"Server": server, "Port": doc["SMTP"]["PlainListenPort"],
                                          "SSL": "", "Login": address})
        self.assertEqual(p["ImapBlock"], {"Server": server, "Port": doc["IMAP"]["PlainListenPort"],
                                          "SSL": "", "Login": address})
        dav = "http://%s:%d" % (server, doc["HTTP"]["PlainPort"] or 8808)
        self.assertEqual(p["DavBlock"], {"BooksUrl": dav + "/carddav/", "CalsUrl": dav + "/caldav/",
                                         "Login": address})
        self.assertEqual(p["MailboxBlock"]["Count"], 3)
        self.assertEqual(p["MailboxBlock"]["User"], address)
        self.assertRegex(p["MailboxBlock"]["Size"], r"^3\.\d\d MB$")
        self.assertIsNone(p["ClientBlock"])

        # The recovery folder of a new mailbox is hidden; shown, then hidden
        # again, as imaplib's LIST sees it.
        status, env = self.user_call(headers, "GET", "/recovery_folder")
        self.assertEqual((status, env["result"]), (200, False), env)
        status, env = self.user_call(headers, "POST", "/recovery_folder", json={"Show": True})
        self.assertEqual((status, env["result"]), (200, None), env)
        self.assertTrue(self.user_call(headers, "GET", "/recovery_folder")[1]["result"])
        shown = self.folder_names(self.login(address, password))
        self.assertEqual(len(shown - folders), 1, (folders, shown))
        self.assertFalse(folders - shown)
        self.user_call(headers, "POST", "/recovery_folder", json={"Show": False})
        self.assertFalse(self.user_call(headers, "GET", "/recovery_folder")[1]["result"])
        self.assertEqual(self.folder_names(self.login(address, password)), folders)
        # A body without Show hides it.
        self.user_call(headers, "POST", "/recovery_folder", json={"Show": True})
        self.user_call(headers, "POST", "/recovery_folder", json={})
        self.assertFalse(self.user_call(headers, "GET", "/recovery_folder")[1]["result"])
        status, env = self.user_call(headers, "POST", "/recovery_folder", data="{",
                                     headers={"Content-Type": "application/json"})
        self.assertEqual(status, 422, env)

    def login(self, address, password):
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
        c.login(address, password)
        return c

    def folder_names(self, c):
        names = {line.decode().rsplit(" ", 1)[-1].strip('"') for line in c.list()[1]}
        if c.state != "LOGOUT":
            try:
                c.logout()
            except imaplib.IMAP4.error:
                pass
        return names


class SMTPSink:
    """A mail server on a free loopback port that takes every message and
    keeps it, for the server under test to deliver to."""

    def __init__(self):
        sink = self
        self.messages = []

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                self.wfile.write(b"220 sink.test ESMTP\r\n")
                while True:
                    line = self.rfile.readline()
                    if not line:
                        return
                    verb = line[:4].upper()
                    if verb == b"EHLO":
                        self.wfile.write(b"250-sink.test\r\n250 8BITMIME\r\n")
                    elif verb == b"DATA":
                        self.wfile.write(b"354 go on\r\n")
                        lines = []
                        while True:
                            data = self.rfile.readline()
                            if not data or data == b".\r\n":
                                break
                            lines.append(data[1:] if data.startswith(b"..") else data)
                        sink.messages.append(b"".join(lines))
                        self.wfile.write(b"250 kept\r\n")
                    elif verb == b"QUIT":
                        self.wfile.write(b"221 bye\r\n")
                        return
                    else:
                        self.wfile.write(b"250 ok\r\n")

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def zone_accepts(domain, line):
    """Whether nsd-checkzone takes a zone of the domain holding the line."""
    with tempfile.NamedTemporaryFile("w", suffix=".zone") as f:
        f.write("$ORIGIN %s.\n$TTL 300\n@ IN SOA ns.%s. admin.%s. 1 3600 600 86400 300\n"
                "@ IN NS ns.%s.\nns IN A 127.0.0.1\n%s\n" % (domain, domain, domain, domain, line))
        f.flush()
        r = subprocess.run(["nsd-checkzone", domain, f.name], capture_output=True, text=True)
        return r.returncode == 0, r.stdout + r.stderr


def txt_value(line):
    """The record value of a zone line: its quoted strings joined."""
    return "".join(re.findall(r'"([^"]*)"', line))


class Dkim(Pages):
    def test_keys_zone_lines_and_signed_mail(self):
        path = "/domains/%s/dkim" % DOMAIN
        self.assertEqual(self.api.ok("GET", path), "")
        for body, error in [
            ({"Selector": "mail", "Bits": 512}, "Bits must be 1024, 2048, 3072 or 4096"),
            ({"Selector": "mail", "Bits": 1000000}, "Bits must be 1024, 2048, 3072 or 4096"),
            ({"Selector": "mail"}, "Bits must be 1024, 2048, 3072 or 4096"),
            ({"Selector": "", "Bits": 2048},
             "Selector must be letters, digits, \"-\", \"_\" and single dots"),
            ({"Selector": "a b", "Bits": 2048},
             "Selector must be letters, digits, \"-\", \"_\" and single dots"),
        ]:
            self.assertEqual(self.api.refusal("POST", path, json=body), error, body)
        self.assertEqual(self.api.ok("GET", path), "")

        sink = SMTPSink()
        self.addCleanup(sink.close)
        self.saved_main({"Migration": {"MigrationMode": True}})
        self.api.ok("POST", "/domains/%s/migration" % DOMAIN, json={
            "Enabled": True, "VirtualDomain": "old.test",
            "OtherServers": ["127.0.0.1:%d" % sink.port], "LocalEmails": ["joe@" + DOMAIN]})
        sender = "joe@" + DOMAIN
        # A recipient whose mailbox is still on the other server: the
        # message goes to that server, the entry of the migration page.
        moved = self.deliver(sink, sender, "notyet@" + DOMAIN, "peer")
        self.assertIn(b"Subject: signed peer", moved)
        # Mail to another domain through a relay (the sink again) is signed
        # with the domain's key.
        relay = "127.0.0.1:%d" % sink.port
        for selector, bits in (("s1024", 1024), ("s2048", 2048)):
            line = self.api.ok("POST", path, json={"Selector": selector, "Bits": bits})
            self.assertTrue(line.startswith("%s._domainkey.%s.\tIN\tTXT\t\"" % (selector, DOMAIN)),
                            line)
            self.assertEqual(self.api.ok("GET", path), line)
            ok, out = zone_accepts(DOMAIN, line)
            self.assertTrue(ok, out)
            board = {d["Domain"]: d for d in self.api.ok("GET", "/dashboard")["Domains"]}
            self.assertIn(line, board[DOMAIN]["DNS"].split("\n"))
            # The next message to a mailbox still on the other server is
            # signed with this key.
            message = self.deliver(sink, sender, "someone@remote.test", selector, relay)
            self.assertIn(b"DKIM-Signature:", message)
            value = txt_value(line).encode()
            self.assertTrue(dkim.verify(message, dnsfunc=lambda name, timeout=5: value),
                            message[:600])
            self.assertIn(("s=%s" % selector).encode(), message.split(b"\r\n\r\n")[0])
        self.assertEqual(self.api.ok("DELETE", path), "")
        self.assertEqual(self.api.ok("GET", path), "")
        board = {d["Domain"]: d for d in self.api.ok("GET", "/dashboard")["Domains"]}
        self.assertNotIn("_domainkey", board[DOMAIN]["DNS"])
        self.assertNotIn(b"DKIM-Signature:",
                         self.deliver(sink, sender, "someone@remote.test", "none", relay))

    def saved_main(self, body):
        stamp = self.stamp()
        self.saved("/settings/main", body, stamp)

    def deliver(self, sink, sender, rcpt, tag, relay=""):
        """Queues a message from sender to rcpt (through the relay host:port
        when one is named) and waits until the sink has it."""
        count = len(sink.messages)
        mid = "<%s@%s>" % (uuid.uuid4().hex, DOMAIN)
        message = ("From: %s\r\nTo: %s\r\nSubject: signed %s\r\nMessage-ID: %s\r\n"
                   "Date: Tue, 03 Dec 2024 10:15:00 +0300\r\n\r\nThe body of %s.\r\n"
                   % (sender, rcpt, tag, mid, tag))
        qid = uuid.uuid4().hex
        psql(self.app.queue_db,
             "with p as (insert into queue_payload (data) values (decode('%s', 'base64')) "
             "returning id) insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
             "rcpt_email, meta, payload_id) select '%s', '%s', 'client.test', '127.0.0.1', false, "
             "'%s', '%s', %s::jsonb, p.id from p"
             % (base64.b64encode(message.encode()).decode(), qid, mid, sender, rcpt,
                "'%s'" % json.dumps({"SmartHost": relay})))
        self.assertTrue(eventually(lambda: len(sink.messages) > count, 120), self.app.output()[-3000:])
        return sink.messages[-1]


if __name__ == "__main__":
    unittest.main()
