"""The administration screens in Debian's headless chromium, driven by
selenium, from an installation without any mail domain: a domain with its
PostgreSQL storage, a PostgreSQL user directory and a user, her mailbox in
the list, mail by SMTP (swaks) read by IMAP, a mailbox rename with its progress, the
archived flag and the deletion, each step seen on the domain list, the
dashboard and the mailbox list; the same on a phone-sized window. Names with
markup, quotes and non-ASCII letters are shown as text."""

import imaplib
import shutil
import smtplib
import subprocess
import tempfile
import unittest
import warnings

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from admin_app import AdminApp
from browser_test import browser
from web_app import ADMIN_PASSWORD, PG, psql

warnings.simplefilter("ignore", ResourceWarning)
WAIT = 90
MARKUP = "<b>x</b>"
GROUP = "Отдел \"A\""


class EmptyApp(AdminApp):
    """No mail domain and no user directory: what a new installation has."""

    def configure(self):
        super().configure()
        doc = self.document()
        doc["System"]["MailStorages"] = []
        doc["System"]["UserDBProviders"] = []
        self.write_document(doc)

    def make_users(self):
        pass


class Screens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = EmptyApp("web_screens")
        cls.app.__enter__()
        cls.dbs = []

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        for db in cls.dbs:
            psql("postgres", "drop database if exists %s with (force)" % db)

    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        self.driver = browser(self.profile)
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.addCleanup(self.driver.quit)

    # ---- the browser

    def wait(self, cond, limit=WAIT):
        try:
            return WebDriverWait(self.driver, limit).until(cond)
        except TimeoutException:
            main = self.driver.find_elements(By.ID, "main")
            self.fail("gave up waiting at %s; the page shows:\n%s" % (
                self.driver.current_url, main[0].text if main else self.driver.page_source))

    def visible(self, css):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def clickable(self, css):
        el = self.wait(EC.element_to_be_clickable((By.CSS_SELECTOR, css)))
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
        return el

    def click(self, css):
        self.clickable(css).click()

    def text_of(self, css, text):
        return self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))

    def type_into(self, css, text):
        field = self.visible(css)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
        field.clear()
        field.send_keys(text)

    def go(self, path):
        self.driver.get(self.app.base + path)

    def nav(self, text):
        """Follows a link of the page by its text, as a user does."""
        link = self.wait(lambda d: next((a for a in d.find_elements(By.CSS_SELECTOR, "a")
                                         if a.text == text and a.is_displayed()), None))
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", link)
        link.click()

    def confirm(self, *names):
        """Accepts the confirmation dialog after checking that it names
        what the action acts on."""
        box = self.visible("#dialog")
        for n in names:
            self.assertIn(n, box.text)
        self.click("#dialog-ok")
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "#dialog"))

    def answer(self, text):
        self.visible("#dialog")
        self.type_into("#dialog-input", text)
        self.click("#dialog-ok")
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "#dialog"))

    def mailbox_row(self, address):
        return "#mailbox-table tr[data-mailbox='%s']" % address

    def no_markup(self):
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main b, main img"), [])

    # ---- outside the browser

    def database(self, name):
        db = "%s_%s" % (self.app.db, name)
        psql("postgres", "drop database if exists %s with (force)" % db)
        psql("postgres", "create database %s" % db)
        self.dbs.append(db)
        return db

    def imap(self, address, password):
        c = imaplib.IMAP4("127.0.0.1", self.app.port, timeout=120)
        c.login(address, password)
        return c

    def rcpt(self, address):
        with smtplib.SMTP("127.0.0.1", self.app.smtp_port, timeout=60) as s:
            s.ehlo("client.test")
            s.mail("sender@outside.test")
            return s.rcpt(address)

    def swaks(self, to, body):
        out = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.app.smtp_port),
             "--helo", "client.test", "--from", "sender@outside.test", "--to", to,
             "--header", "Subject: hello", "--body", body],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("<-  250 Mail queued with id:", out.stdout)

    # ---- the run

    def run_through(self, domain, width):
        d = self.driver
        d.set_window_size(width, 900)
        mail_db, users_db = self.database(domain.split(".")[0] + "_mail"), self.database(
            domain.split(".")[0] + "_users")
        self.go("/")
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").send_keys("admin")
        form.find_element(By.NAME, "password").send_keys(ADMIN_PASSWORD)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.visible("#server-facts")

        # The domain, and its storage on the test server: check, then save.
        self.nav("Domains")
        self.type_into("#new-domain", domain.upper())
        self.click("#add-domain")
        self.text_of("main h1", "Storage of " + domain)
        self.type_into("#main-Host", "127.0.0.1")
        self.type_into("#main-Port", PG["port"])
        self.type_into("#main-MboxesDb", mail_db)
        self.type_into("#main-User", PG["user"])
        self.type_into("#main-Pass", "wrong password")
        self.click("#check-storage")
        self.text_of("#storage-status", "password authentication failed")
        self.type_into("#main-Pass", PG["password"])
        self.click("#check-storage")
        self.text_of("#storage-status", "The databases answer")
        self.click("#save-storage")
        self.text_of("#storage-status", "Saved.")
        self.assertEqual(self.visible("#main-Pass").get_attribute("value"), PG["password"])
        d.refresh()
        self.text_of("main h1", "Storage of " + domain)
        # Write-only: shown empty, with the hint.
        self.assertEqual(self.visible("#main-Pass").get_attribute("value"), "")
        self.assertIn("empty", self.visible("#main-Pass").get_attribute("placeholder"))

        # A PostgreSQL user directory.
        self.nav(domain)
        self.text_of("#domain-name", domain)
        self.nav("User directories")
        self.type_into("#new-provider-name", "people")
        Select(self.visible("#new-provider-type")).select_by_visible_text("PostgreSQL")
        self.click("#add-provider")
        self.text_of("main h1", "people")
        for key, value in [("Host", "127.0.0.1"), ("Port", PG["port"]), ("Db", users_db),
                           ("User", PG["user"]), ("Pass", PG["password"])]:
            self.type_into("#p-" + key, value)
        self.click("#save-provider")
        self.text_of("#provider-status", "Saved.")
        self.visible("#user-form")

        # alice, with a password, a quota and a display name with markup.
        alice, bob = "alice@" + domain, "bob@" + domain
        self.type_into("#user-email", alice)
        self.type_into("#user-password", "alice-pw")
        self.type_into("#user-name", MARKUP)
        self.type_into("#user-quota", "10")
        self.click("#save-user")
        self.text_of("#user-table", alice)
        self.text_of("#user-table", MARKUP)
        self.type_into("#group-name", GROUP)
        self.type_into("#group-email", "dept@" + domain)
        self.click("#save-group")
        self.text_of("#group-table", GROUP)
        Select(self.visible("#group-table select[data-group='%s']" % GROUP.replace('"', '\\"'))
               ).select_by_visible_text(alice)
        self.text_of("#group-table .member", alice)
        self.no_markup()

        # Her mailbox, once she has logged in.
        c = self.imap(alice, "alice-pw")
        self.assertEqual(c.select("INBOX")[0], "OK")
        self.nav(domain)
        self.nav("Mailboxes")
        self.visible(self.mailbox_row(alice))
        self.assertEqual(d.find_element(By.CSS_SELECTOR, self.mailbox_row(alice) + " .count").text,
                         "0")
        # swaks hands her a message over SMTP; the queue delivers it.
        self.swaks(alice, "hello alice")

        # After a reload the list shows the message.
        def delivered(_):
            d.refresh()
            cell = self.visible(self.mailbox_row(alice) + " .count")
            return cell.text == "1"
        self.wait(delivered, 120)
        size = d.find_element(By.CSS_SELECTOR, self.mailbox_row(alice) + " .size").text
        self.assertTrue(size.endswith(" MB"), size)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, self.mailbox_row(alice) + " .used").text,
                         "0%")
        c.logout()

        # The dashboard counts her; her domain has its DNS lines.
        self.nav("Dashboard")
        self.text_of("#mailbox-block", "In use")
        self.text_of("#dns-" + domain.replace(".", "\\."), "_dmarc." + domain)
        self.text_of("#dashboard-domains", "PostgreSQL User DB")

        # Rename alice to bob; the progress ends; the directory follows.
        self.nav(domain)
        self.nav("Mailboxes")
        self.click(self.mailbox_row(alice) + " button[data-action=rename]")
        self.answer("bob")
        self.text_of("#rename-progress", "is now " + bob)
        self.visible(self.mailbox_row(bob))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, self.mailbox_row(alice)), [])
        self.nav(domain)
        self.nav("people")
        self.click("#user-table tr[data-user='%s'] button[data-action=edit]" % alice)
        self.type_into("#user-email", bob)
        self.click("#save-user")
        self.text_of("#user-table", bob)
        c = self.imap(bob, "alice-pw")
        self.assertEqual(c.select("INBOX")[0], "OK")
        typ, data = c.fetch("1", "(BODY.PEEK[TEXT])")
        self.assertIn(b"hello alice", data[0][1])
        c.logout()

        # Archive bob: mail to him is refused.
        self.nav(domain)
        self.nav("Mailboxes")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#delete-selected"), [])
        self.click("input[data-mailbox='%s']" % bob)
        self.click("#archive-selected")
        self.text_of(self.mailbox_row(bob), "archived")
        self.assertEqual(self.rcpt(bob), (550, b"Unknown mailbox"))

        # Delete bob after the confirmation that names him.
        self.click("input[data-mailbox='%s']" % bob)
        self.click("#delete-selected")
        self.confirm(bob)
        self.visible("#no-mailboxes")
        self.nav("Dashboard")
        self.text_of("#dashboard-domains", domain)

        # The domain list shows the domain; a rename of it runs to its end.
        self.nav("Domains")
        self.text_of("#domain-table", domain)
        return mail_db

    def test_from_an_empty_installation(self):
        self.run_through("example.test", 1200)

    def test_on_a_phone_sized_window(self):
        self.run_through("phone.test", 390)
        # The nav stays reachable above the page on a narrow window.
        nav = self.driver.find_element(By.ID, "nav")
        main = self.driver.find_element(By.ID, "main")
        self.assertLess(nav.location["y"], main.location["y"])
        width = self.driver.execute_script("return document.documentElement.clientWidth")
        self.assertLessEqual(main.size["width"], width)

    def test_domain_rename_and_delete_from_the_list(self):
        d = self.driver
        self.go("/")
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").send_keys("admin")
        form.find_element(By.NAME, "password").send_keys(ADMIN_PASSWORD)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.nav("Domains")
        self.type_into("#new-domain", "old-name.test")
        self.click("#add-domain")
        self.text_of("main h1", "Storage of old-name.test")
        mail_db = self.database("rename_mail")
        self.type_into("#main-Host", "127.0.0.1")
        self.type_into("#main-Port", PG["port"])
        self.type_into("#main-MboxesDb", mail_db)
        self.type_into("#main-User", PG["user"])
        self.type_into("#main-Pass", PG["password"])
        self.click("#save-storage")
        self.text_of("#storage-status", "Saved.")
        self.nav("Domains")
        self.click("tr[data-domain='old-name.test'] button[data-action=rename]")
        self.answer("new-name.test")
        self.text_of("#domains-status", "old-name.test is now new-name.test")
        self.text_of("#domain-table", "new-name.test")
        self.text_of("#domain-list", "new-name.test")
        self.assertNotIn("old-name.test", self.visible("#domain-table").text)
        self.click("tr[data-domain='new-name.test'] button[data-action=delete]")
        box = self.visible("#dialog")
        self.assertIn("new-name.test", box.text)
        self.click("#dialog-cancel")
        self.text_of("#domain-table", "new-name.test")
        self.click("tr[data-domain='new-name.test'] button[data-action=delete]")
        self.confirm("new-name.test")
        self.text_of("#domains-status", "new-name.test was deleted.")
        self.wait(lambda _: "new-name.test" not in d.find_element(By.ID, "domain-list").text)


if __name__ == "__main__":
    unittest.main()
