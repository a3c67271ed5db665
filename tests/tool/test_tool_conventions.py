"""The conventions the tool shares with its peers: one meaning per short flag,
--version naming every part, the common options in every help, sha256 over
several files and --check in sha256sum's format, and a completion that
offers each option once and the values an option takes."""
import os
import re
import shlex
import subprocess
import unittest
from tooltest import TOOL, ToolTest, jwe_enc_list, run

COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                          "nyrelcrypto.bash-completion")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def commands():
    out = run("--help")[1]
    names = re.findall(r"^  (\S+(?: [a-z]+)?)\s{2,}", out, re.M)
    return [n for n in names if not n.startswith(("help", "-"))]


class Options(ToolTest):
    def test_a_short_flag_means_one_thing_in_every_command(self):
        meanings = {}
        for name in commands():
            help_text = run(*name.split(), "--help")[1]
            for short, long in re.findall(r"^  (-[a-zA-Z]), (--[a-z-]+)", help_text, re.M):
                meanings.setdefault(short, set()).add(long)
        self.assertIn("-o", meanings)
        for short, longs in meanings.items():
            self.assertEqual(len(longs), 1, "%s means %s" % (short, sorted(longs)))

    def test_every_help_names_the_common_options(self):
        for name in commands():
            with self.subTest(name):
                help_text = run(*name.split(), "--help")[1]
                self.assertIn("  --max-input BYTES", help_text)
                self.assertIn("  -h, --help", help_text)

    def test_version_names_the_tool_the_library_and_the_backend(self):
        rc, out, err = run("--version")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(run("-V"), (rc, out, err))
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertRegex(lines[0], r"^nyrelcrypto \d+\.\d+\.\d+$")
        self.assertRegex(lines[1], r"^library: libnyrelcrypto \d+\.\d+\.\d+ \(/.*libnyrelcrypto\.so")
        self.assertRegex(lines[2], r"^backend: OpenSSL 3\.")


ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
# sha256sum's escaped names: a backslash, a line end, a carriage return.
ODD_NAMES = ("b\\c", "n\nl", "c\rr")


class Sha256Lists(ToolTest):
    def sha256sum(self, *args, stdin=None):
        return subprocess.run(["sha256sum", *args], input=stdin, capture_output=True,
                              cwd=self.dir)

    def test_the_lines_are_sha256sums_and_each_checks_the_other(self):
        for name, content in (("a", "a\n"), ("b b", "bee"), ("c", "c" * 70000), ("empty", "")) + \
                tuple((n, n) for n in ODD_NAMES):
            self.write(name, content)
        names = ("a", "b b", "c") + ODD_NAMES
        for files in (names[:1], names):
            with self.subTest(files=len(files)):
                rc, out, err = run("sha256", *files, cwd=self.dir)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, self.sha256sum(*files).stdout.decode())
                self.write("list", out)
                check = self.sha256sum("-c", "list")
                self.assertEqual((check.returncode, check.stderr), (0, b""))
                self.assertEqual(run("sha256", "--check", "list", cwd=self.dir)[:2],
                                 (0, check.stdout.decode().replace("c\rr:", "\\c\\rr:")))
        self.assertEqual(run("sha256", stdin=b"abc"), (0, ABC + "  -\n", ""))
        # sha256sum's list of an empty file and of odd names, read by --check.
        made = self.sha256sum("empty", *ODD_NAMES).stdout
        self.assertEqual(run("sha256", "--check", stdin=made, cwd=self.dir),
                         (0, "empty: OK\nb\\c: OK\n\\n\\nl: OK\n\\c\\rr: OK\n", ""))

    def test_the_forms_sha256sum_reads(self):
        self.write("a", "abc")
        self.write(" a", "abc")
        cases = [
            ABC + "  a\n",
            ABC.upper() + " *a\n",
            ABC + "  a\r\n",
            "  \t" + ABC + "  a\n",
            ABC + "\t a\n",
            "SHA256 (a) = " + ABC + "\n",
            "SHA256(a)=" + ABC.upper() + "\n",
            "\\SHA256 (\\\\a) = %s\n" % ABC,  # "\a" is no file: the escape is undone
            ABC + " a\n",  # sha256sum's reversed layout
            ABC + "   a\n",  # the name " a"
            "\n# a comment\n\r\n" + ABC + "  a",
        ]
        self.write("\\a", "abc")
        for text in cases:
            with self.subTest(text):
                rc, out, err = run("sha256", "--check", "--strict", stdin=text.encode(),
                                   cwd=self.dir)
                self.assertEqual((rc, err), (0, ""))
                self.assertRegex(out, r"^(\\\\)?[ \\a]+: OK\n$")
                self.assertEqual(self.sha256sum("-c", "--strict", stdin=text.encode()).returncode, 0)

    def test_one_fault_per_list(self):
        """Each list holds one fault beside a good line: its exit status,
        its findings and its warning."""
        self.write("a", "abc")
        self.write("empty", "")
        good = ABC + "  a\n"
        last_byte = ABC[:-2] + "ac  a\n"
        first_byte = "aa" + ABC[2:] + "  a\n"
        improper = "warning: 1 line is improperly formatted"
        cases = [
            # (list, options, status, stdout, stderr fragments)
            (good + EMPTY + "  empty\n", (), 0, "a: OK\nempty: OK\n", []),
            (good + ABC + "  missing\n", (), 1, "a: OK\nmissing: FAILED open or read\n",
             ["cannot read 'missing': No such file", "WARNING: 1 listed file could not be read"]),
            (good + "not a digest line\n", (), 0, "a: OK\n", [improper]),
            (good + ABC[:-1] + "  a\n", (), 0, "a: OK\n", [improper]),
            (good + "\\" + ABC + "  a\\q\n", (), 0, "a: OK\n", [improper]),
            (good + ABC + "  a\0b\n", (), 0, "a: OK\n", [improper]),
            (good + "not a digest line\n", ("--strict",), 1, "a: OK\n", [improper]),
            (good + last_byte, (), 1, "a: OK\na: FAILED\n",
             ["WARNING: 1 computed checksum did NOT match"]),
            (good + first_byte, (), 1, "a: OK\na: FAILED\n", ["did NOT match"]),
            (good + last_byte, ("--quiet",), 1, "a: FAILED\n", ["did NOT match"]),
            (good + last_byte, ("--status",), 1, "", []),
            (good + "not a digest line\n", ("--status",), 0, "", []),
            (good + ABC + "  missing\n", ("--ignore-missing",), 0, "a: OK\n", []),
            (ABC + "  missing\n", ("--ignore-missing",), 1, "", ["'list': no file was verified"]),
            ("\n# comment\nnot a digest line\n" + good, ("--warn",), 0, "a: OK\n",
             ["'list' line 3: improperly formatted", improper]),
            ("", (), 1, "", ["'list': no properly formatted SHA256 checksum lines found"]),
            ("not a digest line\n", ("--strict",), 1, "", ["no properly formatted"]),
        ]
        for text, options, status, stdout, fragments in cases:
            with self.subTest(text=text, options=options):
                self.write("list", text)
                rc, out, err = run("sha256", "--check", *options, "list", cwd=self.dir)
                self.assertEqual((rc, out), (status, stdout), err)
                self.assertEqual(self.sha256sum("-c", *options, "list").returncode, status)
                self.assertEqual(err.count("\n"), len(fragments), err)
                for fragment in fragments:
                    self.assertIn(fragment.lower(), err.lower())
                    self.assertTrue(err.startswith("nyrelcrypto sha256: "), err)

    def test_standard_input_in_a_list(self):
        self.write("list", ABC + "  -\n")
        self.assertEqual(run("sha256", "--check", "list", stdin=b"abc", cwd=self.dir),
                         (0, "-: OK\n", ""))
        # The list itself on standard input: "-" cannot be checked in it.
        self.assert_error(run("sha256", "--check", stdin=(ABC + "  -\n").encode()), 1, "sha256",
                          "no properly formatted")

    def test_usage(self):
        self.assert_error(run("sha256", "--check", "-o", "x", "list", cwd=self.dir), 2,
                          "sha256", "--check")
        self.assert_error(run("sha256", "a", "missing", cwd=self.dir), 1, "sha256",
                          "cannot read 'a'")


@unittest.skipUnless(os.path.exists(BASH_COMPLETION), "bash-completion is not installed "
                     "(scripts/install-deps installs it)")
class Completion(ToolTest):
    def offer(self, *words):
        """What the completion offers for the command line |words| (the last
        one being completed)."""
        quoted = " ".join(shlex.quote(w) for w in (TOOL,) + words)
        line = " ".join((TOOL,) + words)
        script = ('source %s; source %s; COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; '
                  'COMP_POINT=${#COMP_LINE}; _nyrelcrypto; printf "%%s\\n" "${COMPREPLY[@]}"'
                  % (BASH_COMPLETION, shlex.quote(COMPLETION), quoted, len(words),
                     shlex.quote(line)))
        proc = subprocess.run(["bash", "-c", script], capture_output=True, cwd=self.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return [w for w in proc.stdout.decode().split("\n") if w]

    def test_options_once_and_the_values_they_take(self):
        self.write("file.pem", "")
        options = self.offer("jwe", "encrypt", "--")
        self.assertEqual(len(options), len(set(options)), options)
        for option in ("--compact", "--enc", "--max-input", "--output"):
            self.assertIn(option, options)
        cases = [
            (("jwe", "encrypt", "--enc", ""), jwe_enc_list()),
            (("jwe", "decrypt", "--enc", "A2"), [n for n in jwe_enc_list() if n.startswith("A2")]),
            (("encrypt", "-p", ""), ["oaep", "pkcs1"]),
            (("decrypt", "--padding", "p"), ["pkcs1"]),
            (("sign", "--format", ""), ["hex", "raw", "base64"]),
            (("mkcsr", "--format", ""), ["pem", "der"]),
            (("mkcert", "--cn", ""), []),
            (("sign", "-k", "fi"), ["file.pem"]),
            (("sha256", "--check", "fi"), ["file.pem"]),
            (("--v",), ["--version"]),
            (("-V", ""), []),
            (("--version", "fi"), []),
            (("--help", "sh"), ["sha256"]),
            (("help", "sh"), ["sha256"]),
            (("verify", "--password-"), ["--password-env", "--password-file"]),
            (("verify", "--password-file", "fi"), ["file.pem"]),
        ]
        for words, offered in cases:
            with self.subTest(words):
                self.assertEqual(sorted(self.offer(*words)), sorted(offered))
        self.assertIn("HOME", self.offer("pbkdf2", "--password-env", "HO"))


if __name__ == "__main__":
    unittest.main()
