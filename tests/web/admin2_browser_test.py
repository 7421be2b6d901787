"""The rule editor, the delivery queue and the security lists in Debian's
headless chromium, driven by selenium, with mail sent by swaks: an outgoing
rule with two conditions and a copy, written in the editor, makes a copy
whose queue row the queue browser finds; moved and disabled, it makes no
copy of the next message; an IP network added to the black list is found by
its search; a queued message is deleted after the confirmation that names
it. The editor stores a rule as written and refuses one the engine cannot
run; edit, move, disable and delete; the queue's waiting rows deleted. A
user who is no administrator sees only the own pages. The deletions that
name no row (a list, the queue, the mailboxes, the pools and policies) ask
first, with the server's count."""

import imaplib
import shutil
import time
import subprocess
import tempfile
import unittest
import warnings

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from admin_app import AdminApp
from browser_test import browser
from web_app import ADMIN_PASSWORD, DOMAIN, free_port, psql

warnings.simplefilter("ignore", ResourceWarning)
WAIT = 90
WRITER = "writer@" + DOMAIN
READER = "reader@" + DOMAIN
AUDIT = "audit@" + DOMAIN
USER_PASSWORD = "Wr1ter-pass"


class BrowserCase(unittest.TestCase):
    """A fresh chromium for each test, and the steps the tests take in it."""

    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        self.driver = browser(self.profile)
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.addCleanup(self.driver.quit)
        self.driver.set_window_size(1280, 900)

    # ---- the browser

    def wait(self, cond, limit=WAIT):
        try:
            # The screens redraw their tables after each change: an element
            # found just before a redraw is looked for again.
            return WebDriverWait(self.driver, limit,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(cond)
        except TimeoutException:
            main = self.driver.find_elements(By.ID, "main")
            self.fail("gave up waiting at %s; the page shows:\n%s" % (
                self.driver.current_url, main[0].text if main else self.driver.page_source))

    def visible(self, css, root=None):
        if root is None:
            return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))
        return self.wait(lambda d: next((e for e in root.find_elements(By.CSS_SELECTOR, css)
                                         if e.is_displayed()), None))

    def click(self, css, root=None):
        el = self.visible(css, root)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
        self.wait(lambda d: el.is_enabled())
        el.click()

    def text_of(self, css, text):
        return self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))

    def type_into(self, css, text, root=None):
        field = self.visible(css, root)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
        field.clear()
        field.send_keys(text)

    def nav(self, text):
        link = self.wait(lambda d: next((a for a in d.find_elements(By.CSS_SELECTOR, "a")
                                         if a.text == text and a.is_displayed()), None))
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", link)
        link.click()

    def confirm(self, *texts):
        box = self.visible("#dialog")
        for t in texts:
            self.assertIn(t, box.text)
        self.click("#dialog-ok")
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "#dialog"))

    def login(self, user, password):
        self.driver.get(self.app.base + "/")
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").send_keys(user)
        form.find_element(By.NAME, "password").send_keys(password)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.visible("#server-facts")


class Screens(BrowserCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp("web_screens2", users={WRITER: USER_PASSWORD, READER: USER_PASSWORD,
                                                   AUDIT: USER_PASSWORD})
        # Local delivery goes to an LMTP port where nothing listens: every
        # queued row stays in the queue, tried again later, for the browser
        # to find.
        cls.app.settings.update({"LMTP.Delivery": True, "LMTP.Host": "127.0.0.1",
                                 "LMTP.Port": free_port()})
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def rule_names(self):
        return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#rules tr.rule .rule-name")]

    def row(self, kind_css, container, kind, *args):
        """Adds a condition or action row and fills it."""
        self.click(kind_css)
        rows = self.driver.find_elements(By.CSS_SELECTOR, container + " .row")
        row = rows[-1]
        Select(row.find_element(By.CSS_SELECTOR, "select.kind")).select_by_value(kind)
        fields = row.find_elements(By.CSS_SELECTOR, ".arg")
        self.assertEqual(len(fields), len(args), kind)
        for field, value in zip(fields, args):
            if field.tag_name == "select":
                Select(field).select_by_value(value)
            else:
                field.clear()
                field.send_keys(value)

    # ---- outside the browser

    def swaks(self, subject):
        out = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.app.smtp_port), "--from", WRITER,
             "--to", READER, "--header", "Subject: " + subject, "--body", "hello"],
            capture_output=True, text=True, timeout=120)
        self.assertIn("250 Mail queued", out.stdout, out.stdout + out.stderr)

    def queue_rows(self, where):
        return int(psql(self.app.queue_db, "select count(*) from smtp_queue where " + where))

    # ---- the run

    def reset(self):
        """No outgoing rule, an empty queue and empty lists: each test starts
        from there."""
        psql(self.app.mail_db, "delete from outgoing_global_rules")
        psql(self.app.queue_db, "delete from smtp_queue")
        psql(self.app.db, "delete from lists")

    def test_copy_rule_and_black_list_with_mail(self):
        self.reset()
        self.login("admin", ADMIN_PASSWORD)
        self.nav(DOMAIN)
        self.nav("Outgoing rules")
        self.text_of("#rules-title", "Outgoing rules of " + DOMAIN)
        self.visible("#no-rules")

        # A first rule, then the rule with two conditions and a copy.
        self.click("#rule-add")
        self.type_into("#rule-name", "allow all")
        self.row("#add-condition", "#rule-conditions", "all")
        self.row("#add-action", "#rule-actions", "allow_any")
        self.click("#rule-save")
        self.wait(lambda d: self.rule_names() == ["allow all"])
        self.click("#rule-add")
        self.type_into("#rule-name", "copy <i>out</i>")
        Select(self.visible("#rule-op")).select_by_value("and")
        self.row("#add-condition", "#rule-conditions", "from", "$", "@" + DOMAIN)
        self.row("#add-condition", "#rule-conditions", "to", "^", "reader@")
        self.row("#add-action", "#rule-actions", "copy_to", AUDIT)
        self.click("#rule-save")
        self.wait(lambda d: self.rule_names() == ["allow all", "copy <i>out</i>"])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main i"), [])
        row = self.visible("#rules tr[data-idx='1']")
        self.assertIn("ends with", row.find_element(By.CSS_SELECTOR, ".rule-conditions").text)
        self.assertIn("copy_to " + AUDIT, row.find_element(By.CSS_SELECTOR, ".rule-actions").text)
        self.swaks("first")
        self.assertEqual(self.queue_rows("rcpt_email = '%s'" % AUDIT), 1)
        self.nav("Delivery queue")
        self.type_into("#queue-search", "audit " + DOMAIN)
        self.click("#queue-find")
        self.text_of("#queue-matching", "1")
        self.text_of("#queue-rows .receiver", AUDIT)

        # Moved up, then disabled: the next message has no copy.
        self.nav(DOMAIN)
        self.nav("Outgoing rules")
        self.wait(lambda d: self.rule_names() == ["allow all", "copy <i>out</i>"])
        self.click("#rules tr[data-idx='1'] .rule-up")
        self.wait(lambda d: self.rule_names() == ["copy <i>out</i>", "allow all"])
        self.click("#rules tr[data-idx='0'] .rule-toggle")
        self.text_of("#rules tr[data-idx='0'] .rule-state", "disabled")
        self.swaks("second")
        self.assertEqual(self.queue_rows("rcpt_email = '%s'" % READER), 2)
        self.assertEqual(self.queue_rows("rcpt_email = '%s'" % AUDIT), 1)

        # The IP black list: a network added and found by its search.
        self.nav("Security lists")
        self.nav("Address black list")
        self.text_of("#list-title", "Address black list")
        self.type_into("#list-add-entry", " 192.0.2.0/24 ")
        self.click("#list-add")
        self.text_of("#security-status", "Added 192.0.2.0/24")
        self.type_into("#list-add-entry", "256.1.1.1")
        self.click("#list-add")
        self.text_of("#security-status", "Wrong IP format")
        self.type_into("#list-search", "192.0.2")
        self.click("#list-find")
        self.text_of("#entries .entry-text", "192.0.2.0/24")

        # One queued message deleted after the confirmation that names it.
        self.nav("Delivery queue")
        self.type_into("#queue-search", "reader " + DOMAIN)
        self.click("#queue-find")
        self.text_of("#queue-matching", "2")
        first = self.visible("#queue-rows tr.queue-row")
        qid = first.get_attribute("data-id")
        self.click(".row-delete", first)
        self.confirm("1 row", READER)
        self.text_of("#queue-matching", "1")
        self.assertEqual(self.queue_rows("id = '%s'" % qid), 0)
        self.assertEqual(self.queue_rows("rcpt_email = '%s'" % READER), 1)

    def test_editor_and_queue_screens(self):
        self.reset()
        self.login("admin", ADMIN_PASSWORD)
        self.nav(DOMAIN)
        self.nav("Outgoing rules")
        self.text_of("#rules-title", "Outgoing rules of " + DOMAIN)
        self.visible("#no-rules")
        self.click("#rule-add")
        self.type_into("#rule-name", "allow all")
        self.row("#add-condition", "#rule-conditions", "all")
        self.row("#add-action", "#rule-actions", "allow_any")
        self.click("#rule-save")
        self.wait(lambda d: self.rule_names() == ["allow all"])
        self.click("#rule-add")
        self.type_into("#rule-name", "copy <i>out</i>")
        self.row("#add-condition", "#rule-conditions", "from", "$", "@" + DOMAIN)
        self.row("#add-condition", "#rule-conditions", "to", "^", "reader@")
        self.row("#add-action", "#rule-actions", "copy_to", AUDIT)
        self.click("#rule-save")
        self.wait(lambda d: self.rule_names() == ["allow all", "copy <i>out</i>"])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main i"), [])
        row = self.visible("#rules tr[data-idx='1']")
        self.assertIn("ends with", row.find_element(By.CSS_SELECTOR, ".rule-conditions").text)
        self.assertIn("copy_to " + AUDIT, row.find_element(By.CSS_SELECTOR, ".rule-actions").text)
        stored = self.api_rules()
        self.assertEqual(stored[1]["Condition"], {"Op": "and", "Conditions": [
            ["from", "$", "@" + DOMAIN], ["to", "^", "reader@"]]})
        self.assertEqual(stored[1]["Action"], {"Actions": [["copy_to", AUDIT]]})
        # A rule the engine cannot run is refused with its reason.
        self.click("#rule-add")
        self.type_into("#rule-name", "bad")
        self.row("#add-action", "#rule-actions", "reject_external_count", "many")
        self.click("#rule-save")
        self.text_of("#rules-status", 'parsing "many": invalid syntax')
        self.click("#rule-cancel")
        self.assertEqual(self.rule_names(), ["allow all", "copy <i>out</i>"])
        # Edited, moved up, disabled, deleted after the confirmation.
        self.click("#rules tr[data-idx='1'] .rule-edit")
        self.type_into("#rule-name", "copy out")
        self.click("#rule-save")
        self.wait(lambda d: self.rule_names() == ["allow all", "copy out"])
        self.click("#rules tr[data-idx='1'] .rule-up")
        self.wait(lambda d: self.rule_names() == ["copy out", "allow all"])
        self.click("#rules tr[data-idx='0'] .rule-toggle")
        self.text_of("#rules tr[data-idx='0'] .rule-state", "disabled")
        self.assertTrue(self.api_rules()[0]["Disabled"])
        self.click("#rules tr[data-idx='1'] .rule-delete")
        self.confirm("allow all")
        self.wait(lambda d: self.rule_names() == ["copy out"])

        # The queue browser over rows put into the queue database: search,
        # then one row deleted after the confirmation that names it.
        now = int(time.time())
        for i, rcpt in enumerate([READER, READER, AUDIT]):
            psql(self.app.queue_db,
                 "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, meta, "
                 "retry_count, last_try_time) values (md5('b%d'), '<b%d@x>', 'h', '127.0.0.1', false, "
                 "'%s', '%s', '{}'::jsonb, 1, %d)" % (i, i, WRITER, rcpt, now))
        self.nav("Delivery queue")
        self.text_of("#queue-total", "3")
        self.text_of("#queue-awaited", "3")
        self.type_into("#queue-search", "reader " + DOMAIN)
        self.click("#queue-find")
        self.text_of("#queue-matching", "2")
        first = self.visible("#queue-rows tr.queue-row")
        qid = first.get_attribute("data-id")
        self.click(".row-delete", first)
        self.confirm("1 row", READER)
        self.text_of("#queue-matching", "1")
        self.assertEqual(self.queue_rows("id = '%s'" % qid), 0)
        self.assertEqual(self.queue_rows("true"), 2)
        self.click("#delete-awaiting")
        self.confirm("2 rows")
        self.visible("#queue-empty")
        self.assertEqual(self.queue_rows("true"), 0)

    def api_rules(self):
        from admin_app import Api
        return Api(self.app.base).ok("GET", "/domains/%s/outgoing_rules" % DOMAIN)

    def test_a_user_sees_only_the_own_rules(self):
        self.login(WRITER, USER_PASSWORD)
        self.assertEqual([a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#nav a")],
                         ["Your account", "My rules"])
        self.nav("My rules")
        self.text_of("#rules-title", "My incoming rules")
        self.click("#rule-add")
        self.type_into("#rule-name", "read news")
        self.row("#add-condition", "#rule-conditions", "from", "=", "news@")
        self.row("#add-action", "#rule-actions", "mark_as_seen")
        self.click("#rule-save")
        self.wait(lambda d: self.rule_names() == ["read news"])


class BulkScreens(BrowserCase):
    """The deletions that name no row empty their lists, each after a
    confirmation that says how many rows go, counted by the server."""

    USERS = ["bulk%d@%s" % (i, DOMAIN) for i in range(3)]

    @classmethod
    def setUpClass(cls):
        cls.app = AdminApp("web_bulk", users={a: USER_PASSWORD for a in cls.USERS})
        cls.app.__enter__()
        from admin_app import Api
        cls.api = Api(cls.app.base)
        # The mailboxes are made at the first logins.
        for a in cls.USERS:
            c = imaplib.IMAP4("127.0.0.1", cls.app.port, timeout=120)
            c.login(a, USER_PASSWORD)
            c.logout()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def cancel(self, *texts):
        box = self.visible("#dialog")
        for t in texts:
            self.assertIn(t, box.text)
        self.click("#dialog-cancel")
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "#dialog"))

    def listed(self, path, **query):
        return self.api.call("GET", "/security/" + path, params=query)[1]["result"]

    def test_every_row_after_the_count(self):
        for e in ("a_1@x.test", "b@x.test", "c@y.test"):
            self.api.ok("POST", "/security/white_list/email", params={"email": e})
        self.api.ok("POST", "/security/black_list/email", params={"email": "kept@z.test"})
        for ip in ("192.0.2.1", "198.51.100.0/24"):
            self.api.ok("POST", "/security/black_list/ip", params={"ip": ip})
        self.login("admin", ADMIN_PASSWORD)

        # "_" matches every entry of a list: the count says so.
        self.nav("Security lists")
        self.nav("Sender white list")
        self.text_of("#list-title", "Sender white list")
        self.type_into("#list-search", "_")
        self.click("#list-find")
        self.click("#remove-found")
        self.confirm('The search "_" matches every entry: all 3 entries leave the sender white list.')
        self.visible("#list-empty")
        self.assertEqual(self.listed("white_list/email"), [])
        self.assertEqual(self.listed("black_list/email"), ["kept@z.test"])
        self.nav("Address black list")
        self.text_of("#list-title", "Address black list")
        self.click("#remove-all")
        self.cancel("Every entry (2 entries in all) leaves the address black list.")
        self.assertEqual(len(self.listed("black_list/ip")), 2)
        self.click("#remove-all")
        self.confirm("Every entry (2 entries in all) leaves the address black list.")
        self.visible("#list-empty")
        self.assertEqual(self.listed("black_list/ip"), [])

        # The whole queue, the rows never tried too.
        now = int(time.time())
        for i in range(3):
            psql(self.app.queue_db,
                 "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, meta, "
                 "retry_count, last_try_time) values (md5('q%d'), '<q%d@x>', 'h', '127.0.0.1', false, "
                 "'s@x.test', 'r%d@y.test', '{}'::jsonb, %d, %d)" % (i, i, i, i % 2, now))
        self.nav("Delivery queue")
        self.text_of("#queue-total", "3")
        self.type_into("#queue-search", "r1")
        self.click("#queue-find")
        self.text_of("#queue-matching", "1")
        self.click("#delete-search")
        self.cancel('The search "r1" matches 1 row of 3; it is deleted')
        self.type_into("#queue-search", " ")
        self.click("#queue-find")
        self.click("#delete-all")
        self.confirm("Every row (3 rows in all) is deleted with its message and not delivered.")
        self.visible("#queue-empty")
        self.assertEqual(int(psql(self.app.queue_db, "select count(*) from smtp_queue")), 0)

        # Every mailbox that is not archived.
        self.api.ok("POST", "/domains/%s/mailstorage/mailboxes/set_archive" % DOMAIN,
                    params={"email": self.USERS[0], "archive": "1"})
        self.nav(DOMAIN)
        self.nav("Mailboxes")
        self.visible("#mailbox-table")
        self.click("#delete-all")
        self.confirm("Every unarchived mailbox (2 unarchived mailboxes in all) is deleted",
                     "1 archived mailbox stays.")
        self.wait(lambda d: [e.get_attribute("data-mailbox") for e in
                             d.find_elements(By.CSS_SELECTOR, "#mailbox-table tbody tr")]
                  == [self.USERS[0]])
        boxes = self.api.ok("GET", "/domains/%s/mailstorage/mailboxes" % DOMAIN)["Mailboxes"]
        self.assertEqual([m["Email"] for m in boxes], [self.USERS[0]])

        # Every policy, then every pool.
        cidr = "/domains/%s/cidr_access" % DOMAIN
        for name in ("p1", "p2"):
            self.api.ok("POST", cidr + "/pools", json={"Name": name, "IPs": ["10.0.0.0/8"]})
        pool = self.api.ok("GET", cidr + "/pools")[0]["ID"]
        self.api.ok("POST", "/domains/%s/userdb/users/groups" % DOMAIN, json={"Name": "office", "Email": "office@" + DOMAIN})
        self.api.ok("POST", cidr + "/policy", json={"GroupName": "office", "Pools": [{"ID": pool}]})
        self.nav(DOMAIN)
        self.nav("CIDR access")
        self.click("#policies-delete-all")
        self.confirm("Every policy (1 policy in all) is deleted")
        self.click("#pools-delete-all")
        self.confirm("Every pool (2 pools in all) is deleted, and with it its place in every policy.")
        self.wait(lambda d: "No pools yet." in d.find_element(By.ID, "pools").text)
        self.assertEqual(self.api.ok("GET", cidr + "/pools"), [])
        self.assertEqual(self.api.ok("GET", cidr + "/policy"), [])


if __name__ == "__main__":
    unittest.main()
