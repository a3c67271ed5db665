#!/usr/bin/env python3
"""The reference-page generator (packaging/header-man.py): a page for every
export of the real header, with the header's prototype; the run refused for
an export without a comment of its own or missing from the header; attribute
macros before or after a declaration kept out of the synopsis.

usage: test_header_man.py GENERATOR HEADER EXPORT-LIST
"""
import gzip
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR, HEADER, EXPORTS = sys.argv[1:4]
del sys.argv[1:4]


def run(header_text=None, exports_text=None):
    """(exit status, stderr, {page name: roff text}) of one run."""
    with tempfile.TemporaryDirectory() as work:
        header, exports = HEADER, EXPORTS
        if header_text is not None:
            header = os.path.join(work, "h.h")
            open(header, "w").write(header_text)
        if exports_text is not None:
            exports = os.path.join(work, "exports.txt")
            open(exports, "w").write(exports_text)
        out = os.path.join(work, "man3")
        done = subprocess.run([sys.executable, GENERATOR, header, exports, "9.9.9", out],
                              capture_output=True, text=True)
        pages = {}
        if os.path.isdir(out):
            for name in os.listdir(out):
                pages[name[:-len(".3.gz")]] = gzip.open(os.path.join(out, name), "rt").read()
        return done.returncode, done.stderr, pages


FIXTURE = """/*
 * fixture.h - a header of two areas.
 */
/* ====
 * First area
 * ==== */

/* Adds one to |x|. Returns NY_FIXTURE_OK (0) or -1. */
NY_EXPORT NY_MUST_USE int ny_first(int x);
/* Releases *|p|; see ny_first(). */
NY_MUST_USE NY_EXPORT void ny_second(void **p) NY_DEPRECATED("gone");
%s
"""


class HeaderPages(unittest.TestCase):
    def test_every_export_of_the_header_has_its_page(self):
        status, err, pages = run()
        self.assertEqual(status, 0, err)
        exports = [l.strip() for l in open(EXPORTS) if l.strip() and not l.startswith("#")]
        self.assertEqual(sorted(pages), sorted(exports + ["libnyrelcrypto"]))
        decrypt = pages["ny_jwe_decrypt"]
        self.assertIn(".SH NAME\nny_jwe_decrypt \\- Decrypts a JWE document", decrypt)
        self.assertIn("int ny_jwe_decrypt(int selector,", decrypt)
        self.assertNotIn("NY_EXPORT", decrypt)
        self.assertIn("\\fBfree_jwe_object\\fP(3)", decrypt)

    def test_macros_around_a_declaration_stay_out_of_the_synopsis(self):
        status, err, pages = run(FIXTURE % "", "ny_first\nny_second\n")
        self.assertEqual(status, 0, err)
        self.assertIn("\nint ny_first(int x);\n", pages["ny_first"])
        self.assertIn("\nvoid ny_second(void **p);\n", pages["ny_second"])
        self.assertIn("\\fBny_first\\fP(3)", pages["ny_second"])
        self.assertIn("Returns NY_FIXTURE_OK (0) or \\-1.", pages["ny_first"])

    def test_refused_without_writing_a_page(self):
        cases = {
            "an export with no comment": (FIXTURE % "NY_EXPORT int ny_third(void);",
                                          "ny_first\nny_second\nny_third\n",
                                          "ny_third() has no comment of its own"),
            "an export under an area's heading only": (
                FIXTURE % "/* ====\n * Third area\n * ==== */\nNY_EXPORT int ny_third(void);",
                "ny_first\nny_second\nny_third\n", "ny_third() has no comment of its own"),
            "an export the header lacks": (FIXTURE % "", "ny_first\nny_second\nny_gone\n",
                                           "ny_gone is exported"),
        }
        for case, (header, exports, message) in cases.items():
            with self.subTest(case):
                status, err, pages = run(header, exports)
                self.assertEqual(status, 1)
                self.assertIn(message, err)
                self.assertEqual(pages, {})


if __name__ == "__main__":
    unittest.main()
