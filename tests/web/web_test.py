"""The web administration API of the real app, with curl and Python requests:
the reply envelope, static files, CORS, logins, refresh and logout, the token
refusals, two nodes on one settings database and the cluster restart."""

import subprocess
import threading
import time
import unittest
import warnings

import requests

from web_app import (ADMIN_PASSWORD, DOMAIN, BareApp, WebApp, claims_for, eventually, forge,
                     now, psql)

USER = "joe@" + DOMAIN
USER_PASSWORD = "joe-secret"
LOGIN = "/backend/auth/ui/login"
REFRESH = "/backend/auth/ui/refresh"
LOGOUT = "/backend/auth/ui/logout"
warnings.simplefilter("ignore", ResourceWarning)

NOT_FOUND = {"error": "Not Found", "result": []}
UNAUTHORIZED = {"error": "Unauthorized", "result": []}
AUTH_FAILED = {"error": "Authorization failed", "result": []}
# What the frontend sends with every call, and a form of another site cannot.
FRONTEND = {"X-Requested-With": "XMLHttpRequest"}


def curl(*args):
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "30"] + list(args),
                         capture_output=True, text=True, check=True)
    return out.stdout


def header_lines(raw, name):
    return [l.split(":", 1)[1].strip() for l in raw.replace("\r", "").split("\n")
            if l.lower().startswith(name.lower() + ":")]


def login(base, user, password, fp="fp-1"):
    s = requests.Session()
    r = s.post(base + LOGIN, json={"username": user, "password": password, "fingerprint": fp},
               timeout=60)
    return s, r


def bearer(token):
    return {"Authorization": "Bearer " + token}


class Bare(unittest.TestCase):
    """An app without a settings database."""

    @classmethod
    def setUpClass(cls):
        cls.app = BareApp()
        try:
            cls.app.start()
        except BaseException:
            cls.app.stop()
            raise
        cls.base = cls.app.base

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_envelope_and_redirects(self):
        cases = [
            ("GET", "/backend/ping", 200, {"error": "", "result": True}, None),
            ("POST", "/backend/ping", 405, {"error": "Method Not Allowed", "result": []}, None),
            ("GET", "/backend/nothing", 404, NOT_FOUND, None),
            ("GET", "/backendx", 404, NOT_FOUND, None),
            ("GET", "/backend/admin/server_meta", 401, UNAUTHORIZED, None),
            ("GET", "/domains/list?tab=2", 307, None, "/?redirect=/domains/list?tab=2"),
            ("POST", "/anything", 307, None, "/?redirect=/anything"),
            ("GET", "/mockServiceWorker.js", 307, None, "/?redirect=/mockServiceWorker.js"),
            ("POST", REFRESH, 422, {"error": "RefreshToken is required", "result": []}, None),
            ("POST", LOGIN, 422, None, None),
        ]
        for method, path, status, body, location in cases:
            r = requests.request(method, self.base + path, allow_redirects=False, timeout=30,
                                 data="{" if path == LOGIN else None,
                                 headers={"Content-Type": "application/json"})
            self.assertEqual(r.status_code, status, path)
            if body is not None:
                self.assertEqual(r.json(), body, path)
            if location is not None:
                self.assertEqual(r.headers["Location"], location, path)
        # A body that does not decode: the decoder's text in the envelope.
        r = requests.post(self.base + LOGIN, data="{", headers={"Content-Type": "application/json"},
                          timeout=30)
        self.assertNotEqual(r.json()["error"], "")
        self.assertEqual(r.json()["result"], [])

    def test_static_files(self):
        r = requests.get(self.base + "/", timeout=30)
        self.assertEqual(r.status_code, 200)
        self.assertIn("<title>Orvo administration</title>", r.text)
        self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
        r = requests.get(self.base + "/assets", allow_redirects=False, timeout=30)
        self.assertEqual((r.status_code, r.headers["Location"]), (301, "/assets/"))
        # A path that would make the location another host's.
        for path in ("//evil.example/..", "//evil.example/../assets", "/\\\\evil.example/../assets"):
            raw = curl("--path-as-is", "-i", self.base + path)
            loc = header_lines(raw, "Location")
            self.assertEqual(len(loc), 1, raw)
            self.assertTrue(loc[0].startswith("/") and not loc[0].startswith("//")
                            and not loc[0].startswith("/\\"), loc)
        full = requests.get(self.base + "/favicon.ico", timeout=30)
        part = requests.get(self.base + "/favicon.ico", headers={"Range": "bytes=2-5"}, timeout=30)
        self.assertEqual(part.status_code, 206)
        self.assertEqual(part.content, full.content[2:6])
        self.assertEqual(part.headers["Content-Range"], "bytes 2-5/%d" % len(full.content))
        same = requests.get(self.base + "/favicon.ico", timeout=30,
                            headers={"If-Modified-Since": full.headers["Last-Modified"]})
        self.assertEqual(same.status_code, 304)
        self.assertEqual(same.content, b"")
        old = requests.get(self.base + "/favicon.ico", timeout=30,
                           headers={"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual(old.status_code, 200)
        raw = curl("--compressed", "-i", self.base + "/assets/app.js")
        self.assertEqual(header_lines(raw, "Content-Encoding"), ["gzip"])
        self.assertIn("import", raw)
        self.assertEqual(header_lines(curl("-i", self.base + "/assets/app.js"), "Content-Encoding"), [])

    def test_cors(self):
        pre = {"Access-Control-Request-Method": "POST",
               "Access-Control-Request-Headers": "content-type"}
        r = requests.options(self.base + LOGIN, headers=dict(pre, Origin="http://localhost:7777"),
                             timeout=30)
        self.assertEqual(r.status_code, 204)
        self.assertEqual(r.headers["Access-Control-Allow-Origin"], "http://localhost:7777")
        self.assertEqual(r.headers["Access-Control-Allow-Credentials"], "true")
        self.assertEqual(r.headers["Access-Control-Allow-Methods"], "GET,HEAD,PUT,PATCH,POST,DELETE")
        self.assertIn("Authorization", r.headers["Access-Control-Allow-Headers"])
        self.assertNotIn("Access-Control-Max-Age", r.headers)
        for origin in ("http://localhost:7778", "http://evil.example", "null"):
            r = requests.options(self.base + LOGIN, headers=dict(pre, Origin=origin), timeout=30)
            self.assertEqual(r.status_code, 204)
            self.assertFalse([h for h in r.headers if h.lower().startswith("access-control-")],
                             origin)
        r = requests.get(self.base + "/backend/ping", headers={"Origin": "http://localhost:8808"},
                         timeout=30)
        self.assertEqual(r.headers["Access-Control-Allow-Origin"], "http://localhost:8808")
        self.assertEqual(r.headers["Access-Control-Expose-Headers"], "X-Orvo-TS")

    def test_admin_login_without_settings_database(self):
        raw = curl("-i", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                   '{"username":"admin","password":"%s","fingerprint":"f"}' % ADMIN_PASSWORD,
                   self.base + LOGIN)
        cookies = header_lines(raw, "Set-Cookie")
        self.assertEqual(len(cookies), 2, raw)
        self.assertEqual(cookies[0], "RefreshToken=; Path=/backend/auth/ui; HttpOnly; SameSite=Strict; Max-Age=0")
        # The in-memory session has no refresh token and lives 30 days.
        prefix = "RefreshToken=; Path=/backend/auth/ui; HttpOnly; SameSite=Strict; Max-Age="
        self.assertTrue(cookies[1].startswith(prefix), cookies[1])
        self.assertAlmostEqual(int(cookies[1][len(prefix):]), 2592000, delta=60)

        s, r = login(self.base, "admin", ADMIN_PASSWORD)
        self.assertEqual(r.status_code, 200)
        data = r.json()["result"]
        self.assertEqual((data["username"], data["isAdmin"]), ("admin", True))
        self.assertNotIn("session", data)
        meta = requests.get(self.base + "/backend/admin/server_meta", headers=bearer(data["accessToken"]),
                            timeout=30).json()
        self.assertEqual(meta["error"], "")
        m = meta["result"]
        self.assertEqual(m["Domains"], [])
        self.assertFalse(m["SettingsDBExist"] or m["MigrationMode"] or m["SettingsDBBGTasksSupport"])
        # A path of no route answers 404 behind the admin guard too.
        r = requests.get(self.base + "/backend/admin/no/such/page",
                         headers=bearer(data["accessToken"]), timeout=30)
        self.assertEqual((r.status_code, r.json()), (404, NOT_FOUND))
        # The dashboard without a settings database: no domains, no counts.
        board = requests.get(self.base + "/backend/admin/dashboard",
                             headers=bearer(data["accessToken"]), timeout=30).json()["result"]
        self.assertEqual((board["Domains"], board["MailboxBlock"]), ([], {"Used": 0, "Archived": 0}))
        self.assertEqual(board["AntispamBlock"]["Type"], "Milter-agent")
        for user, password in (("admin", "wrong"), ("Admin", ADMIN_PASSWORD), ("joe@x.org", "y"),
                               ("admin", "")):
            _, r = login(self.base, user, password)
            self.assertEqual((r.status_code, r.json()), (422, AUTH_FAILED), user)
        self.assertEqual(s.post(self.base + LOGOUT, headers=FRONTEND, timeout=30).json(), {"error": "", "result": None})

    def test_restart_without_settings_database_starts_a_new_pass(self):
        s, r = login(self.base, "admin", ADMIN_PASSWORD)
        token = r.json()["result"]["accessToken"]
        seen = []
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                try:
                    p = requests.get(self.base + "/backend/ping", timeout=5)
                    seen.append((p.status_code, p.text))
                except requests.RequestException:
                    seen.append((0, ""))
        t = threading.Thread(target=poll)
        t.start()
        try:
            r = requests.post(self.base + "/backend/admin/restart", headers=bearer(token), timeout=60)
            self.assertEqual(r.json(), {"error": "", "result": None})
            self.assertTrue(eventually(lambda: "[System] Service restarted" in self.app.output(), 60),
                            self.app.output())
            self.assertTrue(eventually(lambda: seen and seen[-1][0] == 200, 60))
        finally:
            stop.set()
            t.join()
        self.assertIn((503, '{"error":"Server is restarting","result":[]}'), seen)


class BareBans(unittest.TestCase):
    def test_failed_admin_logins_are_banned_in_memory(self):
        app = BareApp()
        try:
            app.start()
            outcomes = []
            for _ in range(5):
                try:
                    _, r = login(app.base, "admin", "guess")
                    outcomes.append(r.status_code)
                except requests.ConnectionError:
                    outcomes.append("closed")
            # The failure that bans the address closes its connection.
            self.assertEqual(outcomes, [422, 422, 422, 422, "closed"])
            _, r = login(app.base, "admin", ADMIN_PASSWORD)
            self.assertEqual((r.status_code, r.json()), (422, AUTH_FAILED))
            self.assertIn("[WEB] Banned. User [admin]. Client [127.0.0.1]", app.output())
            self.assertIn("[Security] Client IP 127.0.0.1 banned.", app.output())
        finally:
            app.stop()


class Directory(unittest.TestCase):
    """An app with a settings database and a directory user. Failed logins
    are counted but never ban, so that the tests can count them."""

    @classmethod
    def setUpClass(cls):
        cls.app = WebApp("web_dir", users={USER: USER_PASSWORD},
                         security={"MaxFailedAuthAttempts": 100000, "FailedAuthWhitelist": []})
        cls.app.__enter__()
        cls.base = cls.app.base

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def check_login_cycle(self, user, password, is_admin):
        raw = curl("-i", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                   '{"username":"%s","password":"%s","fingerprint":"fp-1"}' % (user, password),
                   self.base + LOGIN)
        cookies = header_lines(raw, "Set-Cookie")
        self.assertEqual(len(cookies), 2, raw)
        self.assertEqual(cookies[0], "RefreshToken=; Path=/backend/auth/ui; HttpOnly; SameSite=Strict; Max-Age=0")
        value, path, httponly, samesite, maxage = [p.strip() for p in cookies[1].split(";")]
        self.assertTrue(value.startswith("RefreshToken=") and len(value) > 40, value)
        self.assertEqual((path, httponly, samesite), ("Path=/backend/auth/ui", "HttpOnly", "SameSite=Strict"))
        self.assertLessEqual(604790, int(maxage.split("=")[1]))
        self.assertLess(int(maxage.split("=")[1]), 604800)

        s, r = login(self.base, user, password)
        first = r.json()["result"]
        self.assertEqual((first["username"], first["isAdmin"]), (user, is_admin))
        cookie = s.cookies.get("RefreshToken", path="/backend/auth/ui")
        meta_path = "/backend/admin/server_meta" if is_admin else "/backend/user/meta"
        self.assertEqual(requests.get(self.base + meta_path, headers=bearer(first["accessToken"]),
                                      timeout=30).status_code, 200)
        r = s.post(self.base + REFRESH, json={"fingerprint": "fp-1"}, timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        second = r.json()["result"]
        self.assertNotEqual(second["accessToken"], first["accessToken"])
        self.assertEqual(requests.get(self.base + meta_path, headers=bearer(second["accessToken"]),
                                      timeout=30).status_code, 200)
        # The first cookie worked once.
        r = requests.post(self.base + REFRESH, json={"fingerprint": "fp-1"},
                          cookies={"RefreshToken": cookie}, timeout=30)
        self.assertEqual((r.status_code, r.json()), (401, UNAUTHORIZED))
        # Another fingerprint ends the session; the right one cannot bring it back.
        current = s.cookies.get("RefreshToken", path="/backend/auth/ui")
        r = requests.post(self.base + REFRESH, json={"fingerprint": "fp-2"},
                          cookies={"RefreshToken": current}, timeout=30)
        self.assertEqual(r.status_code, 401)
        r = requests.post(self.base + REFRESH, json={"fingerprint": "fp-1"},
                          cookies={"RefreshToken": current}, timeout=30)
        self.assertEqual(r.status_code, 401)
        # Logout ends the session: its refresh and its access tokens stop.
        s, r = login(self.base, user, password, fp="fp-3")
        token = r.json()["result"]["accessToken"]
        self.assertEqual(s.post(self.base + LOGOUT, headers=FRONTEND, timeout=30).json(), {"error": "", "result": None})
        self.assertEqual(s.post(self.base + REFRESH, json={"fingerprint": "fp-3"}, timeout=30).status_code, 401)
        r = requests.get(self.base + meta_path, headers=bearer(token), timeout=30)
        self.assertEqual((r.status_code, r.json()), (401, UNAUTHORIZED))
        # A used cookie still logs out without complaint.
        self.assertEqual(requests.post(self.base + LOGOUT, cookies={"RefreshToken": cookie},
                                       headers=FRONTEND, timeout=30).status_code, 200)

    def test_admin_login_refresh_logout(self):
        self.check_login_cycle("admin", ADMIN_PASSWORD, True)

    def test_directory_user_login_refresh_logout(self):
        self.check_login_cycle(USER, USER_PASSWORD, False)
        for user, password in ((USER, "wrong"), ("nobody@" + DOMAIN, "x"), ("admin", "wrong"),
                               ("Admin", ADMIN_PASSWORD)):
            _, r = login(self.base, user, password)
            self.assertEqual((r.status_code, r.json()), (422, AUTH_FAILED), user)

    def test_token_refusals(self):
        _, r = login(self.base, USER, USER_PASSWORD, fp="fp-t")
        user_token = r.json()["result"]["accessToken"]
        _, r = login(self.base, "admin", ADMIN_PASSWORD, fp="fp-t")
        admin_token = r.json()["result"]["accessToken"]
        key = self.app.signing_key()
        seal_key = self.app.sealing_key
        live = claims_for(seal_key, "admin", True, "fp-t", now() + 300)
        dead = claims_for(seal_key, "admin", True, "fp-t", now() - 5)
        head = {"alg": "HS256", "typ": "JWT"}
        altered = admin_token[:-4] + ("AAAA" if admin_token[-4:] != "AAAA" else "BBBB")
        # The forged HS256 token of a live session passes: the refusals
        # below are for what differs.
        r = requests.get(self.base + "/backend/admin/server_meta",
                         headers=bearer(forge(head, live, key, "sha256")), timeout=30)
        self.assertEqual(r.status_code, 200, r.text)

        before = self.app.failed_logins()
        # A mailbox user's token on the admin routes counts nothing.
        for _ in range(3):
            r = requests.get(self.base + "/backend/admin/server_meta", headers=bearer(user_token),
                             timeout=30)
            self.assertEqual((r.status_code, r.json()), (401, UNAUTHORIZED))
        self.assertEqual(self.app.failed_logins(), before)
        # An expired token that is otherwise sound counts nothing either.
        for _ in range(3):
            r = requests.get(self.base + "/backend/admin/server_meta",
                             headers=bearer(forge(head, dead, key, "sha256")), timeout=30)
            self.assertEqual((r.status_code, r.json()), (401, UNAUTHORIZED))
        self.assertEqual(self.app.failed_logins(), before)

        refused = [
            ("altered byte", altered),
            ("alg none", forge({"alg": "none", "typ": "JWT"}, live)),
            ("alg HS512", forge({"alg": "HS512", "typ": "JWT"}, live, key, "sha512")),
            ("another key", forge(head, live, key + "x", "sha256")),
            ("not a token", "abc"),
        ]
        for name, token in refused:
            r = requests.get(self.base + "/backend/admin/server_meta", headers=bearer(token), timeout=30)
            self.assertEqual((r.status_code, r.json()), (401, UNAUTHORIZED), name)
        for scheme in ("bearer ", "Basic "):
            r = requests.get(self.base + "/backend/user/meta",
                             headers={"Authorization": scheme + user_token}, timeout=30)
            self.assertEqual(r.status_code, 401, scheme)
        self.assertEqual(self.app.failed_logins(), before + len(refused) + 2)

    def test_server_meta_with_a_settings_database(self):
        _, r = login(self.base, "admin", ADMIN_PASSWORD)
        token = r.json()["result"]["accessToken"]
        m = requests.get(self.base + "/backend/admin/server_meta", headers=bearer(token),
                         timeout=30).json()["result"]
        self.assertTrue(m["SettingsDBExist"])
        self.assertTrue(m["SettingsDBBGTasksSupport"])
        self.assertEqual(m["Version"], "dev")
        self.assertEqual(m["Domains"], [{"Name": DOMAIN, "AdvancedFeaturesSupport": True,
                                         "UDBProviders": [{"Name": "users", "SID": "users",
                                                           "Type": "pgsqlUserDB"}],
                                         "IsRenaming": False}])
        _, r = login(self.base, USER, USER_PASSWORD)
        meta = requests.get(self.base + "/backend/user/meta",
                            headers=bearer(r.json()["result"]["accessToken"]), timeout=30).json()
        self.assertEqual(meta, {"error": "", "result": {"AdvancedFeaturesSupport": True, "Version": "dev"}})


class TwoNodes(unittest.TestCase):
    """Two nodes on one settings database with one sealing key."""

    def test_tokens_travel_and_a_restart_reaches_both(self):
        app = WebApp("web_two", users={USER: USER_PASSWORD})
        second = None
        try:
            app.start()
            second, base_b = app.second_node("b")
            base_a = app.base
            s, r = login(base_a, USER, USER_PASSWORD)
            token = r.json()["result"]["accessToken"]
            self.assertEqual(requests.get(base_b + "/backend/user/meta", headers=bearer(token),
                                          timeout=30).status_code, 200)
            # The refresh cookie made on one node is taken by the other.
            cookie = s.cookies.get("RefreshToken", path="/backend/auth/ui")
            r = requests.post(base_b + REFRESH, json={"fingerprint": "fp-1"},
                              cookies={"RefreshToken": cookie}, timeout=60)
            self.assertEqual(r.status_code, 200, r.text)
            _, r = login(base_b, "admin", ADMIN_PASSWORD)
            admin = r.json()["result"]["accessToken"]
            self.assertEqual(requests.get(base_a + "/backend/admin/server_meta", headers=bearer(admin),
                                          timeout=30).status_code, 200)

            seen = {"ping": [], "preflight": []}
            stop = threading.Event()

            def poll():
                while not stop.is_set():
                    for what in ("ping", "preflight"):
                        try:
                            if what == "ping":
                                p = requests.get(base_a + "/backend/ping", timeout=5)
                                seen[what].append((p.status_code, p.text, time.monotonic()))
                            else:
                                p = requests.options(base_a + LOGIN, timeout=5, headers={
                                    "Origin": "http://localhost:7777",
                                    "Access-Control-Request-Method": "POST"})
                                seen[what].append((p.status_code,
                                                   p.headers.get("Access-Control-Allow-Origin"),
                                                   time.monotonic()))
                        except requests.RequestException:
                            seen[what].append((0, None, time.monotonic()))
            t = threading.Thread(target=poll)
            t.start()
            try:
                r = requests.post(base_a + "/backend/admin/restart", headers=bearer(admin), timeout=60)
                self.assertEqual(r.json(), {"error": "", "result": None})
                for node in (app.node, second):
                    self.assertTrue(eventually(
                        lambda: node.count("[System] Service restarted") == 1, 60), node.output())
                self.assertTrue(eventually(lambda: seen["ping"] and seen["ping"][-1][0] == 200, 60))
            finally:
                stop.set()
                t.join()
            restarting = [at for code, text, at in seen["ping"]
                          if (code, text) == (503, '{"error":"Server is restarting","result":[]}')]
            self.assertTrue(restarting, seen["ping"])
            # While the node answered 503, preflights were still answered.
            during = [p for p in seen["preflight"] if restarting[0] <= p[2] <= restarting[-1]]
            self.assertTrue(all(p[0] in (204, 0) for p in during), during)
            self.assertTrue(all(p[1] == "http://localhost:7777" for p in during if p[0] == 204), during)
            # The sessions live on in the settings database.
            # A node that has just restarted may still be binding its listener.
            def meta_ok(base):
                try:
                    return requests.get(base + "/backend/user/meta", headers=bearer(token),
                                        timeout=30).status_code == 200
                except requests.RequestException:
                    return False
            for base in (base_a, base_b):
                self.assertTrue(eventually(lambda: meta_ok(base), 60))
        finally:
            if second:
                second.stop()
            app.stop()


if __name__ == "__main__":
    unittest.main()
