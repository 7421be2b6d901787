"""litmus (the WebDAV test suite) against the WebDAV core: the suites basic,
copymove and props pass. Locks are not served (no LOCK or UNLOCK, DAV class
2 not claimed), so the locks suite is not run.

A test listed in DEVIATIONS may fail, for the reason given there; any other
failure fails the test. COPY and MOVE with a bad Overwrite or Depth header
answer 400, as PROPFIND does for a bad Depth; litmus sends neither, the
handler's own tests cover them."""

import os
import re
import subprocess
import tempfile
import unittest

from davserver import PASSWORD, USER, DavServer

LIBEXEC = "/usr/libexec/litmus"
HTDOCS = "/usr/share/litmus/htdocs"

# props_test sends the same property values with a media type.
NO_TYPE = ("its PROPPATCH carries no Content-Type: an XML request body must be application/xml "
           "or text/xml, an absent header included, else 400")
FOLLOWS = "reads back the property that the PROPPATCH just before (refused, see there) sets"

# (suite, number, test) -> why the core answers otherwise than litmus expects.
DEVIATIONS = {
    ("props", 15, "propnullns"): NO_TYPE,
    ("props", 16, "propget"): FOLLOWS,
    ("props", 17, "prophighunicode"): NO_TYPE,
    ("props", 18, "propget"): FOLLOWS,
    ("props", 19, "propremoveset"): NO_TYPE,
    ("props", 20, "propget"): FOLLOWS,
    ("props", 21, "propsetremove"): NO_TYPE,
    ("props", 23, "propvalnspace"): NO_TYPE,
}


def run_suite(suite, url):
    """The result of each test of one litmus suite: (number, name) -> pass,
    FAIL or SKIPPED, and the whole output."""
    with tempfile.TemporaryDirectory() as cwd:
        # litmus writes its debug.log into the working folder.
        out = subprocess.run(
            [os.path.join(LIBEXEC, suite), "--htdocs", HTDOCS, url, USER, PASSWORD],
            cwd=cwd, capture_output=True, text=True, timeout=240).stdout
    results = {}
    current = None
    for line in out.splitlines():
        m = re.match(r"\s*(\d+)\.\s+(\w+)\.*\s*(.*)$", line)
        if m:
            current, rest = (int(m.group(1)), m.group(2)), m.group(3)
        else:
            rest = line.strip().lstrip(".").strip()
        if current is None:
            continue
        for status in ("pass", "FAIL", "SKIPPED"):
            if rest.startswith(status) and current not in results:
                results[current] = status
    return results, out


class Litmus(unittest.TestCase):
    def check(self, suite):
        with DavServer() as srv:
            # litmus works in the collection "litmus/" that it makes below the URL.
            results, out = run_suite(suite, srv.url)
        self.assertIn("<- summary for `%s'" % suite, out, out)
        self.assertGreater(len(results), 5, out)
        failed = {t for t, s in results.items() if s != "pass"}
        unexpected = {t for t in failed if (suite,) + t not in DEVIATIONS}
        self.assertEqual(unexpected, set(), out)
        # A deviation that passes is no longer one: the list must say so.
        fixed = {(n, t) for (s, n, t) in DEVIATIONS if s == suite and results.get((n, t)) == "pass"}
        self.assertEqual(fixed, set(), "passes now, remove from DEVIATIONS")

    def test_basic(self):
        self.check("basic")

    def test_copymove(self):
        self.check("copymove")

    def test_props(self):
        self.check("props")


if __name__ == "__main__":
    unittest.main()
