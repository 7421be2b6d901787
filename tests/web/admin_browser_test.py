"""The administration screens in Debian's headless chromium, driven by
selenium, from an installation without any mail domain: a domain with its
PostgreSQL storage, a PostgreSQL user directory and a user, her mailbox in
the list, mail by SMTP (swaks) read by IMAP, a mailbox rename with its progress, the
archived flag and the deletion, each step seen on the domain list, the
dashboard and the mailbox list; the same on a phone-sized window. Names with
markup, quotes and non-ASCII letters are shown as text.

The README's walk-through, from scripts/run on an empty project-local folder
to a message read over IMAP, with the commands the README gives. The test
runs in a network namespace of its own (tests/netns), so the walk-through's
fixed ports (8888, 25, 143) are free. With ORVO_SHOTS_DIR set, screenshots
of the pages at 1280 and 390 pixels are saved there."""

import json
import os
import re
import shlex
import imaplib
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest
import warnings

import requests

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from admin_app import AdminApp
from browser_test import browser
from web_app import ADMIN_PASSWORD, APP, PG, psql

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SHOTS = os.environ.get("ORVO_SHOTS_DIR", "")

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
        """Follows a link of the page by its text, as a user does: on a
        narrow window the menu opens first when the link is in it."""
        def find(d):
            try:
                # A folded menu's links have no visible text: they are
                # matched by their words.
                links = [a for a in d.find_elements(By.CSS_SELECTOR, "a")
                         if a.get_attribute("textContent") == text]
                shown = next((a for a in links if a.is_displayed()), None)
                if shown:
                    return shown
                menu = d.find_elements(By.ID, "menu-button")
                if links and menu and menu[0].is_displayed():
                    menu[0].click()
            except StaleElementReferenceException:
                pass  # the page changed under the look: look again
            return None
        link = self.wait(find)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", link)
        link.click()

    def by_label(self, text, scope="main"):
        """The field of a form by its label's words, as the README names it."""
        path = ("//%s//label[starts-with(normalize-space(.), %s)]//*[self::input or "
                "self::select or self::textarea]" % (scope, json.dumps(text)))
        return self.wait(lambda d: next((f for f in d.find_elements(By.XPATH, path)
                                         if f.is_displayed()), None))

    def fill_label(self, text, value, scope="main"):
        field = self.by_label(text, scope)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
        if field.tag_name == "select":
            Select(field).select_by_visible_text(value)
            return
        field.clear()
        field.send_keys(value)

    def press(self, text, scope="main"):
        """Presses the button with these words."""
        path = "//%s//button[normalize-space(.) = %s]" % (scope, json.dumps(text))
        button = self.wait(lambda d: next((b for b in d.find_elements(By.XPATH, path)
                                           if b.is_displayed() and b.is_enabled()), None))
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def shot(self, name):
        """A screenshot of the whole page, when ORVO_SHOTS_DIR names a folder."""
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        d = self.driver
        width = d.get_window_size()["width"]
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(width, max(900, min(height + 120, 4000)))
        d.save_screenshot(os.path.join(SHOTS, "%s-%d.png" % (name, width)))
        d.set_window_size(width, 900)

    def fits_width(self):
        """The page is no wider than the window: wide parts scroll in their boxes."""
        wide, inner = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        self.assertLessEqual(wide, inner, self.driver.current_url)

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
        # The menu is folded behind its button; opened, it lies above the page.
        d = self.driver
        nav, main = d.find_element(By.ID, "nav"), d.find_element(By.ID, "main")
        self.assertFalse(nav.is_displayed())
        self.click("#menu-button")
        self.assertTrue(nav.is_displayed())
        self.assertLess(nav.location["y"], main.location["y"])
        self.nav("Dashboard")
        self.text_of("#mailbox-block", "In use")
        self.assertFalse(d.find_element(By.ID, "nav").is_displayed())
        self.fits_width()
        width = d.execute_script("return document.documentElement.clientWidth")
        self.assertLessEqual(d.find_element(By.ID, "main").size["width"], width)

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



class Readme(Screens):
    """The README's walk-through on the app that scripts/run starts; the
    browser helpers are the screens' own."""

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    # The screens' own runs need their app.
    test_from_an_empty_installation = None
    test_on_a_phone_sized_window = None
    test_domain_rename_and_delete_from_the_list = None

    def test_readme_walkthrough(self):
        with ReadmeRun() as run:
            self.walk_through(run)

    def walk_through(self, run):
        d = self.driver
        d.set_window_size(1280, 900)
        steps = readme_commands()
        # A first visit: the login page, and nothing failed on the way.
        self.driver.get(run.base + "/")
        form = self.visible("#login-form")
        self.assertEqual(self.console_errors(), [])

        # Step 3: the two databases, with the README's own command.
        out = subprocess.run(["bash", "-c", steps["psql"]], cwd=run.root, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

        # Step 4: the administrator's login with the INI's password.
        form.find_element(By.NAME, "username").send_keys("admin")
        form.find_element(By.NAME, "password").send_keys(run.admin_password())
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.visible("#server-facts")
        # The queue is open from the first start on.
        self.assertEqual(d.execute_script(
            "return [...document.querySelectorAll('#server-facts dt')].find((x) => "
            "x.textContent === 'Delivery queue').nextElementSibling.textContent"), "yes")
        # A reload comes back through the refresh cookie, quietly.
        d.refresh()
        self.visible("#server-facts")
        self.assertEqual(self.console_errors(), [])

        # Step 6: the domain and its storage.
        self.nav("Domains")
        self.fill_label("New domain", "example.test")
        self.press("Add domain")
        self.text_of("main h1", "Storage of example.test")
        # The new domain is in the menu at once.
        self.text_of("#domain-list", "example.test")
        self.fill_label("Host (or socket folder)", "127.0.0.1")
        self.fill_label("Port", run.pg_port())
        self.fill_label("Database", "orvo_mail")
        self.fill_label("User", "orvo")
        self.fill_label("Password", run.pg_password())
        self.press("Check")
        self.text_of("#storage-status", "The databases answer")
        self.press("Check and save")
        self.text_of("#storage-status", "Saved.")

        # Step 7: the user directory; its new page reads nothing before its
        # connection is entered.
        self.nav("example.test")
        self.nav("User directories")
        self.fill_label("Name", "people")
        self.fill_label("Kind", "PostgreSQL")
        self.press("Add directory")
        self.visible("#provider-new")
        self.shot("directory-new")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main .error"), [])
        self.assertEqual(self.console_errors(), [])
        labels = [l.text for l in d.find_elements(By.CSS_SELECTOR, "#provider-form label")]
        for raw in ("Db", "Pass", "MaxConn"):
            self.assertNotIn(raw, [l.split("\n")[0] for l in labels])
        self.fill_label("Host (or socket folder)", "127.0.0.1")
        self.fill_label("Port", run.pg_port())
        self.fill_label("User", "orvo")
        self.fill_label("Password", run.pg_password())
        self.fill_label("Database", "orvo_users")
        self.press("Check and save")
        self.text_of("#provider-status", "Saved.")

        # Step 8: alice.
        self.visible("#user-form")
        self.fill_label("Address", "alice@example.test", "form[@id='user-form']")
        self.fill_label("Password", "alice-pw", "form[@id='user-form']")
        self.fill_label("Display name", "Alice", "form[@id='user-form']")
        self.fill_label("Quota (MB)", "100", "form[@id='user-form']")
        self.press("Add user")
        self.text_of("#user-table", "alice@example.test")

        # Step 9: swaks, as the README writes it, to port 25.
        out = subprocess.run(shlex.split(steps["swaks"]), capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("<-  250 Mail queued with id:", out.stdout)

        # Step 10: her message over IMAP on port 143.
        c = imaplib.IMAP4("127.0.0.1", 143, timeout=120)
        c.login("alice@example.test", "alice-pw")

        def arrived(_):
            typ, data = c.select("INBOX")
            return typ == "OK" and data[0] != b"0"
        self.wait(arrived, 120)
        typ, data = c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (TO)])")
        self.assertIn(b"alice@example.test", data[0][1])
        c.logout()

        # Every page these steps saw, and the dashboard, the databases and
        # the permanent deletion, on a wide and a phone-sized window: nothing
        # wider than the window, the menu folded on the phone.
        self.tour(run, 1280)
        self.tour(run, 390)
        self.assertEqual(self.console_errors(), [])

    def tour(self, run, width):
        d = self.driver
        d.set_window_size(width, 900)
        d.refresh()
        self.visible("#main")
        if width < 700:
            # The menu, folded behind its button, opens above the page.
            self.click("#menu-button")
            self.assertTrue(d.find_element(By.ID, "nav").is_displayed())
            self.shot("menu")
            self.click("#menu-button")
            self.assertFalse(d.find_element(By.ID, "nav").is_displayed())

        def page(link, marker, text, name):
            self.nav(link)
            self.text_of(marker, text)
            if width < 700:
                self.assertFalse(d.find_element(By.ID, "nav").is_displayed())
            self.fits_width()
            self.shot(name)

        page("Dashboard", "#dns-example\\.test", "_dmarc.example.test", "dashboard")
        page("Domains", "#domain-table", "example.test", "domains")
        page("example.test", "#domain-name", "example.test", "domain")
        page("Mail storage", "#storage-form", "Main database", "storage")
        self.nav("example.test")
        page("User directories", "#provider-table", "people", "directories")
        page("people", "#user-table", "alice@example.test", "directory")
        self.nav("example.test")
        page("Mailboxes", self.mailbox_row("alice@example.test") + " .count", "1", "mailboxes")
        self.running_export(run)
        self.nav("example.test")
        page("Permanent deletion", "main h1", "Permanent deletion", "deletion")
        self.fill_label("Combine", "Any condition")
        self.press("Find only")
        self.text_of("#deletion-progress", "Done:")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#deletion-progress progress")
                         .get_attribute("value"), "100")
        self.shot("deletion")
        page("Databases", "#queue-db", "Delivery queue database", "databases")
        labels = [l.text.split("\n")[0] for l in d.find_elements(By.CSS_SELECTOR, "main label")]
        for raw in ("Db", "Pass", "MaxConn", "MaxQueueItems"):
            self.assertNotIn(raw, labels)

    def running_export(self, run):
        """An export held at its first read of the messages by a lock on the
        mailbox's flag tables shows its bar; released, it ends."""
        target = tempfile.mkdtemp(prefix="orvo-export-")
        os.rmdir(target)
        self.addCleanup(shutil.rmtree, target, True)
        with run.tables_locked("orvo_mail", "%flag"):
            self.click(self.mailbox_row("alice@example.test") + " button[data-action=export]")
            self.answer(target)
            self.visible("#export-progress progress")
            self.text_of("#export-progress", "Exporting alice@example.test")
            self.fits_width()
            self.shot("export")
        self.text_of("#export-progress", "done")
        self.assertTrue(os.path.isdir(os.path.join(target)))


def readme_commands():
    """The commands of the README's walk-through that the test types."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    walk = text[text.index("## From the run command"):text.index("## Users and mail storage")]
    found = {}
    for name in ("psql", "swaks"):
        m = re.search(r"`(%s [^`]+)`" % name, walk)
        if not m:
            raise AssertionError("the README's walk-through has no %s command" % name)
        found[name] = " ".join(m.group(1).split())
    return found


class ReadmeRun:
    """scripts/run with the built app on an empty project-local folder, as a
    new user's first run; stopped as Ctrl-C would."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvo-readme-")
        # As root the local PostgreSQL runs as "postgres", which must reach it.
        os.chmod(self.root, 0o755)
        self.local = os.path.join(self.root, ".local")
        self.base = "http://127.0.0.1:8888"
        self.proc = None
        self.log_path = os.path.join(self.root, "run.log")
        self.lockers = []

    def __enter__(self):
        env = dict(os.environ, ORVO_APP=APP, ORVO_LOCAL_DIR=self.local)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run")], env=env,
                                     cwd=self.root, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        try:
            self.wait_up()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_up(self):
        end = time.monotonic() + 600
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("scripts/run ended:\n" + self.output())
            if self.smtp_greets() and self.web_answers():
                return
            time.sleep(0.2)
        raise RuntimeError("no SMTP and web after scripts/run:\n" + self.output())

    def smtp_greets(self):
        try:
            with socket.create_connection(("127.0.0.1", 25), timeout=5) as s:
                return s.makefile("rb").readline().startswith(b"220 ")
        except OSError:
            return False

    def web_answers(self):
        try:
            return requests.get(self.base + "/backend/ping", timeout=5).status_code == 200
        except requests.RequestException:
            return False

    def admin_password(self):
        with open(os.path.join(self.local, "home", "orvo.conf")) as f:
            return re.search(r"^adminPassword = (\S+)$", f.read(), re.M).group(1)

    def pg_port(self):
        with open(os.path.join(self.local, "pg", "port")) as f:
            return f.read().strip()

    def pg_password(self):
        with open(os.path.join(self.local, "pg", "password")) as f:
            return f.read().strip()

    def psql_args(self, db):
        return ["psql", "-h", os.path.join(self.local, "pg", "socket"), "-p", self.pg_port(),
                "-U", "orvo", "-d", db, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1"]

    def tables_locked(self, db, pattern):
        return TablesLocked(self, db, pattern)

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            # As Ctrl-C would: the whole group; the script stops its PostgreSQL.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            self.log.close()
        data = os.path.join(self.local, "pg", "data")
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/pg_ctl",
                            "-D", data, "-m", "immediate", "stop"], cwd="/", capture_output=True)
        subprocess.run(["rm", "-rf", self.root])


class TablesLocked:
    """The tables of a database whose names match a LIKE pattern, held under
    an exclusive lock by a psql session until the block ends."""

    def __init__(self, run, db, pattern):
        self.run, self.db, self.pattern = run, db, pattern

    def __enter__(self):
        tables = subprocess.run(self.run.psql_args(self.db) + [
            "-c", "select string_agg(format('%%I', tablename), ', ') from pg_tables "
                  "where schemaname = 'public' and tablename like '%s'" % self.pattern],
            capture_output=True, text=True, check=True, timeout=60).stdout.strip()
        if not tables:
            raise RuntimeError("no table of %s is like %s" % (self.db, self.pattern))
        self.proc = subprocess.Popen(self.run.psql_args(self.db), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write("begin; lock table %s in access exclusive mode; select 'held';\n"
                              % tables)
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "held":
            raise RuntimeError("the tables of %s could not be locked" % self.db)
        return self

    def __exit__(self, *exc):
        self.proc.stdin.write("commit;\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
