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


class Sha256Lists(ToolTest):
    def sha256sum(self, *args, stdin=None):
        return subprocess.run(["sha256sum", *args], input=stdin, capture_output=True,
                              cwd=self.dir)

    def test_several_files_give_the_lines_that_sha256sum_gives_and_checks(self):
        for name, content in (("a", "a\n"), ("b b", "bee"), ("c", "c" * 70000)):
            self.write(name, content)
        names = ("a", "b b", "c")
        rc, out, err = run("sha256", *names, cwd=self.dir)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, self.sha256sum(*names).stdout.decode())
        self.write("list", out)
        check = self.sha256sum("-c", "list")
        self.assertEqual(check.returncode, 0)
        self.assertEqual(run("sha256", "--check", "list", cwd=self.dir),
                         (0, check.stdout.decode(), ""))
        self.assertEqual(run("sha256", "--check", stdin=out.encode(), cwd=self.dir)[:2],
                         (0, check.stdout.decode()))
        # sha256sum's binary mark and uppercase digests are read as well.
        self.write("list-b", out.replace("  c", " *c").upper().replace(" *C", " *c")
                   .replace("  A", "  a").replace("  B B", "  b b"))
        self.assertEqual(run("sha256", "--check", "list-b", cwd=self.dir)[0], 0)

    def test_one_unreadable_file_fails_the_whole_and_checks_name_each_failure(self):
        self.write("a", "a\n")
        self.assert_error(run("sha256", "a", "missing", cwd=self.dir), 1, "sha256",
                          "cannot read 'missing'")
        good = run("sha256", "a", cwd=self.dir)[1].strip()
        self.write("list", "%s  a\n%s  a\n%s  missing\nnot a line\n" %
                   (good, "0" * 64, good))
        rc, out, err = run("sha256", "--check", "list", cwd=self.dir)
        self.assertEqual(rc, 1)
        self.assertEqual(out, "a: OK\na: FAILED\nmissing: FAILED open or read\n")
        for fragment in ("line 4 is not", "1 of 3 listed files did not match",
                         "1 of 3 listed files could not be read"):
            self.assertIn(fragment, err)
        self.write("empty-list", "")
        self.assert_error(run("sha256", "--check", "empty-list", cwd=self.dir), 1, "sha256",
                          "lists no digest")
        self.assert_error(run("sha256", "--check", "-o", "x", "list", cwd=self.dir), 2,
                          "sha256", "--check")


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
        ]
        for words, offered in cases:
            with self.subTest(words):
                self.assertEqual(sorted(self.offer(*words)), sorted(offered))
        self.assertIn("HOME", self.offer("pbkdf2", "--password-env", "HO"))


if __name__ == "__main__":
    unittest.main()
