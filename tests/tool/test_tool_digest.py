"""sha256, pbkdf2 and changed against public vectors and their failure
paths."""
import os
import shlex
import subprocess
import unittest

from tooltest import TOOL, ToolTest, load_vectors, run


class Sha256(ToolTest):
    def test_fips_180_vectors_from_a_file_and_from_standard_input(self):
        vectors = [v for v in load_vectors("rfc/sha.json")["vectors"] if v["alg"] == "SHA-256"]
        self.assertTrue(vectors)
        for v in vectors:
            with self.subTest(v["id"]):
                msg = bytes.fromhex(v["msg"])
                self.assert_output(run("sha256", self.write("msg", msg)),
                                   v["digest"] + "  " + self.path("msg"))
                self.assert_output(run("sha256", stdin=msg), v["digest"] + "  -")
                self.assert_output(run("sha256", "-", stdin=msg), v["digest"] + "  -")

    def test_bad_inputs(self):
        self.write("empty", "")
        os.mkdir(self.path("folder"))
        cases = [
            (self.path("missing"), "cannot read", "No such file"),
            (self.path("folder"), "cannot read", "Is a directory"),
            (self.path("empty"), "ny_hash_sha256() returned -1 (no data, or empty data)"),
        ]
        for path, *fragments in cases:
            with self.subTest(path):
                self.assert_error(run("sha256", path), 1, "sha256", *fragments)


class Pbkdf2(ToolTest):
    def check(self, password, salt, iterations, dk):
        """The tool's 32 bytes agree with |dk| over their common length."""
        self.write("pw", password + b"\n")
        rc, out, err = run("pbkdf2", "--salt-hex", salt, "-i", str(iterations),
                           "--password-file", self.path("pw"))
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^[0-9a-f]{64}\n$")
        common = min(64, len(dk))
        self.assertEqual(out[:common], dk[:common])

    def test_rfc_7914_vectors(self):
        for v in load_vectors("rfc/pbkdf2_sha256.json")["vectors"]:
            with self.subTest(v["id"]):
                self.check(bytes.fromhex(v["password"]), v["salt"], v["iterations"], v["dk"])

    def test_wycheproof_vectors(self):
        suite = load_vectors("wycheproof/pbkdf2_hmacsha256_test.json")
        checked = 0
        for group in suite["testGroups"]:
            for t in group["tests"]:
                password = bytes.fromhex(t["password"])
                # A password is one line of text: no line end, no NUL.
                if t["result"] != "valid" or set(password) & {0, 10, 13}:
                    continue
                if t["iterationCount"] > 100000:
                    continue
                with self.subTest(tcId=t["tcId"]):
                    self.check(password, t["salt"], t["iterationCount"], t["dk"])
                    checked += 1
        self.assertGreater(checked, 40)

    def test_the_text_salt_is_its_bytes(self):
        self.write("pw", "passwd\n")
        by_text = run("pbkdf2", "--salt", "salt", "-i", "1", "--password-file", self.path("pw"))
        by_hex = run("pbkdf2", "--salt-hex", "73616C74", "-i", "1",
                     "--password-file", self.path("pw"))
        self.assertEqual(by_text, by_hex)
        self.assertEqual(by_text[0], 0)


class Changed(ToolTest):
    def changed(self, *extra):
        return run("changed", "--state", self.path("state"), *extra, self.path("watched"))

    def test_first_run_unchanged_and_changed(self):
        self.write("watched", "abc")
        self.assertEqual(self.changed(), (0, "changed\n", ""))
        # FIPS 180 SHA-1("abc").
        self.assertEqual(self.read("state"), "a9993e364706816aba3e25717850c26c9cd0d89d\n")
        self.assertEqual(self.changed(), (3, "unchanged\n", ""))
        self.assertEqual(self.changed("--quiet"), (3, "", ""))
        self.write("watched", "abd")
        self.assertEqual(self.changed("-q"), (0, "", ""))
        self.assertEqual(self.changed(), (3, "unchanged\n", ""))
        self.assert_folder_holds("watched", "state")

    def test_failures_keep_the_state(self):
        self.write("state", "a9993e364706816aba3e25717850c26c9cd0d89d\n")
        self.assert_error(self.changed(), 1, "changed",
                          "ny_check_file_hash_sha1() returned -2 (the file cannot be opened)")
        os.mkdir(self.path("watched"))
        self.assert_error(self.changed(), 1, "changed", "returned -4")
        self.assertEqual(self.read("state"), "a9993e364706816aba3e25717850c26c9cd0d89d\n")

    def test_a_foreign_state_file_is_not_overwritten(self):
        self.write("watched", "abc")
        for content in ["not a digest\n", "a9993e36", "zz" * 20 + "\n", "",
                        "a9993e364706816aba3e25717850c26c9cd0d89d\n" * 100]:
            with self.subTest(content):
                self.write("state", content)
                self.assert_error(self.changed(), 1, "changed", "is not a state file")
                self.assertEqual(self.read("state"), content)


    def test_only_a_regular_file_keeps_the_state(self):
        """A state that is a FIFO, a device or a pipe's /dev/stdout is refused
        at once, neither read (which would wait) nor written."""
        self.write("watched", "abc")
        os.mkfifo(self.path("fifo"))
        for state in (self.path("fifo"), os.devnull, self.dir):
            with self.subTest(state):
                self.assert_error(run("changed", "--state", state, self.path("watched")), 1,
                                  "changed", "'%s'" % state)
        proc = subprocess.run("%s changed --state /dev/stdout %s | cat"
                              % (shlex.quote(TOOL), shlex.quote(self.path("watched"))),
                              shell=True, capture_output=True, timeout=30)
        self.assertEqual(proc.stdout, b"")
        self.assertIn(b"'/dev/stdout' is not a state file: not a regular file", proc.stderr)
        self.assert_folder_holds("watched", "fifo")


class Demo(ToolTest):
    def test_the_demo_passes_every_step_in_the_folder_it_names(self):
        folder = self.path("tour")
        rc, out, err = run("demo", "--dir", folder)
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "nyrelcrypto demo, working in %s" % folder)
        steps = lines[1:-1]
        self.assertGreaterEqual(len(steps), 3)
        for line in steps:
            self.assertTrue(line.startswith("  ok "), line)
        self.assertEqual(lines[-1], "all %d steps passed; the files are kept in %s"
                         % (len(steps), folder))
        self.assertTrue(os.path.exists(os.path.join(folder, "notes.txt")))
        for name in ["key.pem", "key-plain.pem", "cert.pem", "request.der", "firmware.bin"]:
            self.assertTrue(os.path.exists(os.path.join(folder, name)), name)

    def test_the_default_folder_is_new_and_kept(self):
        rc, out, _ = run("demo", env={"TMPDIR": self.dir})
        self.assertEqual(rc, 0)
        made = os.listdir(self.dir)
        self.assertEqual(len(made), 1)
        self.assertTrue(made[0].startswith("nyrelcrypto-demo-"))
        self.assertIn(os.path.join(self.dir, made[0]), out.splitlines()[-1])

    def test_a_folder_in_use_is_refused(self):
        self.write("taken", "")
        self.assert_error(run("demo", "--dir", self.dir), 1, "demo", "not an empty folder")
        self.assert_error(run("demo", "--dir", self.path("taken")), 1, "demo", "not an empty folder")
        self.assert_folder_holds("taken")


if __name__ == "__main__":
    unittest.main()
