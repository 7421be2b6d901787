"""cadaver, scripted on its standard input, against the WebDAV core: it logs
in from a .netrc of the test, makes a collection, uploads, lists, downloads,
sets and reads a property, copies, moves and deletes; the bytes it
transferred are compared with what the server holds."""

import base64
import http.client
import os
import random
import subprocess
import tempfile
import unittest

from davserver import PASSWORD, USER, DavServer


def run_cadaver(url, home, cwd, script):
    env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
    r = subprocess.run(["cadaver", url], input=script, cwd=cwd, env=env, capture_output=True,
                       text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


class Cadaver(unittest.TestCase):
    def get(self, srv, path):
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
        auth = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        conn.request("GET", path, headers={"Authorization": "Basic " + auth})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def test_ls_put_get_delete_mkcol_propset_propget(self):
        rnd = random.Random(7)
        upload = bytes(range(256)) * 64 + bytes(rnd.getrandbits(8) for _ in range(300000))
        notes = "Заметки: first line\r\nsecond line\n".encode()
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as cwd, \
                DavServer() as srv:
            netrc = os.path.join(home, ".netrc")
            with open(netrc, "w") as f:
                f.write("machine 127.0.0.1\n  login %s\n  password %s\n" % (USER, PASSWORD))
            os.chmod(netrc, 0o600)
            with open(os.path.join(cwd, "upload.bin"), "wb") as f:
                f.write(upload)
            with open(os.path.join(cwd, "notes.txt"), "wb") as f:
                f.write(notes)

            code, out = run_cadaver(srv.url, home, cwd, "\n".join([
                "mkcol docs",
                "cd docs",
                "put upload.bin",
                "put notes.txt",
                "ls",
                "get upload.bin back.bin",
                "get notes.txt notes-back.txt",
                "propset notes.txt colour blue-green",
                "propget notes.txt colour",
                "copy notes.txt copied.txt",
                "move copied.txt moved.txt",
                "delete upload.bin",
                "ls",
                "quit",
            ]) + "\n")
            self.assertEqual(code, 0, out)
            self.assertNotIn("Authentication required", out)
            self.assertNotIn("failed", out.lower(), out)

            # What cadaver downloaded is what it uploaded, byte for byte.
            with open(os.path.join(cwd, "back.bin"), "rb") as f:
                self.assertEqual(f.read(), upload)
            with open(os.path.join(cwd, "notes-back.txt"), "rb") as f:
                self.assertEqual(f.read(), notes)
            # And the server holds the same bytes.
            self.assertEqual(self.get(srv, "/docs/notes.txt"), (200, notes))
            self.assertEqual(self.get(srv, "/docs/moved.txt"), (200, notes))
            self.assertEqual(self.get(srv, "/docs/copied.txt")[0], 404)
            self.assertEqual(self.get(srv, "/docs/upload.bin")[0], 404)

            # Each listing runs up to the next prompt: the first has both
            # files with their sizes, the last the files after the copy, move
            # and delete.
            listings = [part.split("dav:/")[0] for part in out.split("Listing collection")[1:]]
            self.assertEqual(len(listings), 2, out)
            self.assertRegex(listings[0], r"upload\.bin\s+%d\s" % len(upload))
            self.assertRegex(listings[0], r"notes\.txt\s+%d\s" % len(notes))
            self.assertNotIn("upload.bin", listings[1])
            self.assertRegex(listings[1], r"moved\.txt\s+%d\s" % len(notes))
            self.assertRegex(listings[1], r"notes\.txt\s+%d\s" % len(notes))
            self.assertIn("Value of colour is: blue-green", out)

if __name__ == "__main__":
    unittest.main()
