"""The settings and account screens in Debian's headless chromium, driven
by selenium: the administrator changes two values of the main settings form
and sees them after a reload with the other fields as they were; a mailbox
user opens the account page and hides the recovery folder, which imaplib's
LIST then no longer shows."""

import imaplib
import unittest
import warnings

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select

import requests

from admin_app import LOGIN, AdminApp
from admin_browser_test import Screens
from web_app import ADMIN_PASSWORD, DOMAIN, eventually

warnings.simplefilter("ignore", ResourceWarning)


class SettingsScreens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp("web_settings_screens")
        cls.app.storage["RecoveryEnabled"] = True
        cls.app.__enter__()
        cls.api = cls.app.api()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    # A browser of its own for each test, and the helpers of the
    # administration screens' test.
    setUp, wait, visible, clickable, click, type_into, nav = (
        Screens.setUp, Screens.wait, Screens.visible, Screens.clickable, Screens.click,
        Screens.type_into, Screens.nav)

    def login(self, user, password):
        self.driver.get(self.app.base + "/")
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").send_keys(user)
        form.find_element(By.NAME, "password").send_keys(password)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.visible("#server-facts")

    def test_main_settings_form(self):
        before = self.api.ok("GET", "/settings/main")
        self.login("admin", ADMIN_PASSWORD)
        self.nav("Main settings")
        self.type_into("#s-SMTP-SMTPMaxClients", "123")
        self.type_into("#s-Queue-QueueConcurrentJobs", "7")
        self.click("#save-settings")
        self.wait(EC.text_to_be_present_in_element((By.ID, "settings-status"), "Saved."))

        self.driver.refresh()
        self.assertEqual(self.visible("#s-SMTP-SMTPMaxClients").get_attribute("value"), "123")
        self.assertEqual(self.visible("#s-Queue-QueueConcurrentJobs").get_attribute("value"), "7")
        # A list and a switch shown as stored.
        self.assertEqual(self.visible("#s-SMTPSessions-Greylist-GreylistSkipDomains")
                         .get_attribute("value").split("\n"),
                         before["SMTPSessions"]["Greylist"]["GreylistSkipDomains"])
        self.assertEqual(self.visible("#s-SMTPSessions-SPF-BlockSpfFailedSenders").is_selected(),
                         before["SMTPSessions"]["SPF"]["BlockSpfFailedSenders"])
        after = self.api.ok("GET", "/settings/main")
        expected = dict(before, SMTP=dict(before["SMTP"], SMTPMaxClients=123),
                        Queue=dict(before["Queue"], QueueConcurrentJobs=7))
        self.assertEqual(after, expected)
        self.assertTrue(eventually(lambda: (self.app.document()["SMTP"]["MaxClients"],
                                            self.app.document()["Queue"]["ConcurrentJobs"])
                                   == (123, 7), 60))

        # A refused value is named and nothing is stored.
        self.type_into("#s-IMAP-IMAPListenPort", "0")
        self.click("#save-settings")
        self.wait(EC.text_to_be_present_in_element(
            (By.ID, "settings-status"), "IMAP.IMAPListenPort must be a port number"))
        self.assertEqual(self.api.ok("GET", "/settings/main"), expected)

    def test_account_page_and_recovery_folder(self):
        address, password = next(iter(self.app.users.items()))

        def folders():
            c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=60)
            c.login(address, password)
            names = {line.decode().rsplit(" ", 1)[-1].strip('"') for line in c.list()[1]}
            c.logout()
            return names
        hidden = folders()
        # Shown first, so that the page can switch it off.
        token = requests.post(self.app.base + LOGIN, json={
            "username": address, "password": password, "fingerprint": "fp-u"},
            timeout=60).json()["result"]["accessToken"]
        r = requests.post(self.app.base + "/backend/user/recovery_folder", json={"Show": True},
                          headers={"Authorization": "Bearer " + token}, timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        shown = folders()
        self.assertEqual(len(shown - hidden), 1, (shown, hidden))
        self.login(address, password)
        self.nav("Your account")
        self.visible("#imap-block")
        self.assertIn(address, self.visible("#smtp-block").text)
        self.assertIn("/caldav/", self.visible("#dav-block").text)
        self.assertIn(address, self.visible("#mailbox-block").text)
        switch = self.visible("#recovery-shown")
        self.assertTrue(switch.is_selected())
        self.click("#recovery-shown")
        self.wait(EC.text_to_be_present_in_element((By.ID, "profile-status"), "hidden"))
        self.assertEqual(folders(), hidden)
        self.driver.refresh()
        self.assertFalse(self.visible("#recovery-shown").is_selected())


    def test_domain_pages(self):
        domain = DOMAIN
        udb = "/domains/%s/userdb/users" % domain
        self.api.ok("POST", udb + "/groups", json={"Name": "office", "Email": "office@" + domain})
        self.login("admin", ADMIN_PASSWORD)
        self.nav(domain)
        self.nav("CIDR access")
        self.type_into("#pool-name", "lan")
        self.type_into("#pool-ips", "10.0.0.0/8\n10.0.0.300")
        self.click("#pool-add")
        self.wait(EC.text_to_be_present_in_element((By.ID, "cidr-status"),
                                                   "Bad CIDR format at line 2"))
        self.type_into("#pool-ips", "10.0.0.0/8\n127.0.0.1")
        self.click("#pool-add")
        self.wait(EC.text_to_be_present_in_element((By.ID, "cidr-status"), "Pool added."))
        pool = self.api.ok("GET", "/domains/%s/cidr_access/pools" % domain)[0]
        self.click("#policy-pool-%d" % pool["ID"])
        self.click("#policy-add")
        self.wait(EC.text_to_be_present_in_element((By.ID, "policy-list"), "office"))
        self.assertEqual([p["GroupName"] for p in
                          self.api.ok("GET", "/domains/%s/cidr_access/policy" % domain)], ["office"])

        self.nav(domain)
        self.nav("Migration")
        self.click("#migration-enabled")
        self.type_into("#migration-vdomain", "old.test")
        self.type_into("#migration-servers", "old-mx.test:2525\n2001:db8::1")
        self.type_into("#migration-emails", "moved@%s" % domain)
        self.click("#migration-save")
        self.wait(EC.text_to_be_present_in_element((By.ID, "migration-status"), "Saved"))
        self.assertEqual(self.visible("#migration-servers").get_attribute("value"),
                         "old-mx.test:2525")

        self.nav(domain)
        self.nav("Permanent deletion")
        # The page starts from the storage's record: today's date.
        Select(self.visible(".cond-kind")).select_by_value("header")
        self.type_into(".cond-args", "subject = nothing-matches-this")
        self.click("#deletion-find")
        self.wait(EC.text_to_be_present_in_element((By.ID, "deletion-progress"), "Done:"))
        bar = self.driver.find_element(By.CSS_SELECTOR, "#deletion-progress progress")
        self.assertEqual(bar.get_attribute("value"), "100")


    def test_dkim_key(self):
        path = "/domains/%s/dkim" % DOMAIN
        self.login("admin", ADMIN_PASSWORD)
        self.nav(DOMAIN)
        self.nav("DKIM")
        self.visible("#dkim-none")
        self.type_into("#dkim-selector", "web")
        Select(self.visible("#dkim-bits")).select_by_value("1024")
        self.click("#dkim-create")
        shown = self.wait(EC.visibility_of_element_located((By.ID, "dkim-zone-line")))
        self.wait(lambda d: shown.get_attribute("textContent").startswith(
            "web._domainkey.%s." % DOMAIN))
        self.assertEqual(shown.get_attribute("textContent"), self.api.ok("GET", path))
        self.click("#dkim-line button")
        self.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#dkim-line button").text
                  in ("Copied", "Selected: copy with Ctrl+C"))
        # Removal only after the confirmation that names the domain.
        self.click("#dkim-remove")
        box = self.visible("#dialog")
        self.assertIn(DOMAIN, box.text)
        self.click("#dialog-ok")
        self.visible("#dkim-none")
        self.assertEqual(self.api.ok("GET", path), "")


if __name__ == "__main__":
    unittest.main()
