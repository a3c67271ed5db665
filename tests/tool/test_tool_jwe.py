"""jwe encrypt and jwe decrypt: documents checked by an independent
implementation of RFC 7516/7518 over python3-cryptography (both ways), round
trips, and bad input."""
import base64
import hashlib
import hmac
import json
import os
import unittest

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from tooltest import ToolTest, jwe_enc_names, run

PASSWORD = "jwe test password"
TEXT = "meet me at the gate at noon\n"
ENCS = ["A128CBC-HS256", "A256GCM"]


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def cbc_hmac_tag(mac_key, auth_data, iv, ciphertext):
    al = (len(auth_data) * 8).to_bytes(8, "big")
    return hmac.new(mac_key, auth_data + iv + ciphertext + al, hashlib.sha256).digest()[:16]


def open_document(document, password):
    """RFC 7516 decryption of a "dir" document, the key being the SHA-256
    of the password; returns (plaintext, aad text or None)."""
    doc = json.loads(document)
    key = hashlib.sha256(password.encode()).digest()
    auth_data = doc["protected"] + ("." + doc["aad"] if "aad" in doc else "")
    iv, ct, tag = unb64(doc["iv"]), unb64(doc["ciphertext"]), unb64(doc["tag"])
    enc = json.loads(unb64(doc["protected"]))["enc"]
    if enc == "A256GCM":
        plain = AESGCM(key).decrypt(iv, ct + tag, auth_data.encode())
    else:
        assert hmac.compare_digest(cbc_hmac_tag(key[:16], auth_data.encode(), iv, ct), tag)
        decryptor = Cipher(algorithms.AES(key[16:]), modes.CBC(iv)).decryptor()
        unpadder = sym_padding.PKCS7(128).unpadder()
        plain = unpadder.update(decryptor.update(ct) + decryptor.finalize()) + unpadder.finalize()
    return plain.decode(), unb64(doc["aad"]).decode() if "aad" in doc else None


def make_document(enc, password, text, aad=None):
    """The same in reverse, in the written form."""
    key = hashlib.sha256(password.encode()).digest()
    protected = b64(json.dumps({"enc": enc, "alg": "dir"}, separators=(",", ":")).encode())
    auth_data = (protected + ("." + b64(aad.encode()) if aad is not None else "")).encode()
    if enc == "A256GCM":
        iv = os.urandom(12)
        sealed = AESGCM(key).encrypt(iv, text.encode(), auth_data)
        ct, tag = sealed[:-16], sealed[-16:]
    else:
        iv = os.urandom(16)
        padder = sym_padding.PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(key[16:]), modes.CBC(iv)).encryptor()
        ct = encryptor.update(padder.update(text.encode()) + padder.finalize()) + encryptor.finalize()
        tag = cbc_hmac_tag(key[:16], auth_data, iv, ct)
    doc = {"protected": protected, "iv": b64(iv)}
    if aad is not None:
        doc["aad"] = b64(aad.encode())
    doc.update(ciphertext=b64(ct), tag=b64(tag))
    return json.dumps(doc, separators=(",", ":"))


class Jwe(ToolTest):
    def setUp(self):
        super().setUp()
        self.pw = self.write("pw", PASSWORD + "\n")
        self.write("wrong", "not the password\n")
        self.write("text", TEXT)

    def encrypt(self, *args, stdin=b""):
        return run("jwe", "encrypt", "--password-file", self.pw, *args, stdin=stdin)

    def decrypt(self, *args, password=None, stdin=b""):
        return run("jwe", "decrypt", "--password-file", password or self.pw, *args, stdin=stdin)

    def test_documents_open_independently_and_round_trip(self):
        for enc in ENCS:
            for aad in (None, "device-42"):
                with self.subTest(enc=enc, aad=aad):
                    args = ("--enc", enc) + (("--aad", aad) if aad else ())
                    rc, out, err = self.encrypt(*args, self.path("text"))
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(out.count("\n"), 1)
                    self.assertTrue(out.endswith("}\n"))
                    doc = json.loads(out)
                    members = ["protected", "iv"] + (["aad"] if aad else []) + ["ciphertext", "tag"]
                    self.assertEqual(list(doc), members)
                    self.assertEqual(unb64(doc["protected"]).decode(),
                                     '{"enc":"%s","alg":"dir"}' % enc)
                    self.assertEqual(len(unb64(doc["iv"])), 12 if enc == "A256GCM" else 16)
                    self.assertEqual(len(unb64(doc["tag"])), 16)
                    self.assertEqual(open_document(out, PASSWORD), (TEXT, aad))

                    self.write("doc", out)
                    self.assertEqual(self.decrypt(*args, self.path("doc")), (0, TEXT, ""))
                    # The document from standard input, the text from standard input.
                    self.assertEqual(self.decrypt("--enc", enc, stdin=out.encode()), (0, TEXT, ""))
                    rc, again, _ = self.encrypt(*args, stdin=TEXT.encode())
                    self.assertEqual(rc, 0)
                    self.assertNotEqual(again, out)  # a fresh IV
                    self.assertEqual(open_document(again, PASSWORD), (TEXT, aad))

    def test_opens_documents_made_by_another_implementation(self):
        for enc in ENCS:
            for aad in (None, "device-42"):
                with self.subTest(enc=enc, aad=aad):
                    doc = make_document(enc, PASSWORD, TEXT, aad)
                    self.assertEqual(self.decrypt("--enc", enc, stdin=doc.encode()), (0, TEXT, ""))

    def test_the_output_files(self):
        doc, plain = self.path("doc"), self.path("plain")
        self.assertEqual(self.encrypt("-o", doc, self.path("text")), (0, "", ""))
        self.assertEqual(self.decrypt("-o", plain, doc), (0, "", ""))
        self.assertEqual(self.read("plain"), TEXT)
        self.assertEqual(os.stat(plain).st_mode & 0o777, 0o600)
        self.assert_error(self.decrypt("-o", plain, doc), 1, "jwe decrypt", "exists; use --force")
        self.assertEqual(self.decrypt("-f", "-o", plain, doc), (0, "", ""))

    def test_refusals_leave_no_output(self):
        gcm = self.encrypt("--aad", "device-42", self.path("text"))[1]
        self.write("gcm", gcm)
        self.write("cbc", self.encrypt("--enc", "A128CBC-HS256", self.path("text"))[1])
        doc = json.loads(gcm)
        doc["ciphertext"] = ("B" if doc["ciphertext"][0] == "A" else "A") + doc["ciphertext"][1:]
        self.write("tampered", json.dumps(doc, separators=(",", ":")))
        self.write("not-json", "{\"protected\":")
        self.write("extra", gcm.replace("{", "{\"x\":\"y\",", 1))
        self.write("empty-pw", "\n")
        self.write("nul", b"te\0xt")
        # Nested far deeper than any stack holds a recursive release of the tree.
        self.write("deep", gcm.replace("{", "{\"x\":" + "[" * 1000000 + "]" * 1000000 + ",", 1))
        inputs = ["pw", "wrong", "text", "gcm", "cbc", "tampered", "not-json", "extra", "empty-pw",
                  "nul", "deep"]
        out = ("-o", self.path("out"))
        cases = [
            (("decrypt", *out, self.path("gcm")), self.path("wrong"), "ny_jwe_decrypt() returned -5"),
            (("decrypt", "--enc", "A128CBC-HS256", *out, self.path("cbc")), self.path("wrong"),
             "ny_jwe_decrypt() returned -4"),
            (("decrypt", "--enc", "A128CBC-HS256", *out, self.path("gcm")), None,
             "names the content encryption 'A256GCM', not the A128CBC-HS256 of --enc"),
            (("decrypt", "--enc", "A256GCM", *out, self.path("cbc")), None,
             "names the content encryption 'A128CBC-HS256', not the A256GCM of --enc"),
            (("decrypt", *out, self.path("tampered")), None, "returned -5"),
            (("decrypt", *out, self.path("not-json")), None, "the JSON text is cut short"),
            (("decrypt", "--enc", "A256GCM", *out, self.path("not-json")), None,
             "the JSON text is cut short"),
            (("decrypt", *out, self.path("extra")), None, "returned -2"),
            (("decrypt", *out, self.path("deep")), None, "nested too deep"),
            (("decrypt", *out, self.path("gcm")), self.path("empty-pw"), "returned -3"),
            (("decrypt", *out, self.path("missing")), None, "cannot read"),
            (("decrypt", "--aad", "device-7", *out, self.path("gcm")), None,
             "AAD is not the one --aad names"),
            (("decrypt", "--enc", "A128CBC-HS256", "--aad", "device-7", *out, self.path("cbc")),
             None, "has no AAD"),
            (("encrypt", *out, self.path("text")), self.path("empty-pw"),
             "ny_jwe_encrypt() returned -101"),
            (("encrypt", *out, self.path("nul")), None, "NUL byte"),
            (("encrypt", *out, self.path("missing")), None, "cannot read"),
        ]
        for args, password, fragment in cases:
            with self.subTest(args=args, password=password):
                if args[0] == "encrypt":
                    result = self.encrypt(*args[1:]) if not password else run(
                        "jwe", "encrypt", "--password-file", password, *args[1:])
                else:
                    result = self.decrypt(*args[1:], password=password)
                self.assert_error(result, 1, "jwe " + args[0], fragment)
                self.assert_folder_holds(*inputs)

    def test_usage_errors(self):
        cases = [
            (("jwe", "encrypt", "--enc", "dir"), "jwe encrypt", "--enc is %s, not 'dir'" % jwe_enc_names()),
            (("jwe", "decrypt", "--bogus"), "jwe decrypt", "unknown option '--bogus'"),
            (("jwe", "decrypt", "a", "b"), "jwe decrypt", "unexpected argument 'b'"),
            (("jwe", "frobnicate"), "jwe", "unknown subcommand 'frobnicate'"),
            (("jwe",), "jwe", "missing subcommand"),
            (("jwe", "encrypt", "--password-env", "NY_TEST_UNSET"), "jwe encrypt", "is not set"),
            (("jwe", "encrypt", "--password-file", "-"), "jwe encrypt",
             "the data and the password cannot both come from standard input"),
        ]
        for args, command, fragment in cases:
            with self.subTest(args):
                self.assert_error(run(*args, stdin=b"x"), 2, command, fragment)


if __name__ == "__main__":
    unittest.main()
