#!/usr/bin/env python3
"""The reference-page generator (packaging/header-man.py): a page for every
export of the real header and for the support library's calls a caller
needs, with the header's prototype, a short NAME, every result code of the
table on its function's page, NOTES, and EXAMPLES from the compiled
examples; every page rendered by man --warnings without a warning; the run
refused for an export without a comment of its own or missing from the
header; attribute macros before or after a declaration kept out of the
synopsis.

usage: test_header_man.py GENERATOR HEADER EXPORT-LIST SUPPORT-HEADER EXAMPLES-DIR
"""
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

GENERATOR, HEADER, EXPORTS, SUPPORT, EXAMPLES = sys.argv[1:6]
del sys.argv[1:6]
CODES = os.path.join(os.path.dirname(HEADER), "nyrelcrypto_codes.def")
SUPPORT_PAGES = ["slab_cbcontext_free", "ctimer_loop_run", "ctimer_loop_run_once"]


def table_rows():
    """[(function, code, NAME)] of the table of result codes."""
    text = re.sub(r"/\*.*?\*/", "", open(CODES).read(), flags=re.S)
    return [(f, int(c), n) for f, c, n in
            re.findall(r"NY_RESULT\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*(\w+)", text)]


def section(page, title):
    """The roff text of one .SH section of |page|, "" when it has none."""
    match = re.search(rf"^\.SH {title}\n(.*?)(?=^\.SH |\Z)", page, re.S | re.M)
    return match.group(1) if match else ""


def full_run():
    """(status, stderr, {name: roff}, folder) of a run with the support
    header and the examples; the folder is removed by the caller."""
    work = tempfile.mkdtemp()
    out = os.path.join(work, "man3")
    done = subprocess.run([sys.executable, GENERATOR, HEADER, EXPORTS, "9.9.9", out,
                           "--support", SUPPORT, "--examples", EXAMPLES],
                          capture_output=True, text=True)
    pages = {}
    if os.path.isdir(out):
        for name in os.listdir(out):
            pages[name[:-len(".3.gz")]] = gzip.open(os.path.join(out, name), "rt").read()
    return done.returncode, done.stderr, pages, work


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
        self.assertIn(".SH NAME\nny_jwe_decrypt \\- decrypt a password\\-based JWE document", decrypt)
        self.assertIn("int ny_jwe_decrypt(int selector,", decrypt)
        self.assertNotIn("NY_EXPORT", decrypt)
        self.assertIn("\\fBfree_jwe_object\\fP(3)", decrypt)

    def test_pages_with_every_section_and_every_code(self):
        status, err, pages, work = full_run()
        try:
            self.assertEqual(status, 0, err)
            exports = [l.strip() for l in open(EXPORTS) if l.strip() and not l.startswith("#")]
            self.assertEqual(sorted(pages), sorted(exports + SUPPORT_PAGES + ["libnyrelcrypto"]))
            for name in exports + SUPPORT_PAGES:
                with self.subTest(name):
                    page = pages[name]
                    short = section(page, "NAME").split("\\-", 1)[1].strip()
                    self.assertLessEqual(len(short.split()), 10, short)
                    self.assertNotIn(".", short)
                    for title in ("SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "NOTES",
                                  "SEE ALSO"):
                        self.assertTrue(section(page, title).strip(), f"no {title}")
            # Every row of the table on its function's page, or for a
            # callback type on the page of the function that takes it.
            for function, code, code_name in table_rows():
                owner = function if function in pages else "ny_gen_rsa_private_key_async"
                with self.subTest(code_name):
                    returns = section(pages[owner], "RETURN VALUE")
                    number = str(code).replace("-", "\\-")
                    self.assertIn(f'.BR {code_name} " ({number})"', returns)
            # The login's calls are shown from the compiled example.
            for name in ("ny_challenge_make_string", "ny_challenge_calculate_response_ex",
                         "ny_gen_rsa_private_key_async", "ny_mkcert", "ny_jwe_decrypt"):
                with self.subTest(name):
                    self.assertIn("examples/", section(pages[name], "EXAMPLES"))
            self.assertIn("ctimer_loop_run",
                          section(pages["ny_gen_rsa_private_key_async"], "SEE ALSO"))
        finally:
            subprocess.run(["rm", "-rf", work])

    def test_every_page_renders_without_a_warning(self):
        status, err, pages, work = full_run()
        try:
            self.assertEqual(status, 0, err)
            folder = os.path.join(work, "man3")
            env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
            for file in sorted(os.listdir(folder)):
                with self.subTest(file):
                    done = subprocess.run(["man", "--warnings", "-l", os.path.join(folder, file)],
                                          capture_output=True, text=True, env=env)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "")
                    self.assertIn("RETURN VALUE" if file != "libnyrelcrypto.3.gz" else "FUNCTIONS",
                                  done.stdout)
        finally:
            subprocess.run(["rm", "-rf", work])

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
