"""challenge new, respond and demo: the texts against an independent
computation of the two chained PBKDF2 derivations, and bad input."""
import hashlib
import re
import unittest

from tooltest import ToolTest, run

CHALLENGE = re.compile(r"^2\$60000\$([0-9a-f]{32})\$6000\$([0-9a-f]{32})$")


def expected_response(challenge, password):
    """<salt>$<hash>: PBKDF2-SHA-256 of the password under the long-term
    salt and count, then of those 32 bytes under the challenge's."""
    _, lt_count, lt_salt, count, salt = challenge.split("$")
    long_term = hashlib.pbkdf2_hmac("sha256", password, bytes.fromhex(lt_salt), int(lt_count))
    return salt.lower() + "$" + hashlib.pbkdf2_hmac(
        "sha256", long_term, bytes.fromhex(salt), int(count)).hex()


class Challenge(ToolTest):
    def test_new_prints_fresh_challenge_strings(self):
        first, second = run("challenge", "new"), run("challenge", "new")
        for rc, out, err in (first, second):
            self.assertEqual((rc, err), (0, ""))
            self.assertRegex(out.rstrip("\n"), CHALLENGE)
            self.assertEqual(out.count("\n"), 1)
        # A fresh context each time: both salts differ.
        a, b = (CHALLENGE.match(r[1].strip()).groups() for r in (first, second))
        self.assertNotEqual(a[0], b[0])
        self.assertNotEqual(a[1], b[1])

    def test_respond_agrees_with_an_independent_computation(self):
        self.write("pw", "open sesame\n")
        lt_salt, salt = "00112233445566778899aabbccddeeff", "FFEEDDCCBBAA99887766554433221100"
        cases = [
            "2$1$%s$1$%s" % (lt_salt, salt),
            "2$3$%s$2$%s" % (lt_salt.upper(), salt.lower()),
        ]
        for challenge in cases:
            with self.subTest(challenge):
                want = expected_response(challenge, b"open sesame")
                self.assert_output(run("challenge", "respond", "--password-file", self.path("pw"),
                                       "--iterations-range", "1:3", challenge), want)
                # The challenge from standard input, the password from the variable.
                self.assert_output(run("challenge", "respond", "--password-env", "PW",
                                       "--iterations-range=1:3", "-",
                                       stdin=(challenge + "\n").encode(),
                                       env={"PW": "open sesame"}), want)

    def test_respond_to_a_real_challenge(self):
        challenge = run("challenge", "new")[1].strip()
        self.assert_output(run("challenge", "respond", challenge, stdin=b"pw\n"),
                           expected_response(challenge, b"pw"))

    def test_respond_refuses_bad_challenges(self):
        salt = "00" * 16
        cases = [
            ("", "not a challenge string"),
            ("1$1$%s$1$%s" % (salt, salt), "not a challenge string"),
            ("2$1$%s$1" % salt, "not a challenge string"),
            ("2$1$%s$1$%s$" % (salt, salt), "not a challenge string"),
            ("2$-1$%s$1$%s" % (salt, salt), "not a challenge string"),
            ("2$4294967296$%s$1$%s" % (salt, salt), "not a challenge string"),
            ("2$1$%s$1$%s" % (salt[:-1] + "g", salt), "returned -1 (the long-term salt"),
            ("2$0$%s$1$%s" % (salt, salt), "asks for 0 long-term iterations, outside 1 to 10"),
            ("2$1$%s$1$%s" % (salt, salt + "00"), "returned -3"),
            ("2$1$%s$0$%s" % (salt, salt), "asks for 0 challenge iterations, outside 1 to 10"),
            ("2$11$%s$1$%s" % (salt, salt), "asks for 11 long-term iterations"),
        ]
        for challenge, fragment in cases:
            with self.subTest(challenge):
                self.assert_error(run("challenge", "respond", "--iterations-range", "1:10",
                                      challenge, stdin=b"pw\n"), 1, "challenge respond", fragment)

    def test_respond_keeps_to_the_servers_counts_unless_widened(self):
        salt = "00" * 16
        cases = [
            ((), "2$59999$%s$6000$%s", "59999 long-term iterations, outside 60000 to 600000"),
            ((), "2$60000$%s$5999$%s", "5999 challenge iterations, outside 6000 to 60000"),
            ((), "2$600001$%s$6000$%s", "600001 long-term iterations"),
            ((), "2$60000$%s$60001$%s", "60001 challenge iterations"),
            ((), "2$1$%s$1$%s", "1 long-term iterations"),
            (("--iterations-range", "2:3"), "2$1$%s$2$%s", "outside 2 to 3"),
        ]
        for options, challenge, fragment in cases:
            with self.subTest(challenge):
                self.assert_error(run("challenge", "respond", *options, challenge % (salt, salt),
                                      stdin=b"pw\n"), 1, "challenge respond", fragment)
        for bad in ("1", "0:5", "5:4", "a:b", "1:4294967296", "1:2:3"):
            with self.subTest(bad):
                self.assert_error(run("challenge", "respond", "--iterations-range", bad,
                                      "2$1$%s$1$%s" % (salt, salt)), 2, "challenge respond",
                                  "--iterations-range is MIN:MAX")

    def test_respond_password_failures(self):
        challenge = "2$1$%s$1$%s" % ("00" * 16, "11" * 16)
        self.write("empty", "\n")
        cases = [
            (("--password-file", self.path("empty"), "--iterations-range", "1:1", challenge), b"",
             1, "returned -5"),
            (("--iterations-range", "1:1", challenge), b"", 1, "no password in standard input"),
            (("--password-file", "-", "-"), b"", 2, "cannot both come from standard input"),
            ((), b"", 2, "missing argument"),
        ]
        for args, stdin, status, fragment in cases:
            with self.subTest(args):
                self.assert_error(run("challenge", "respond", *args, stdin=stdin), status,
                                  "challenge respond", fragment)

    def test_demo_accepts_the_right_password_and_refuses_a_wrong_one(self):
        self.write("pw", "open sesame\n")
        self.write("typo", "open sesame!\n")
        rc, out, err = run("challenge", "demo", "--password-file", self.path("pw"))
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 3)
        challenge = lines[0].removeprefix("challenge: ")
        self.assertRegex(challenge, CHALLENGE)
        self.assertEqual(lines[1], "response:  " + expected_response(challenge, b"open sesame"))
        self.assertEqual(lines[2], "login accepted")

        rc, out, err = run("challenge", "demo", "--password-file", self.path("pw"),
                           "--client-password-file", self.path("typo"))
        self.assertEqual(rc, 1)
        self.assertEqual(err, "nyrelcrypto challenge demo: login refused: "
                              "ny_challenge_check_response() returned 0 (the response does not "
                              "fit the server's password)\n")
        self.assertNotIn("accepted", out)


if __name__ == "__main__":
    unittest.main()
