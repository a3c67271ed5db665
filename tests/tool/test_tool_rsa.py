"""sign, verify, encrypt and decrypt: against Wycheproof suites, against an
independent implementation (python3-cryptography), in round trips between
the subcommands, and their failure paths."""
import base64
import os
import shutil
import tempfile
import unittest

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from tooltest import ToolTest, load_vectors, run

PASSPHRASE = "rsa test passphrase"


def below_modulus(key_pem, ct):
    """Whether the ciphertext is a number below the key's modulus that fits
    in as many bytes: any other the private-key operation refuses. A PKCS#1
    v1.5 one that is, whatever its padding, decrypts (implicit rejection)."""
    key = serialization.load_pem_private_key(key_pem.encode(), password=None)
    n = key.private_numbers().public_numbers.n
    return len(ct) <= (n.bit_length() + 7) // 8 and int.from_bytes(ct, "big") < n


class Keys(ToolTest):
    """A key (encrypted and plain) and a certificate, made once by the tool."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="nyrelcrypto-rsa-")
        k = lambda name: os.path.join(cls.keys, name)
        with open(k("pw"), "w") as f:
            f.write(PASSPHRASE + "\n")
        assert run("genrsa", "-o", k("key.pem"), "--password-file", k("pw"))[0] == 0
        assert run("genrsa", "-o", k("plain.pem"))[0] == 0
        assert run("mkcert", "-k", k("key.pem"), "--password-file", k("pw"), "--cn", "signer",
                   "-o", k("cert.pem"))[0] == 0
        assert run("mkcert", "-k", k("plain.pem"), "--cn", "recipient",
                   "-o", k("plain-cert.pem"))[0] == 0
        cls.pw, cls.key, cls.plain = k("pw"), k("key.pem"), k("plain.pem")
        cls.cert, cls.plain_cert = k("cert.pem"), k("plain-cert.pem")
        with open(cls.plain, "rb") as f:
            cls.plain_key = serialization.load_pem_private_key(f.read(), None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, True)


class SignVerify(Keys):
    def sign(self, *extra, message=b"firmware image\n"):
        self.write("msg", message)
        return run("sign", "-k", self.key, "--password-file", self.pw, *extra, self.path("msg"))

    def test_the_signature_verifies_independently_and_with_every_key_source(self):
        rc, out, err = self.sign()
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^[0-9a-f]{512}\n$")
        with open(self.cert, "rb") as f:
            public = x509.load_pem_x509_certificate(f.read()).public_key()
        public.verify(bytes.fromhex(out), b"firmware image\n", padding.PKCS1v15(), hashes.SHA256())

        self.write("sig", out)
        numbers = public.public_numbers()
        sources = [
            ("--cert", self.cert),
            ("--key", self.key, "--password-file", self.pw),
            ("--modulus", "%x" % numbers.n),
            ("--modulus", "%X" % numbers.n, "--exponent", "%x" % numbers.e),
        ]
        for source in sources:
            with self.subTest(source[0]):
                self.assert_output(run("verify", "-s", self.path("sig"), *source,
                                       self.path("msg")), "verified")
        # The signature as raw bytes, and the file from standard input.
        self.write("sig.bin", bytes.fromhex(out))
        self.assert_output(run("verify", "-s", self.path("sig.bin"), "--cert", self.cert,
                               stdin=b"firmware image\n"), "verified")

    def test_a_changed_file_or_signature_or_another_key_fails(self):
        rc, out, _ = self.sign()
        self.write("sig", out)
        flipped = ("0" if out[0] != "0" else "1") + out[1:]
        self.write("bad-sig", flipped)
        self.write("other", b"firmware image!\n")
        cases = [
            (self.path("sig"), self.cert, self.path("other")),
            (self.path("bad-sig"), self.cert, self.path("msg")),
            (self.path("sig"), self.plain_cert, self.path("msg")),
        ]
        for sig, cert, msg in cases:
            with self.subTest((sig, cert, msg)):
                self.assert_error(run("verify", "-s", sig, "--cert", cert, msg), 1, "verify",
                                  "ny_check_signature() returned 0")

    def test_weak_public_keys_are_refused_with_the_cause(self):
        def der_int(v):
            body = v.to_bytes(v.bit_length() // 8 + 1, "big")
            return b"\x02" + der_len(len(body)) + body

        def der_len(n):
            return bytes([n]) if n < 128 else bytes([0x82]) + n.to_bytes(2, "big")

        def rsa_public_pem(n, e):
            """An "RSA PUBLIC KEY" of any numbers: the independent library
            refuses to make weak ones."""
            body = der_int(n) + der_int(e)
            der = b"\x30" + der_len(len(body)) + body
            return (b"-----BEGIN RSA PUBLIC KEY-----\n" + base64.encodebytes(der) +
                    b"-----END RSA PUBLIC KEY-----\n")

        n = self.plain_key.private_numbers().public_numbers.n
        self.write("msg", b"m")
        self.write("sig", "00" * 256)
        for what, (modulus, exponent) in [("e=1", (n, 1)), ("even e", (n, 4)),
                                          ("even n", (n + 1, 65537)),
                                          ("3 x n", (3 * n, 65537))]:
            with self.subTest(what):
                self.write("weak.pem", rsa_public_pem(modulus, exponent))
                self.assert_error(run("verify", "-s", self.path("sig"), "--pubkey",
                                      self.path("weak.pem"), self.path("msg")), 1, "verify",
                                  "holds a weak RSA public key, refused: an exponent")
                self.assert_error(run("verify", "-s", self.path("sig"), "--modulus",
                                      "%x" % modulus, "--exponent", "%x" % exponent,
                                      self.path("msg")), 1, "verify",
                                  "make a weak RSA public key, refused: an exponent")

    def test_sign_failures_leave_no_output(self):
        self.write("wrong", "not it\n")
        self.write("msg", b"data")
        self.write("empty", b"")
        self.write("not-a-key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        out = ("-o", self.path("sig"))
        cases = [
            (("-k", self.key, "--password-file", self.path("wrong"), *out, self.path("msg")),
             "ny_read_private_key_from_file() returned -1"),
            (("-k", self.path("missing"), *out, self.path("msg")), "cannot read"),
            (("-k", self.path("not-a-key"), *out, self.path("msg")), "returned -1"),
            (("-k", self.plain, *out, self.path("missing")), "cannot read"),
            (("-k", self.plain, *out, self.path("empty")), "ny_hash_sha256() returned -1"),
        ]
        for args, fragment in cases:
            with self.subTest(fragment):
                self.assert_error(run("sign", *args), 1, "sign", fragment)
                self.assert_folder_holds("wrong", "msg", "empty", "not-a-key")

    def test_usage_errors(self):
        self.write("s", "00")
        cases = [
            (("sign", "m"), "--key KEYFILE is missing"),
            (("verify", "--cert", "c", "m"), "--signature SIGFILE is missing"),
            (("verify", "-s", "s", "m"), "one of --cert, --pubkey, --key and --modulus"),
            (("verify", "-s", "s", "--cert", "c", "--key", "k", "m"), "one of --cert"),
            (("verify", "-s", "s", "--modulus", "xyz", "m"), "hex digits"),
            (("verify", "-s", "-", "--cert", "c"), "both come from standard input"),
        ]
        for args, fragment in cases:
            with self.subTest(args):
                self.assert_error(run(*args, cwd=self.dir), 2, args[0], fragment)

    def test_wycheproof_pkcs1_sha256_signatures(self):
        checked = 0
        for name in ["rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha256_test.json"]:
            for group in load_vectors("wycheproof/" + name)["testGroups"]:
                key = group["publicKey"]
                for t in group["tests"]:
                    # The library never hashes empty input.
                    if t["result"] == "acceptable" or not t["msg"]:
                        continue
                    with self.subTest(file=name, tcId=t["tcId"]):
                        self.write("msg", bytes.fromhex(t["msg"]))
                        self.write("sig", bytes.fromhex(t["sig"]))
                        rc, out, err = run("verify", "-s", self.path("sig"),
                                           "--modulus", key["modulus"],
                                           "--exponent", key["publicExponent"], self.path("msg"))
                        self.assertEqual(rc, 0 if t["result"] == "valid" else 1, err)
                        checked += 1
        self.assertGreater(checked, 400)


class EncryptDecrypt(Keys):
    SECRET = b"the door code is 4711"

    def test_round_trips_in_both_paddings_and_both_forms(self):
        self.write("secret", self.SECRET)
        for pad, scheme in [("oaep", padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)),
                            ("pkcs1", padding.PKCS1v15())]:
            for form in ([], ["--hex"]):
                with self.subTest(pad=pad, form=form):
                    ct = self.path("ct")
                    self.assertEqual(run("encrypt", "-c", self.plain_cert, "-p", pad, *form,
                                         "-f", "-o", ct, self.path("secret")), (0, "", ""))
                    with open(ct, "rb") as f:
                        sealed = f.read()
                    if form:
                        self.assertRegex(sealed.decode(), r"^[0-9a-f]{512}\n$")
                        sealed = bytes.fromhex(sealed.decode())
                    self.assertEqual(len(sealed), 256)
                    self.assertEqual(self.plain_key.decrypt(sealed, scheme), self.SECRET)
                    rc, out, err = run("decrypt", "-k", self.plain, "-p", pad, ct)
                    self.assertEqual((rc, out, err), (0, self.SECRET.decode(), ""))

    def test_the_largest_input_of_each_padding_is_taken(self):
        for pad, size in (("oaep", 214), ("pkcs1", 245)):
            with self.subTest(pad):
                rc, out, err = run("encrypt", "-c", self.plain_cert, "-p", pad, "--hex",
                                   stdin=b"x" * size)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(run("decrypt", "-k", self.plain, "-p", pad, stdin=out.encode()),
                                 (0, "x" * size, ""))

    def test_the_certificate_or_key_and_the_data_never_both_from_standard_input(self):
        with open(self.plain_cert, "rb") as f:
            cert = f.read()
        for name, args, what in (("encrypt", ("-c", "-"), "the certificate"),
                                 ("decrypt", ("-k", "-"), "the key")):
            with self.subTest(name):
                self.assert_error(run(name, *args, stdin=cert), 2, name, what,
                                  "cannot both come from standard input")

    def test_reads_the_certificate_from_standard_input_once(self):
        # A stream can be read only once: the key check and the encryption
        # must both see the whole certificate.
        self.write("secret", self.SECRET)
        with open(self.plain_cert, "rb") as f:
            cert = f.read()
        ct = self.path("ct")
        self.assertEqual(run("encrypt", "-c", "-", "-o", ct, self.path("secret"), stdin=cert),
                         (0, "", ""))
        self.assertEqual(run("decrypt", "-k", self.plain, ct), (0, self.SECRET.decode(), ""))

    def test_decrypts_what_another_implementation_encrypted(self):
        sealed = self.plain_key.public_key().encrypt(
            self.SECRET, padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None))
        self.assertEqual(run("decrypt", "-k", self.plain, stdin=sealed),
                         (0, self.SECRET.decode(), ""))
        out = self.path("plain")
        self.assertEqual(run("decrypt", "-k", self.plain, "-o", out, stdin=sealed), (0, "", ""))
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)

    def wycheproof_decrypt(self, name, pad):
        checked = 0
        for group in load_vectors("wycheproof/" + name)["testGroups"]:
            key = self.write("key.pem", group["privateKeyPem"])
            for t in group["tests"]:
                if t.get("label") or t["result"] == "acceptable":
                    continue
                with self.subTest(tcId=t["tcId"]):
                    ct = bytes.fromhex(t["ct"])
                    self.write("ct", ct)
                    rc, out, err = run("decrypt", "-k", key, "-p", pad, "-o", self.path("msg"),
                                       self.path("ct"))
                    if t["result"] == "valid":
                        self.assertEqual((rc, err), (0, ""))
                        with open(self.path("msg"), "rb") as f:
                            self.assertEqual(f.read().hex(), t["msg"])
                        os.unlink(self.path("msg"))
                    elif pad == "pkcs1" and ct and below_modulus(group["privateKeyPem"], ct):
                        # A pseudo-random message, the same on every call.
                        self.assertEqual((rc, err), (0, ""))
                        with open(self.path("msg"), "rb") as f:
                            first = f.read()
                        self.assertEqual(run("decrypt", "-k", key, "-p", pad, "-f", "-o",
                                             self.path("msg"), self.path("ct")), (0, "", ""))
                        with open(self.path("msg"), "rb") as f:
                            self.assertEqual(f.read(), first)
                        os.unlink(self.path("msg"))
                    else:
                        self.assert_error((rc, out, err), 1, "decrypt")
                        self.assertFalse(os.path.exists(self.path("msg")))
                    checked += 1
        return checked

    def test_wycheproof_oaep_sha1_decryption(self):
        self.assertGreater(self.wycheproof_decrypt("rsa_oaep_2048_sha1_mgf1sha1_test.json", "oaep"), 20)

    def test_wycheproof_pkcs1_decryption(self):
        self.assertGreater(self.wycheproof_decrypt("rsa_pkcs1_2048_test.json", "pkcs1"), 50)

    def test_failures_leave_no_output(self):
        self.write("secret", self.SECRET)
        self.write("long", b"x" * 215)  # one more than OAEP-SHA-1 allows for 2048 bits
        self.write("long-v15", b"x" * 246)
        self.write("empty", b"")
        self.write("ct", b"\x01" * 256)
        inputs = ("secret", "long", "long-v15", "empty", "ct")
        out = ("-o", self.path("out"))
        cases = [
            (("encrypt", "-c", self.path("missing"), *out, self.path("secret")), "cannot read"),
            (("encrypt", "-c", self.plain, *out, self.path("secret")),
             "holds no PEM certificate"),
            (("encrypt", "-c", self.plain_cert, *out, self.path("long")),
             "the input is 215 bytes; a 2048-bit key with OAEP takes at most 214"),
            (("encrypt", "-c", self.plain_cert, "-p", "pkcs1", *out, self.path("long") + "-v15"),
             "the input is 246 bytes; a 2048-bit key with PKCS#1 v1.5 takes at most 245"),
            (("encrypt", "-c", self.plain_cert, *out, self.path("empty")), "input is empty"),
            (("decrypt", "-k", self.plain, *out, self.path("ct")), "ny_rsa_decrypt() returned -2"),
            (("decrypt", "-k", self.plain_cert, *out, self.path("ct")),
             "ny_read_private_key_from_file() returned -1"),
            (("decrypt", "-k", self.key, *out, self.path("ct")), "no password in standard input"),
            (("decrypt", "-k", self.plain, *out, self.path("empty")), "input is empty"),
        ]
        for args, fragment in cases:
            with self.subTest(fragment):
                self.assert_error(run(*args), 1, args[0], fragment)
                self.assert_folder_holds(*inputs)

    def test_usage_errors(self):
        cases = [
            (("encrypt", "m"), "--cert CERTFILE is missing"),
            (("encrypt", "-c", "c", "-p", "none", "m"), "--padding is oaep or pkcs1, not 'none'"),
            (("decrypt", "m"), "--key KEYFILE is missing"),
            (("decrypt", "-k", "k", "--hex", "m"), "unknown option '--hex'"),
        ]
        for args, fragment in cases:
            with self.subTest(args):
                self.assert_error(run(*args), 2, args[0], fragment)


if __name__ == "__main__":
    unittest.main()
