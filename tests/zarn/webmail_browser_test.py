"""The webmail application in Debian's headless chromium, driven by
selenium, on the real app: mail arrives over SMTP (swaks) or IMAP APPEND,
every change the pages make is read back over imaplib, and HTML mail that
tries to run script or reach a loopback beacon is shown without either.
With ORVO_SHOTS_DIR set, screenshots of the login, the list and an open
message at 1280 and 390 pixels are saved there.

The class Renewal runs past an access token's end: it needs an app whose
version is not "dev" (ORVO_APP names such a build)."""

import email
import email.policy
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import zlib
from email.message import EmailMessage

import requests

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "web"))
from browser_test import browser  # noqa: E402
from zarn_test import ANN, JOE, PASSWORD, ImapBox, OrvoZarn, Session, plain_message  # noqa: E402
from orvo_server import eventually, psql  # noqa: E402

warnings.simplefilter("ignore", ResourceWarning)

WAIT = 90
SHOTS = os.environ.get("ORVO_SHOTS_DIR", "")
DIST = os.path.join(HERE, "..", "..", "internal", "engines", "zarn", "client", "web", "frontend",
                    "dist")
MAGENTA = (255, 0, 255)
GREEN = (0, 200, 0)


def solid_png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_pixels(data):
    """The RGB colours of a screenshot (8-bit RGB or RGBA, not interlaced)."""
    pos, idat, width, height, channels = 8, b"", 0, 0, 3
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            channels = 4 if ctype == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    out = set()
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, channels):
            out.add(tuple(line[x:x + 3]))
        prev = line
    return out


def near(colours, rgb, slack=24):
    return any(all(abs(c[i] - rgb[i]) <= slack for i in range(3)) for c in colours)


class Beacon:
    """A loopback HTTP server that counts the requests it gets."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(204)
                self.end_headers()

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class WebmailApp(OrvoZarn):
    def swaks(self, message, to=JOE, sender="bob@remote.test"):
        """Delivers a message over SMTP; returns once the server queued it."""
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.smtp_port),
                            "--from", sender, "--to", to, "--data", "-", "--timeout", "60"],
                           input=message.as_bytes(policy=email.policy.SMTP).replace(b"\r\n", b"\n"),
                           capture_output=True, timeout=180)
        out = (r.stdout + r.stderr).decode(errors="replace")
        if "250 " not in out.split("DATA", 1)[-1]:
            raise AssertionError("swaks: " + out)


def mail(subject, date, body="hello", sender="Bob <bob@remote.test>", to=JOE):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = date
    m.set_content(body)
    return m


class WebmailCase(unittest.TestCase):
    USERS = {JOE: PASSWORD, ANN: PASSWORD}

    @classmethod
    def setUpClass(cls):
        cls.app = WebmailApp(cls.__name__.lower(), users=dict(cls.USERS), tls=False)
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        self.downloads = tempfile.mkdtemp(prefix="orvo-downloads-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.addCleanup(shutil.rmtree, self.downloads, True)
        self.driver = browser(self.profile)
        self.addCleanup(self.driver.quit)
        self.driver.set_window_size(1280, 900)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    # ---- the browser

    def wait(self, cond, limit=WAIT):
        try:
            # The list is drawn again when a poll brings news: a look at
            # a row that went is taken again.
            return WebDriverWait(self.driver, limit,
                                 ignored_exceptions=[StaleElementReferenceException]).until(cond)
        except TimeoutException:
            self.fail("gave up waiting at %s; the page shows:\n%s" % (
                self.driver.current_url, self.driver.find_element(By.TAG_NAME, "body").text))

    def visible(self, css):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def click(self, css):
        el = self.wait(EC.element_to_be_clickable((By.CSS_SELECTOR, css)))
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
        el.click()

    def text_in(self, css, text):
        return self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))

    def imap(self, user=JOE):
        box = ImapBox(self.app, user)
        self.addCleanup(box.close)
        return box

    def go(self, path):
        self.driver.get(self.app.url(path))

    def login(self, user=JOE, password=PASSWORD, path="/"):
        self.go(path)
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").send_keys(user)
        form.find_element(By.NAME, "password").send_keys(password)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.visible("#folders .folder")

    def subjects(self):
        """The subjects of the list as shown, once it has been loaded."""
        def read(d):
            try:
                rows = d.find_elements(By.CSS_SELECTOR, "#mail-list li")
                if not rows or rows[0].get_attribute("class") == "empty" and \
                        rows[0].text == "Loading…":
                    return None
                # In a list of its own: an empty list is an answer too.
                return [[r.find_element(By.CSS_SELECTOR, ".subject").text
                         for r in rows if "mail" in r.get_attribute("class").split()]]
            except StaleElementReferenceException:
                return None
        return self.wait(read)[0]

    def wait_subjects(self, want):
        self.wait(lambda d: self.subjects() == want)

    def row(self, subject):
        path = "//ul[@id='mail-list']/li[.//span[@class='subject' and text()=%s]]" % \
            xpath_text(subject)
        return self.wait(EC.presence_of_element_located((By.XPATH, path)))

    def tick(self, subject):
        def do(d):
            try:
                box = self.row(subject).find_element(By.CSS_SELECTOR, "input.pick")
                if not box.is_selected():
                    box.click()
                return self.row(subject).find_element(By.CSS_SELECTOR, "input.pick").is_selected()
            except StaleElementReferenceException:
                return False
        self.wait(do)

    def open(self, subject):
        def do(d):
            try:
                self.row(subject).find_element(By.CSS_SELECTOR, "a.open").click()
                return True
            except StaleElementReferenceException:
                return False
        self.wait(do)
        self.text_in("#message-subject", subject)

    def open_folder(self, name):
        path = "//nav[@id='folders']//a[.//span[@class='folder-name' and text()=%s]]" % \
            xpath_text(name)
        def do(d):
            try:
                d.find_element(By.XPATH, path).click()
                return True
            except Exception:  # noqa: BLE001 - not there yet or drawn again
                return False
        self.wait(do)
        self.text_in("#folder-title", name)

    def shot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        d = self.driver
        for width in (1280, 390):
            d.set_window_size(width, 900)
            # The page settles at the new width before it is taken.
            self.wait(lambda d: d.execute_script("return window.innerWidth") <= width)
            d.save_screenshot(os.path.join(SHOTS, "%s-%d.png" % (name, width)))
        d.set_window_size(1280, 900)

    def frame_colours(self):
        frame = self.visible("#mail-html")
        return png_pixels(frame.screenshot_as_png)

    def flags(self, folder, subject, user=JOE):
        for flags, m in self.imap(user).messages(folder):
            if m["Subject"] == subject:
                return flags
        return None


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def xpath_text(s):
    if "'" not in s:
        return "'%s'" % s
    return "concat('%s')" % s.replace("'", "', \"'\", '")


class Reading(WebmailCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pdf = b"%PDF-1.4\n" + os.urandom(3000) + b"\n%%EOF\n"
        cls.inline = solid_png(120, 80, GREEN)
        cls.beacon = Beacon()
        plain = mail("Oldest plain note", "Mon, 07 Dec 2026 09:00:00 +0000",
                     body="Plain words\nsecond line <b>not bold</b>")
        files = mail("Report attached", "Tue, 08 Dec 2026 09:00:00 +0000", body="See the file.")
        files.add_attachment(cls.pdf, maintype="application", subtype="pdf",
                             filename="report.pdf")
        html = mail("Newest with picture", "Wed, 09 Dec 2026 09:00:00 +0000", body="fallback")
        html.add_alternative('<html><body><h1 style="font-family:sans-serif">Hello</h1>'
                             '<p>the picture:</p><img src="cid:pic@test" width="120" '
                             'height="80"></body></html>', subtype="html")
        html.get_payload()[1].add_related(cls.inline, maintype="image", subtype="png",
                                          cid="<pic@test>", filename="pic.png",
                                          disposition="inline")
        # One after the other, each in a second of its own: the list is
        # sorted by the arrival time, kept in whole seconds, and the queue
        # delivers what it holds in any order.
        box = ImapBox(cls.app)
        try:
            for n, m in enumerate((plain, files, html), 1):
                cls.app.swaks(m)
                if not eventually(lambda: len(box.subjects("INBOX")) == n, 120):
                    raise AssertionError("the mail did not arrive:\n" + cls.app.output())
                arrived = int(time.time())
                eventually(lambda: int(time.time()) > arrived, 10)
        finally:
            box.close()
        b = "http://127.0.0.1:%d" % cls.beacon.port
        hostile = mail("Hostile page", "Thu, 10 Dec 2026 09:00:00 +0000", body="fallback")
        hostile.add_alternative(
            '<html><head><script>document.documentElement.style.background="#ff00ff";'
            'fetch("%(b)s/script");new Image().src="%(b)s/script-img";</script>'
            '<meta http-equiv="refresh" content="0;url=%(b)s/refresh"></head>'
            '<body style="margin:0">'
            '<div style="background:#00c800;height:60px">green block</div>'
            '<a id="js" href="javascript:document.body.style.background=\'#ff00ff\';'
            'fetch(\'%(b)s/link\')" style="display:block;height:200px;font-size:40px;'
            'background:#fff">click me</a>'
            '<img src="x" onerror="document.body.style.background=\'#ff00ff\';'
            'fetch(\'%(b)s/onerror\')">'
            '<img src="%(b)s/remote.png"><svg><a href="javascript:fetch(\'%(b)s/svg\')">'
            '<text y="20">s</text></a></svg>'
            '</body></html>' % {"b": b}, subtype="html")
        cls.app.swaks(hostile, to=ANN)
        ann = ImapBox(cls.app, ANN)
        try:
            if not eventually(lambda: len(ann.subjects("INBOX")) == 1, 120):
                raise AssertionError("the mail did not arrive:\n" + cls.app.output())
        finally:
            ann.close()

    @classmethod
    def tearDownClass(cls):
        cls.beacon.stop()
        super().tearDownClass()

    def test_application_files_as_committed(self):
        for name in ("index.html", "favicon.ico", "assets/app.js", "assets/app.css",
                     "assets/api.js", "assets/dom.js", "assets/mailhtml.js", "assets/logo.png"):
            with self.subTest(name=name):
                r = requests.get(self.app.url("/" + name), timeout=60)
                self.assertEqual(r.status_code, 200)
                with open(os.path.join(DIST, name), "rb") as f:
                    self.assertEqual(r.content, f.read())
        self.go("/")
        self.visible("#login-form")
        self.assertEqual(self.driver.title, "Orvo")

    def test_list_open_seen_attachment_and_inline_image(self):
        self.go("/")
        self.visible("#login-form")
        self.shot("login")
        self.login()
        want = ["Newest with picture", "Report attached", "Oldest plain note"]
        self.wait_subjects(want)
        self.assertIn("unread", self.row("Report attached").get_attribute("class"))
        self.shot("list")

        self.open("Report attached")
        self.assertTrue(eventually(lambda: r"\Seen" in self.flags("INBOX", "Report attached"),
                                   60))
        self.click("button.attachment")
        path = os.path.join(self.downloads, "report.pdf")
        self.wait(lambda d: read_file(path) == self.pdf)

        self.click("#back")
        self.open("Newest with picture")
        self.wait(lambda d: near(self.frame_colours(), GREEN))
        self.assertTrue(eventually(lambda: r"\Seen" in self.flags("INBOX", "Newest with picture"),
                                   60))
        self.shot("message")

        self.click("#back")
        self.open("Oldest plain note")
        self.assertEqual(self.visible("#mail-plain").text,
                         "Plain words\nsecond line <b>not bold</b>")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#mail-plain b"), [])

    def test_hostile_html_runs_nothing(self):
        self.login(user=ANN)
        self.open("Hostile page")
        # The page's own green block shows: the frame was drawn.
        self.wait(lambda d: near(self.frame_colours(), GREEN))
        frame = self.visible("#mail-html")
        # The frame itself may run nothing and is of no origin of ours.
        sandbox = frame.get_attribute("sandbox").split()
        self.assertNotIn("allow-scripts", sandbox)
        self.assertNotIn("allow-same-origin", sandbox)
        self.assertIn("Content-Security-Policy", frame.get_attribute("srcdoc"))
        ActionChains(self.driver).move_to_element_with_offset(frame, 0, 0).click().perform()
        ActionChains(self.driver).move_to_element(frame).click().perform()
        # Something that would have run has had time to: the list polled
        # twice since.
        polls = self.driver.execute_script(
            "return performance.getEntriesByType('resource').filter("
            "e => e.name.endsWith('/backend/mailbox/mails')).length")
        self.wait(lambda d: d.execute_script(
            "return performance.getEntriesByType('resource').filter("
            "e => e.name.endsWith('/backend/mailbox/mails')).length") >= polls + 2)
        self.assertFalse(near(self.frame_colours(), MAGENTA))
        self.assertEqual(self.beacon.hits, [])
        self.assertEqual(len(self.driver.window_handles), 1)
        self.assertEqual(self.driver.execute_script("return document.title"), "Orvo")


class Filing(WebmailCase):
    def test_flag_move_delete_and_for_good(self):
        box = self.imap()
        for i, subject in enumerate(("Bulk one", "Bulk two", "Bulk three", "Bulk four")):
            box.append("INBOX", plain_message(subject, date="Mon, 07 Dec 2026 1%d:00:00 +0000"
                                              % i))
        trash = Session(self.app).folder_key("Trash")
        self.login()
        self.wait(lambda d: set(self.subjects()) >= {"Bulk one", "Bulk four"})

        self.tick("Bulk one")
        self.click("#act-flag")
        self.assertTrue(eventually(lambda: r"\Flagged" in self.flags("INBOX", "Bulk one"), 60))
        self.wait(lambda d: "flagged" in self.row("Bulk one").get_attribute("class"))

        # A new folder, made in the page, to move into.
        self.click(".manage summary")
        self.visible("#folder-name").send_keys("Projects")
        self.click("#folder-form button[type=submit]")
        self.visible("#folders a[data-key='Projects']")
        self.assertIn("Projects", box.folders())
        self.tick("Bulk two")
        Select(self.visible("#move-target")).select_by_value("Projects")
        self.click("#act-move")
        self.assertTrue(eventually(lambda: box.subjects("Projects") == ["Bulk two"]
                                   and "Bulk two" not in box.subjects("INBOX"), 60))
        self.wait(lambda d: "Bulk two" not in self.subjects())

        # A copy stays in the folder as well.
        self.tick("Bulk one")
        Select(self.visible("#move-target")).select_by_value("Projects")
        self.click("#act-copy")
        self.assertTrue(eventually(lambda: sorted(box.subjects("Projects"))
                                   == ["Bulk one", "Bulk two"], 60))
        self.assertIn("Bulk one", box.subjects("INBOX"))

        self.wait(lambda d: not self.row("Bulk one").find_element(
            By.CSS_SELECTOR, "input.pick").is_selected())
        self.tick("Bulk three")
        self.click("#act-delete")
        self.assertTrue(eventually(lambda: "Bulk three" in box.subjects(trash)
                                   and "Bulk three" not in box.subjects("INBOX"), 60))

        # Shift+Delete on the selection deletes for good.
        self.wait(lambda d: "Bulk three" not in self.subjects())
        self.tick("Bulk four")
        self.driver.find_element(By.TAG_NAME, "body").click()
        ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.DELETE) \
            .key_up(Keys.SHIFT).perform()
        self.assertTrue(eventually(lambda: "Bulk four" not in box.subjects("INBOX"), 60))
        self.assertNotIn("Bulk four", box.subjects(trash))

        # An empty folder is deleted from its own page.
        if self.driver.find_element(By.CSS_SELECTOR, ".manage").get_attribute("open") is None:
            self.click(".manage summary")
        self.visible("#folder-name").send_keys("Scratch")
        self.click("#folder-form button[type=submit]")
        self.open_folder("Scratch")
        self.click("#folder-delete")
        self.wait(EC.alert_is_present()).accept()
        self.assertTrue(eventually(lambda: "Scratch" not in box.folders(), 60))
        self.wait(EC.invisibility_of_element_located((By.CSS_SELECTOR,
                                                      "#folders a[data-key='Scratch']")))

    def test_bulk_unread_past_the_page_and_page_size(self):
        box = self.imap()
        box.imap.create("Backlog")
        for i in range(12):
            box.append("Backlog", plain_message("Unread %02d" % i,
                                                   date="Tue, 08 Dec 2026 10:%02d:00 +0000" % i),
                       r"(\Seen)" if i % 4 == 0 else "")
        self.login()
        self.open_folder("Backlog")
        Select(self.visible("#page-size")).select_by_value("10")
        self.wait(lambda d: len(self.subjects()) == 10)
        self.text_in("#page-note", "of 12")
        # The page size is kept in the user's settings.
        self.driver.refresh()
        self.text_in("#folder-title", "Backlog")
        self.wait(lambda d: len(self.subjects()) == 10)
        self.assertEqual(Select(self.visible("#page-size")).first_selected_option
                         .get_attribute("value"), "10")
        Select(self.visible("#select-batch")).select_by_value("unread")
        self.text_in("#selection-note", "All unread")
        self.click("#act-seen")
        self.assertTrue(eventually(lambda: all(r"\Seen" in f for f, _ in
                                               box.messages("Backlog")), 60))
        self.assertEqual(len(box.messages("Backlog")), 12)


class Composing(WebmailCase):
    def test_send_with_suggestion_and_attachment_then_draft(self):
        data = os.urandom(5000)
        path = os.path.join(self.downloads, "notes.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.login()
        self.click("#compose-button")
        self.visible("#compose-from")
        self.assertEqual(self.visible("#compose-from").get_attribute("value"), JOE)
        self.visible("#compose-to").send_keys("ann")
        self.click("#suggest-to button.suggestion[data-address='%s']" % ANN)
        self.assertEqual(self.visible("#compose-to").get_attribute("value"), ANN + ", ")
        self.visible("#compose-subject").send_keys("Lunch on Friday")
        self.visible("#compose-text").send_keys("Shall we <meet>?\nAt noon.")
        self.driver.find_element(By.ID, "compose-files").send_keys(path)
        self.click("#send")
        self.text_in("#status", "Message sent.")

        ann = self.imap(ANN)
        self.assertTrue(eventually(lambda: "Lunch on Friday" in ann.subjects("INBOX"), 120))
        got = next(m for _, m in ann.messages("INBOX") if m["Subject"] == "Lunch on Friday")
        self.assertEqual(got["From"], JOE)
        self.assertEqual({p.get_filename(): p.get_content() for p in got.iter_attachments()},
                         {"notes.bin": data})
        html = got.get_body(("html",)).get_content()
        self.assertIn("Shall we &#60;meet&#62;?<br>At noon.", html)
        self.assertEqual(got.get_body(("plain",)).get_content().strip(),
                         "Shall we <meet>?\nAt noon.")
        box = self.imap()
        sent, drafts = (Session(self.app).folder_key(k) for k in ("Sent", "Drafts"))
        self.assertIn("Lunch on Friday", box.subjects(sent))

        self.click("#compose-button")
        self.visible("#compose-subject").send_keys("Half written")
        self.click("#save-draft")
        self.text_in("#status", "Draft saved.")
        self.assertTrue(eventually(lambda: "Half written" in box.subjects(drafts), 60))
        self.assertIn(r"\Draft", self.flags(drafts, "Half written"))

    def test_refusal_shown_in_the_form(self):
        self.login()
        self.click("#compose-button")
        self.visible("#compose-to").send_keys(ANN)
        self.click("#send")
        self.text_in("#compose-status", "subject is required")
        self.visible("#compose")


class Sessions(WebmailCase):
    def test_wrong_password_stays_on_the_form(self):
        self.go("/")
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").send_keys(JOE)
        form.find_element(By.NAME, "password").send_keys("wrong")
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.text_in("#login-error", "Authorization failed")
        self.visible("#login-form")
        self.assertEqual(self.driver.find_elements(By.ID, "folders"), [])
        self.assertEqual(self.driver.get_cookies(), [])

    def test_redirect_reload_and_ended_session(self):
        box = self.imap()
        box.imap.create("Deep")
        box.append("Deep", plain_message("Deep one"))
        # The server sends an unknown path to /?redirect=...: the view opens
        # after the login.
        self.login(path="/mail/Deep")
        self.text_in("#folder-title", "Deep")
        self.wait_subjects(["Deep one"])
        self.assertEqual(self.driver.current_url, self.app.url("/mail/Deep"))
        # A reload renews the session through the refresh cookie.
        self.driver.refresh()
        self.text_in("#folder-title", "Deep")
        self.assertEqual(self.driver.find_elements(By.ID, "login-form"), [])
        # Neither storage nor a readable cookie holds a token.
        held = self.driver.execute_script(
            "return JSON.stringify([Object.entries(localStorage), "
            "Object.entries(sessionStorage), document.cookie])")
        self.assertEqual(held, '[[],[],""]')
        # Mail that arrives is seen by the poll.
        box.append("Deep", plain_message("Deep two", date="Tue, 08 Dec 2026 10:00:00 +0000"))
        self.wait(lambda d: "Deep two" in self.subjects())
        # The session's row goes: the next call fails, so does its renewal,
        # and the page is back at the login form.
        psql(self.app.db, "delete from auth_sessions where email = '%s'" % JOE)
        self.visible("#login-form")
        self.text_in("#login-error", "session has ended")
        self.login(path="/mail/Deep")
        self.text_in("#folder-title", "Deep")

    def test_newer_restart_time_reads_the_settings_again(self):
        self.login()
        self.wait_subjects([])
        self.assertEqual(Select(self.visible("#page-size")).first_selected_option
                         .get_attribute("value"), "25")
        # Another client changes the settings; the page learns of it only
        # when a reply carries a newer restart time of the cluster.
        other = Session(self.app, fingerprint="fp-other")
        other.ok(other.post("/backend/user/settings", {"userSettings": {"pageSize": 50}}))
        psql(self.app.db, "update cluster_status set data = jsonb_set(data, '{last_restart_ts}', "
                          "to_jsonb(to_char(now() at time zone 'UTC' + interval '1 hour', "
                          "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')))")
        self.wait(lambda d: Select(d.find_element(By.ID, "page-size")).first_selected_option
                  .get_attribute("value") == "50", 180)
        self.assertEqual(self.driver.find_elements(By.ID, "login-form"), [])

    def test_logout(self):
        self.login()
        self.click("#logout")
        self.visible("#login-form")
        self.driver.refresh()
        self.visible("#login-form")
        self.assertEqual(psql(self.app.db, "select count(*) from auth_sessions where email = '%s'"
                              % JOE), "0")


class Renewal(WebmailCase):
    """Runs past the access token's end (5 minutes on a version that is not
    "dev"): the page renews it through the refresh cookie and goes on
    polling without a new login."""

    def test_polling_goes_on_past_the_token(self):
        r = requests.post(self.app.url("/backend/auth/zarn/login"), timeout=60, json={
            "username": ANN, "password": PASSWORD, "fingerprint": "fp-version"})
        version = requests.get(self.app.url("/backend/user/settings"), timeout=60, headers={
            "Authorization": "Bearer " + r.json()["accessToken"]}).json()["serverSettings"]
        self.assertNotEqual(version["version"], "dev", "tokens of a dev server live 24 hours")
        self.login()
        self.wait_subjects([])
        self.driver.execute_script("performance.setResourceTimingBufferSize(100000);"
                                   "performance.clearResourceTimings()")
        refreshes = ("return performance.getEntriesByType('resource').filter("
                     "e => e.name.endsWith('/backend/auth/zarn/refresh')).length")

        def renewed(d):
            self.assertEqual(d.find_elements(By.ID, "login-form"), [], "back at the login form")
            return d.execute_script(refreshes) >= 1
        self.wait(renewed, 480)
        self.app.swaks(mail("After the renewal", "Wed, 09 Dec 2026 09:00:00 +0000"))
        self.wait(lambda d: renewed(d) and "After the renewal" in self.subjects(), 180)
        self.assertEqual(self.driver.find_elements(By.ID, "login-form"), [])


if __name__ == "__main__":
    unittest.main()
