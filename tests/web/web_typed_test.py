"""Typed operations on the real app (the build with the typed test engine),
with curl and Python requests: input checks answered by problem documents
before the handler runs, 204 for an empty output, a raw byte body byte for
byte, the typed token guard with its refusals and failed-login counts, and
the OpenAPI document checked by swagger-parser."""

import hashlib
import json
import os
import socket
import subprocess
import unittest
import warnings

import requests
import yaml

from web_app import (ADMIN_PASSWORD, DOMAIN, BareApp, WebApp, claims_for, eventually, forge,
                     free_port, now)
from web_test import bearer, curl, header_lines

warnings.simplefilter("ignore", ResourceWarning)

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_TOOLS = os.environ["ORVO_NODE_TOOLS"]
USER = "ann@" + DOMAIN
USER_PASSWORD = "ann-secret"
PROBLEM = "application/problem+json"

# Every operation of the test engine: method, path, its parameters
# ("in:name:required") and the media type of its body.
OPERATIONS = [
    ("post", "/backend/auth/test/logout", "POST/logout", ["cookie:RefreshToken:True"], None),
    ("post", "/backend/auth/test/login", "POST/login", [], "application/json"),
    ("get", "/backend/auth/test/client", "GET/client", ["header:X-Client:True"], None),
    ("get", "/backend/test/whoami", "GET/whoami",
     ["header:Authorization:True", "query:q:False"], None),
    ("post", "/backend/test/mails/send", "POST/mails/send", ["header:Authorization:True"],
     "multipart/form-data"),
    ("get", "/backend/test/mails/{folderKey}/{id}/attachment/{section}",
     "GET/mails/{folderKey}/{id}/attachment/{section}",
     ["header:Authorization:True", "path:folderKey:True", "path:id:True", "path:section:True"],
     None),
]


def typed_files(home, port, duplicate=False):
    with open(os.path.join(home, "typed-api.port"), "w") as f:
        f.write("%d\n" % port)
    if duplicate:
        open(os.path.join(home, "typed-api.duplicate"), "w").close()


def wait_port(port, limit=60):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return True
        except OSError:
            return False
    return eventually(up, limit)


class TypedBareApp(BareApp):
    def __init__(self, duplicate=False):
        super().__init__()
        self.typed_port = free_port()
        self.typed = "http://127.0.0.1:%d" % self.typed_port
        typed_files(self.home, self.typed_port, duplicate)


class TypedWebApp(WebApp):
    def own_ini(self, node):
        node = super().own_ini(node)
        self.typed_port = free_port()
        self.typed = "http://127.0.0.1:%d" % self.typed_port
        typed_files(node.home, self.typed_port)
        return node


TITLES = {401: "Unauthorized", 404: "Not Found", 422: "Unprocessable Entity",
          500: "Internal Server Error"}


def problem(test, r, status, detail):
    test.assertEqual(r.status_code, status, r.text)
    test.assertEqual(r.headers["Content-Type"], PROBLEM)
    doc = r.json()
    test.assertEqual((doc["title"], doc["status"], doc["detail"]), (TITLES[status], status, detail))
    return doc


def split_reply(raw):
    """Status line, header text and body of curl -i output."""
    head, body = raw.replace("\r\n", "\n").split("\n\n", 1)
    return head.split("\n")[0], head, body


def only_error(test, doc):
    test.assertEqual(len(doc["errors"]), 1, doc)
    return doc["errors"][0]


def validation(test, r, location, message):
    doc = problem(test, r, 422, "validation failed")
    e = only_error(test, doc)
    test.assertEqual((e["location"], e["message"]), (location, message), doc)
    return e


class DocumentChecks:
    """The published OpenAPI document, for both test apps."""

    def test_openapi_document_validates_and_lists_every_operation(self):
        tmp = os.path.join(self.app.home, "docs")
        os.makedirs(tmp, exist_ok=True)
        files = []
        for ending in (".json", "-3.0.json"):
            r = requests.get(self.app.typed + "/backend/openapi" + ending, timeout=30)
            self.assertEqual(r.status_code, 200)
            path = os.path.join(tmp, "openapi" + ending)
            with open(path, "w") as f:
                f.write(r.text)
            files.append(path)
        self.assertTrue(os.path.isdir(os.path.join(NODE_TOOLS, "node_modules")),
                        "swagger-parser is missing: run scripts/setup")
        out = subprocess.run(["node", os.path.join(HERE, "validate_openapi.js")] + files,
                             capture_output=True, text=True,
                             env=dict(os.environ, NODE_PATH=os.path.join(NODE_TOOLS, "node_modules")))
        self.assertEqual(out.returncode, 0, out.stderr + out.stdout)
        results = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual([r["openapi"] for r in results], ["3.1.0", "3.0.3"])
        want = sorted((m, p, i) for m, p, i, _, _ in OPERATIONS)
        for r in results:
            self.assertEqual(sorted(tuple(o) for o in r["operations"]), want)

        doc = requests.get(self.app.typed + "/backend/openapi.json", timeout=30).json()
        ids = [op["operationId"] for item in doc["paths"].values() for op in item.values()]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(doc["info"]["title"], "Typed test API")
        for method, path, op_id, params, body in OPERATIONS:
            op = doc["paths"][path][method]
            self.assertEqual(op["operationId"], op_id)
            got = ["%s:%s:%s" % (p["in"], p["name"], p["required"]) for p in op.get("parameters", [])]
            self.assertEqual(got, params, op_id)
            if body:
                self.assertIn(body, op["requestBody"]["content"], op_id)
        login = doc["paths"]["/backend/auth/test/login"]["post"]
        self.assertEqual((login["tags"], login["summary"], login["description"]),
                         (["Авторизация"], "Логин", "Вход с именем и паролем"))
        auth = login["responses"]["200"]["content"]["application/json"]["schema"]["$ref"]
        self.assertEqual(auth, "#/components/schemas/AuthData")
        self.assertEqual(sorted(doc["components"]["schemas"]["AuthData"]["properties"]),
                         sorted(["accessToken", "expiresIn", "username", "isAdmin", "session"]))
        form = doc["paths"]["/backend/test/mails/send"]["post"]["requestBody"]["content"][
            "multipart/form-data"]["schema"]
        self.assertEqual(form["required"], ["email"])
        self.assertEqual(form["properties"]["files"]["items"]["format"], "binary")
        raw = doc["paths"][OPERATIONS[5][1]]["get"]["responses"]["200"]
        self.assertEqual(sorted(raw["headers"]), ["Content-Disposition", "Content-Type"])
        self.assertIn("application/octet-stream", raw["content"])
        self.assertIn("204", doc["paths"]["/backend/auth/test/logout"]["post"]["responses"])
        # The YAML forms hold the same documents.
        for ending, source in ((".yaml", ".json"), ("-3.0.yaml", "-3.0.json")):
            y = yaml.safe_load(requests.get(self.app.typed + "/backend/openapi" + ending,
                                            timeout=30).text)
            self.assertEqual(y, requests.get(self.app.typed + "/backend/openapi" + source,
                                             timeout=30).json())


class Bare(DocumentChecks, unittest.TestCase):
    """Without a settings database: no session is ever found."""

    @classmethod
    def setUpClass(cls):
        cls.app = TypedBareApp()
        try:
            cls.app.start()
            if not wait_port(cls.app.typed_port):
                raise RuntimeError("the typed API did not start:\n" + cls.app.output())
        except BaseException:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_input_checks_before_the_handler(self):
        t = self.app.typed
        # curl: a missing cookie, then the empty output.
        status, _, body = split_reply(curl("-i", "-X", "POST", t + "/backend/auth/test/logout"))
        self.assertIn(" 422 ", status)
        body = json.loads(body)
        self.assertEqual(body["errors"], [{"message": "required cookie parameter is missing",
                                           "location": "cookie.RefreshToken"}])
        status, head, rest = split_reply(curl("-i", "-X", "POST", "--cookie", "RefreshToken=whatever",
                                              t + "/backend/auth/test/logout"))
        self.assertIn(" 204 ", status)
        self.assertEqual(rest, "")
        r = requests.post(t + "/backend/auth/test/logout", cookies={"RefreshToken": "x"}, timeout=30)
        self.assertEqual((r.status_code, r.content), (204, b""))

        r = requests.get(t + "/backend/auth/test/client", timeout=30)
        validation(self, r, "header.X-Client", "required header parameter is missing")
        r = requests.get(t + "/backend/auth/test/client", headers={"X-Client": "desktop"}, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, {"type": "desktop"}))

        for body, message in (("{\"username\": ", "unexpected end of JSON input"),
                              ("username=joe", "invalid character 'u' at offset 0")):
            r = requests.post(t + "/backend/auth/test/login", data=body,
                              headers={"Content-Type": "application/json"}, timeout=30)
            validation(self, r, "body", message)
        r = requests.post(t + "/backend/auth/test/login", json={"username": ["x"]}, timeout=30)
        validation(self, r, "body.username",
                       "json: cannot unmarshal array into Go struct field LoginBody.username of type string")
        # Without a settings database the login itself fails in the handler:
        # 500 with the traced error's whole text.
        r = requests.post(t + "/backend/auth/test/login",
                          json={"username": "admin", "password": ADMIN_PASSWORD, "fingerprint": "f"},
                          timeout=30)
        doc = problem(self, r, 500, "unexpected error occurred")
        self.assertIn("TRACE:", only_error(self, doc)["message"])

    def test_typed_guard_without_a_settings_database(self):
        t = self.app.typed
        r = requests.post(self.app.base + "/backend/auth/ui/login",
                          json={"username": "admin", "password": ADMIN_PASSWORD, "fingerprint": "f"},
                          timeout=30)
        token = r.json()["result"]["accessToken"]
        # The administrator's token is sound, yet no stored session exists.
        r = requests.get(self.app.base + "/backend/admin/server_meta", headers=bearer(token), timeout=30)
        self.assertEqual(r.status_code, 200)
        for headers, detail in (({}, "Invalid token"),
                                (bearer(token[:-3] + "abc"), "Invalid token"),
                                (bearer(token), "Session not found")):
            r = requests.get(t + "/backend/test/whoami", headers=headers, timeout=30)
            e = only_error(self, problem(self, r, 401, detail))
            self.assertTrue(e["message"].startswith(detail + " \n\nTRACE: \n"), e)


class Duplicate(unittest.TestCase):
    def test_second_registration_fails_at_start(self):
        app = TypedBareApp(duplicate=True)
        try:
            app.start()  # the administration interface answers
            self.assertTrue(eventually(lambda: "duplicate operation id POST/logout" in app.output(), 60),
                            app.output())
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", app.typed_port), timeout=5).close()
        finally:
            app.stop()


class Directory(DocumentChecks, unittest.TestCase):
    """With a settings database and a directory user; failed logins are
    counted but never ban, so that the tests can count them."""

    @classmethod
    def setUpClass(cls):
        cls.app = TypedWebApp("web_typed", users={USER: USER_PASSWORD},
                              security={"MaxFailedAuthAttempts": 100000, "FailedAuthWhitelist": []})
        cls.app.__enter__()
        cls.app.home = cls.app.node.home
        if not wait_port(cls.app.typed_port):
            raise RuntimeError("the typed API did not start:\n" + cls.app.node.output())

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def login(self, fp="fp-1"):
        s = requests.Session()
        r = s.post(self.app.typed + "/backend/auth/test/login",
                   json={"username": USER, "password": USER_PASSWORD, "fingerprint": fp}, timeout=60)
        self.assertEqual(r.status_code, 200, r.text)
        return s, r

    def test_login_whoami_and_logout(self):
        t = self.app.typed
        s, r = self.login()
        data = r.json()
        self.assertEqual((data["username"], data["isAdmin"]), (USER, False))
        self.assertNotIn("session", data)
        cookies = r.raw.headers.getlist("Set-Cookie")
        self.assertEqual(cookies[0], "RefreshToken=; Path=/backend/auth/zarn; HttpOnly; SameSite=Strict; Max-Age=0")
        self.assertTrue(cookies[1].startswith("RefreshToken=") and "Path=/backend/auth/zarn" in cookies[1])
        refresh = s.cookies.get("RefreshToken", path="/backend/auth/zarn")

        status, head, body = split_reply(curl("-i", "-H", "Authorization: Bearer " + data["accessToken"],
                                              t + "/backend/test/whoami?q=%D0%B0%D0%B1+c"))
        self.assertIn(" 200 ", status)
        self.assertEqual(header_lines(head, "Content-Type"), ["application/json"])
        self.assertEqual(json.loads(body),
                         {"user": USER, "lp": "ann", "domain": DOMAIN, "isAdmin": False, "q": "аб c"})

        # Logout ends the stored session: the still unexpired token is refused.
        r = requests.post(t + "/backend/auth/test/logout", cookies={"RefreshToken": refresh}, timeout=30)
        self.assertEqual((r.status_code, r.content), (204, b""))
        before = self.app.failed_logins()
        r = requests.get(t + "/backend/test/whoami", headers=bearer(data["accessToken"]), timeout=30)
        only_error(self, problem(self, r, 401, "Session not found"))
        self.assertEqual(self.app.failed_logins(), before + 1)

    def test_guard_refusals_and_their_counts(self):
        t = self.app.typed
        _, r = self.login(fp="fp-g")
        token = r.json()["accessToken"]
        key = self.app.signing_key()
        seal_key = self.app.sealing_key
        head = {"alg": "HS256", "typ": "JWT"}
        live = forge(head, claims_for(seal_key, USER, False, "fp-g", now() + 300), key, "sha256")
        r = requests.get(t + "/backend/test/whoami", headers=bearer(live), timeout=30)
        self.assertEqual(r.status_code, 200, r.text)
        cases = [
            ("no header", {}, "Invalid token", 1),
            ("wrong scheme", {"Authorization": "bearer " + token}, "Invalid token", 1),
            ("bad signature", bearer(forge(head, claims_for(seal_key, USER, False, "fp-g", now() + 300),
                                           key + "x", "sha256")), "Invalid token", 1),
            ("altered byte", bearer(token[:-4] + ("AAAA" if token[-4:] != "AAAA" else "BBBB")),
             "Invalid token", 1),
            ("expired", bearer(forge(head, claims_for(seal_key, USER, False, "fp-g", now() - 5),
                                     key, "sha256")), "Token expired", 0),
            ("no stored session", bearer(forge(head, claims_for(seal_key, USER, False, "fp-none",
                                                                now() + 300), key, "sha256")),
             "Session not found", 1),
        ]
        for name, headers, detail, counted in cases:
            before = self.app.failed_logins()
            r = requests.get(t + "/backend/test/whoami?q=1", headers=headers, timeout=30)
            e = only_error(self, problem(self, r, 401, detail))
            self.assertTrue(e["message"].startswith(detail + " \n\nTRACE: \n"), (name, e))
            self.assertEqual(self.app.failed_logins(), before + counted, name)

    def test_files_up_and_down(self):
        t = self.app.typed
        _, r = self.login(fp="fp-f")
        auth = "Authorization: Bearer " + r.json()["accessToken"]
        big = os.urandom(5 * 1024 * 1024)
        path = os.path.join(self.app.home, "big.bin")
        with open(path, "wb") as f:
            f.write(big)
        email = json.dumps({"to": ["bob@example.org"], "subject": "Отчёт"})
        raw = curl("-H", auth, "-F", "email=" + email, "-F", "files=@%s;filename=отчёт.bin" % path,
                   "-F", "files=@/dev/null;filename=empty.txt", t + "/backend/test/mails/send")
        sent = json.loads(raw)
        self.assertEqual(sent["email"], json.loads(email))
        self.assertEqual([(f["name"], f["size"], f["sha256"]) for f in sent["files"]],
                         [("отчёт.bin", len(big), hashlib.sha256(big).hexdigest()),
                          ("empty.txt", 0, hashlib.sha256(b"").hexdigest())])
        file_id = sent["files"][0]["id"]

        headers = {"Authorization": auth.split(": ", 1)[1]}
        r = requests.get(t + "/backend/test/mails/Sent%%2FOld/%d/attachment/1.2,3" % file_id,
                         headers=headers, timeout=60)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "application/octet-stream")
        self.assertEqual(r.headers["Content-Disposition"],
                         'attachment; filename="Sent/Old-1.2,3-отчёт.bin"'.encode().decode("latin-1"))
        self.assertEqual(len(r.content), len(big))
        self.assertTrue(r.content == big)
        # The same through curl, compressed on the way, byte for byte.
        out = os.path.join(self.app.home, "down.bin")
        curl("--compressed", "-H", auth, "-o", out,
             t + "/backend/test/mails/INBOX/%d/attachment/1" % file_id)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == big)

        # The form without its required field, a path that is no 64-bit
        # integer, and an unknown file.
        r = requests.post(t + "/backend/test/mails/send", headers=headers,
                          files={"files": ("a.txt", b"x")}, timeout=30)
        validation(self, r, "body.email", "required form field is missing")
        for bad in ("abc", "9223372036854775808"):
            r = requests.get(t + "/backend/test/mails/INBOX/%s/attachment/1" % bad, headers=headers,
                             timeout=30)
            e = validation(self, r, "path.id",
                           "expected integer" if bad == "abc" else "integer out of range")
            self.assertEqual(e["value"], bad)
        r = requests.get(t + "/backend/test/mails/INBOX/9223372036854775807/attachment/1",
                         headers=headers, timeout=30)
        problem(self, r, 404, "no such file")


if __name__ == "__main__":
    unittest.main()
