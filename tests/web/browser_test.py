"""The administration frontend in Debian's headless chromium, driven by
selenium, against the real app with a settings database: login, deep links,
the domain list, renewal by the refresh cookie after a reload, logout, the
restart state, and server texts shown as text."""

import os
import shutil
import tempfile
import unittest
import warnings
from urllib.parse import urlparse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from web_app import ADMIN_PASSWORD, DOMAIN, WebApp

warnings.simplefilter("ignore", ResourceWarning)

USER = "joe@" + DOMAIN
USER_PASSWORD = "joe-secret"
HOSTILE = "<img src=x onerror=alert(1)>"
WAIT = 60


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--user-data-dir=" + profile, "--window-size=1200,900"):
        opts.add_argument(arg)
    # The console's messages, for the checks that a page logs no error.
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


class Frontend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = WebApp("web_browser", users={USER: USER_PASSWORD}, extra_domains=[HOSTILE])
        cls.app.__enter__()
        cls.profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        try:
            cls.driver = browser(cls.profile)
        except BaseException:
            cls.app.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.app.__exit__(None, None, None)

    def wait(self, cond):
        return WebDriverWait(self.driver, WAIT).until(cond)

    def visible(self, css):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def text_of(self, css, text):
        return self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))

    def log_in(self, user, password):
        form = self.visible("#login-form")
        form.find_element(By.NAME, "username").clear()
        form.find_element(By.NAME, "username").send_keys(user)
        form.find_element(By.NAME, "password").clear()
        form.find_element(By.NAME, "password").send_keys(password)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()

    def clear_cookies(self):
        # The refresh cookie's path is not the page's, so WebDriver's own
        # deletion does not reach it.
        self.driver.execute_cdp_cmd("Network.clearBrowserCookies", {})

    def assert_no_dialog(self):
        try:
            self.driver.switch_to.alert
        except NoAlertPresentException:
            return
        self.fail("a dialog opened")

    def test_admin_session_from_deep_link_to_restart(self):
        d = self.driver
        self.clear_cookies()
        deep = "/domains/" + DOMAIN
        d.get(self.app.base + deep)
        # The server sends the deep link to the application, which asks for a login.
        self.visible("#login-form")
        self.assertEqual(urlparse(d.current_url).query, "redirect=" + deep)
        self.log_in("admin", "wrong")
        self.text_of("#login-error", "Authorization failed")
        self.log_in("admin", ADMIN_PASSWORD)
        self.text_of("#domain-name", DOMAIN)
        self.assertEqual(urlparse(d.current_url).path, deep)
        names = [li.find_element(By.TAG_NAME, "a").text
                 for li in d.find_elements(By.CSS_SELECTOR, "#domain-list li")]
        self.assertEqual(sorted(names), sorted([DOMAIN, HOSTILE]))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#domain-list img"), [])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "img[src=x]"), [])
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#providers tbody td").text, "users")
        self.assert_no_dialog()
        # The hostile name's own page shows it as text as well.
        [link] = [a for a in d.find_elements(By.CSS_SELECTOR, "#domain-list a") if a.text == HOSTILE]
        link.click()
        self.text_of("#domain-name", HOSTILE)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main img"), [])
        self.assert_no_dialog()

        # A reload drops the token; the refresh cookie logs in again.
        d.get(self.app.base + deep)
        self.text_of("#domain-name", DOMAIN)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#login-form"), [])
        self.text_of("#username", "admin")

        d.find_element(By.ID, "logout").click()
        self.visible("#login-form")
        d.refresh()
        self.visible("#login-form")

        self.log_in("admin", ADMIN_PASSWORD)
        self.visible("#server-facts")
        passes = self.app.node.count("[System] Service restarted")
        d.find_element(By.ID, "restart").click()
        self.wait(EC.alert_is_present()).accept()
        self.text_of("#restarting", "Server is restarting")
        # The page comes back by itself once the new pass answers.
        self.visible("#server-facts")
        self.text_of("#username", "admin")
        self.assertEqual(self.app.node.count("[System] Service restarted"), passes + 1)

    def test_mailbox_user_sees_no_administration(self):
        d = self.driver
        self.clear_cookies()
        d.get(self.app.base + "/")
        self.log_in(USER, USER_PASSWORD)
        self.text_of("#username", USER)
        self.text_of("main h1", "Your account")
        self.assertEqual(d.find_elements(By.ID, "domain-list"), [])
        self.assertEqual(d.find_elements(By.ID, "restart"), [])
        d.find_element(By.ID, "logout").click()
        self.visible("#login-form")


class NotAnAdministrationServer(unittest.TestCase):
    def test_login_page_says_so(self):
        # A server that answers but not as the administration server: the
        # application's files served from a folder by Python's own server.
        import http.server
        import socketserver
        import threading
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
        site = tempfile.mkdtemp(prefix="orvo-site-")
        shutil.copytree(os.path.join(root, "admin"), site, dirs_exist_ok=True)
        shutil.copytree(os.path.join(root, "shared"), os.path.join(site, "assets", "shared"))

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=site, **kw)

            def log_message(self, *a):
                pass
        Quiet.extensions_map = dict(Quiet.extensions_map, **{".js": "text/javascript"})
        srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Quiet)
        t = threading.Thread(target=srv.serve_forever)
        t.start()
        profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        d = browser(profile)
        try:
            d.get("http://127.0.0.1:%d/" % srv.server_address[1])
            WebDriverWait(d, WAIT).until(EC.text_to_be_present_in_element(
                (By.CSS_SELECTOR, "#not-admin"), "Not an administration server"))
            self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#login-form"), [])
        finally:
            d.quit()
            srv.shutdown()
            t.join()
            srv.server_close()
            shutil.rmtree(profile, ignore_errors=True)
            shutil.rmtree(site, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
