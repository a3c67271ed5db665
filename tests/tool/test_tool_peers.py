"""The tool beside the openssl command and other JOSE tools: signature
forms that openssl reads, every form of public key, encrypted key files for
decrypt, keys that are not RSA, and the refusals of every subcommand (one
line naming the problem, exit status 1 or 2)."""
import base64
import json
import os
import pty
import shutil
import subprocess
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID
import datetime

from tooltest import TOOL, ToolTest, jwe_enc_names, run

PASSPHRASE = "peer passphrase"
MESSAGE = b"firmware image\n"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem(key, password=None):
    encryption = (serialization.BestAvailableEncryption(password.encode()) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             encryption)


def self_signed(key, algorithm):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "not rsa")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(7).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, algorithm))
    return cert.public_bytes(serialization.Encoding.PEM)


class Peers(ToolTest):
    @classmethod
    def k(cls, name):
        return os.path.join(cls.keys, name)

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="nyrelcrypto-peers-")
        k = cls.k
        with open(k("pw"), "w") as f:
            f.write(PASSPHRASE + "\n")
        assert run("genrsa", "-o", k("key.pem"), "--password-file", k("pw"))[0] == 0
        assert run("mkcert", "-k", k("key.pem"), "--password-file", k("pw"), "--cn", "signer",
                   "-o", k("cert.pem"))[0] == 0
        with open(k("key.pem"), "rb") as f:
            rsa = serialization.load_pem_private_key(f.read(), PASSPHRASE.encode())
        public = rsa.public_key()
        files = {
            "pub.pem": public.public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo),
            "pub-pkcs1.pem": public.public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.PKCS1),
        }
        ec_key = ec.generate_private_key(ec.SECP256R1())
        ed_key = ed25519.Ed25519PrivateKey.generate()
        files.update({
            "ec.pem": pem(ec_key), "ec-enc.pem": pem(ec_key, PASSPHRASE),
            "ed25519.pem": pem(ed_key),
            "ec-pub.pem": ec_key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo),
            "ec-cert.pem": self_signed(ec_key, hashes.SHA256()),
            "ed25519-cert.pem": self_signed(ed_key, None),
            "msg": MESSAGE,
        })
        for name, content in files.items():
            with open(k(name), "wb") as f:
                f.write(content)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, True)

    def sign(self, *extra):
        return run("sign", "-k", self.k("key.pem"), "--password-file", self.k("pw"), *extra,
                   self.k("msg"))

    def test_a_raw_signature_verifies_with_openssl(self):
        sig = self.path("sig.bin")
        self.assertEqual(self.sign("--format", "raw", "-o", sig), (0, "", ""))
        openssl = subprocess.run(["openssl", "dgst", "-sha256", "-verify", self.k("pub.pem"),
                                  "-signature", sig, self.k("msg")], capture_output=True)
        self.assertEqual((openssl.returncode, openssl.stdout), (0, b"Verified OK\n"),
                         openssl.stderr)

    def test_every_signature_form_verifies_with_every_public_key_form(self):
        hex_sig = self.sign()[1]
        forms = {
            "hex": hex_sig,
            "raw": bytes.fromhex(hex_sig),
            "base64": base64.b64encode(bytes.fromhex(hex_sig)).decode() + "\n",
        }
        for name, content in forms.items():
            if name != "raw":
                self.assertEqual(self.sign("--format", name), (0, content, ""))
            self.write("sig-" + name, content)
        keys = [("--cert", self.k("cert.pem")), ("--pubkey", self.k("pub.pem")),
                ("--pubkey", self.k("pub-pkcs1.pem")),
                ("--key", self.k("key.pem"), "--password-file", self.k("pw"))]
        for name in forms:
            for key in keys:
                with self.subTest(form=name, key=key[0]):
                    self.assert_output(run("verify", "-s", self.path("sig-" + name), *key,
                                           self.k("msg")), "verified")

    def test_decrypt_takes_an_encrypted_key_file(self):
        self.write("secret", b"the door code is 4711")
        rc, _, err = run("encrypt", "-c", self.k("cert.pem"), "-o", self.path("ct"),
                         self.path("secret"))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(run("decrypt", "-k", self.k("key.pem"), "--password-file", self.k("pw"),
                             self.path("ct")), (0, "the door code is 4711", ""))
        self.assertEqual(run("decrypt", "-k", self.k("key.pem"), "--password-env", "PW",
                             self.path("ct"), env={"PW": PASSPHRASE}),
                         (0, "the door code is 4711", ""))
        self.assert_error(run("decrypt", "-k", self.k("key.pem"), "--password-env", "PW",
                              self.path("ct"), env={"PW": "wrong"}), 1, "decrypt",
                          "ny_read_private_key_from_file() returned -1")

    def test_keys_that_are_not_rsa_are_named_as_such(self):
        out = ("-o", self.path("out"))
        msg = self.k("msg")
        self.write("sig", "00" * 256)
        cases = [
            ("sign", "-k", self.k("ec.pem"), msg),
            ("sign", "-k", self.k("ed25519.pem"), msg),
            ("sign", "-k", self.k("ec-enc.pem"), "--password-file", self.k("pw"), msg),
            ("verify", "-s", self.path("sig"), "--pubkey", self.k("ec-pub.pem"), msg),
            ("verify", "-s", self.path("sig"), "--cert", self.k("ec-cert.pem"), msg),
            ("verify", "-s", self.path("sig"), "--key", self.k("ed25519.pem"), msg),
            ("encrypt", "-c", self.k("ec-cert.pem"), msg),
            ("encrypt", "-c", self.k("ed25519-cert.pem"), msg),
            ("decrypt", "-k", self.k("ec.pem"), msg),
            ("mkcert", "-k", self.k("ec.pem"), "--cn", "x", *out),
            ("mkcsr", "-k", self.k("ed25519.pem"), "--cn", "x", *out),
        ]
        for args in cases:
            with self.subTest(args):
                kind = "ED25519" if "ed25519" in " ".join(args) else "EC"
                self.assert_error(run(*args), 1, args[0], "holds an %s key, not an RSA key" % kind)
                self.assert_folder_holds("sig")


class Jwe(ToolTest):
    def setUp(self):
        super().setUp()
        self.write("pw", "pw\n")

    def decrypt(self, document, *args):
        return run("jwe", "decrypt", "--password-file", self.path("pw"), *args, "-",
                   stdin=document.encode())

    def test_the_header_decides_the_encryption_and_both_forms_are_read(self):
        for enc in ("A128CBC-HS256", "A256GCM"):
            with self.subTest(enc):
                flat = run("jwe", "encrypt", "--password-file", self.path("pw"), "--enc", enc,
                           stdin=b"text")[1]
                compact = run("jwe", "encrypt", "--password-file", self.path("pw"), "--enc",
                              enc, "--compact", stdin=b"text")[1]
                self.assertEqual(compact.count("."), 4)
                doc = json.loads(flat)
                doc["encrypted_key"] = ""
                for document in (flat, compact, compact + "\n", json.dumps(doc)):
                    self.assertEqual(self.decrypt(document), (0, "text", ""))
                    self.assertEqual(self.decrypt(document, "--enc", enc), (0, "text", ""))

    def test_documents_the_tool_cannot_read_are_named(self):
        header = lambda h: b64url(json.dumps(h).encode())
        gcm = lambda h: "%s..AAAAAAAAAAAAAAAA.AAAA.AAAAAAAAAAAAAAAAAAAAAA" % header(h)
        flat = json.loads(run("jwe", "encrypt", "--password-file", self.path("pw"),
                              stdin=b"text")[1])
        cases = [
            (gcm({"alg": "dir", "enc": "A256KW"}), (), 1,
             "names the content encryption 'A256KW', which is not %s" % jwe_enc_names()),
            (gcm({"alg": "dir"}), (), 1, "names no content encryption"),
            (gcm({"alg": "dir", "enc": "A256GCM"}), ("--enc", "A128CBC-HS256"), 1,
             "not the A128CBC-HS256 of --enc"),
            (gcm({"alg": "dir", "enc": "A256GCM"}).replace("..", ".AAAA.", 1), (), 1,
             "carries an encrypted key"),
            (json.dumps(dict(flat, encrypted_key="AAAA")), (), 1, "carries an encrypted key"),
            ("a.b.c", (), 1, "neither JSON nor the compact form"),
            ("not a document", (), 1, "neither JSON nor the compact form"),
            ("", (), 1, "nothing to decrypt: the input is empty"),
            ("\n", (), 1, "nothing to decrypt: the input is empty"),
            (json.dumps(flat)[:40], (), 1, "the JSON text is cut short or malformed"),
            (json.dumps({"iv": "AAAA"}), (), 1, "no \"protected\" header"),
        ]
        for document, args, status, fragment in cases:
            with self.subTest(document):
                self.assert_error(self.decrypt(document, *args), status, "jwe decrypt", fragment)
        self.assert_error(run("jwe", "encrypt", "--compact", "--aad", "x", stdin=b"t"), 2,
                          "jwe encrypt", "--compact cannot carry --aad")


def peer_jwe(enc, password, plaintext, **header):
    """A flattened JWE document made with the cryptography package."""
    import hashlib
    import hmac
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key = hashlib.sha256(password).digest()
    protected = b64url(json.dumps(dict({"alg": "dir", "enc": enc}, **header)).encode())
    aad = protected.encode()
    if enc == "A256GCM":
        iv = os.urandom(12)
        sealed = AESGCM(key).encrypt(iv, plaintext, aad)
        ciphertext, tag = sealed[:-16], sealed[-16:]
    else:
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(plaintext) + padder.finalize()
        encryptor = Cipher(algorithms.AES(key[16:]), modes.CBC(iv)).encryptor()
        ciphertext = encryptor.update(padded) + encryptor.finalize()
        al = (len(aad) * 8).to_bytes(8, "big")
        tag = hmac.new(key[:16], aad + iv + ciphertext + al, hashlib.sha256).digest()[:16]
    return json.dumps({"protected": protected, "iv": b64url(iv),
                       "ciphertext": b64url(ciphertext), "tag": b64url(tag)})


class PeerDocuments(ToolTest):
    """Documents of another implementation: read, or refused for the real cause."""

    def setUp(self):
        super().setUp()
        self.write("pw", "pw\n")

    def decrypt(self, document):
        return run("jwe", "decrypt", "--password-file", self.path("pw"), "-",
                   stdin=document.encode())

    def test_peer_documents_open_and_their_refusals_name_the_cause(self):
        for enc in ("A128CBC-HS256", "A256GCM"):
            with self.subTest(enc):
                self.assertEqual(self.decrypt(peer_jwe(enc, b"pw", b"peer text")),
                                 (0, "peer text", ""))
                self.assert_error(self.decrypt(peer_jwe(enc, b"pw", b"te\0xt")), 1,
                                  "jwe decrypt", "the password is right",
                                  "holds a NUL byte", "logged")
                self.assert_error(self.decrypt(peer_jwe(enc, b"other", b"text")), 1,
                                  "jwe decrypt", "the tag does not match", "a wrong password")
                for member, value in (("kid", "k1"), ("cty", "text/plain"), ("zip", "DEF")):
                    self.assert_error(self.decrypt(peer_jwe(enc, b"pw", b"t", **{member: value})),
                                      1, "jwe decrypt",
                                      "the protected header carries \"%s\", which is refused"
                                      % member)


class Keys(ToolTest):
    def test_foreground_generation_shows_progress_on_a_terminal(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, "genrsa", "-o", os.path.join(self.dir, "key.pem")])
        seen = b""
        while True:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        os.close(fd)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertIn(b"generating a 2048-bit RSA key", seen)
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen)
        # Without a terminal nothing is shown.
        self.assertEqual(run("genrsa", "-f", "-o", self.path("key.pem")), (0, "", ""))


class Refusals(ToolTest):
    """One bad input per subcommand and kind: exit 1 or 2, one line."""

    def test_every_subcommand_names_the_problem(self):
        p = self.path
        self.write("pw", "pw\n")
        self.write("wrong", "wrong\n")
        self.write("big", "x" * 2048)
        self.write("junk", "junk\n")
        assert run("genrsa", "-o", p("key.pem"), "--password-file", p("pw"))[0] == 0
        pwf = ("--password-file", p("pw"))
        cases = [
            # missing file
            ("sha256", (p("none"),), 1, "cannot read"),
            ("pbkdf2", ("--salt", "s", "-i", "1", "--password-file", p("none")), 1, "cannot read"),
            ("jwe encrypt", (*pwf, p("none")), 1, "cannot read"),
            ("jwe decrypt", (*pwf, p("none")), 1, "cannot read"),
            ("sign", ("-k", p("none"), p("junk")), 1, "cannot read"),
            ("verify", ("-s", p("none"), "--pubkey", p("none"), p("junk")), 1, "cannot read"),
            ("encrypt", ("-c", p("none"), p("junk")), 1, "cannot read"),
            ("decrypt", ("-k", p("none"), p("junk")), 1, "cannot read"),
            ("genrsa", ("-o", p("k2"), "--password-file", p("none")), 1, "cannot read"),
            ("mkcert", ("-k", p("none"), "--cn", "x", "-o", p("c")), 1, "cannot read"),
            ("mkcsr", ("-k", p("none"), "--cn", "x", "-o", p("c")), 1, "cannot read"),
            ("changed", ("--state", p("s"), p("none")), 1, "cannot be opened"),
            ("challenge respond", ("--password-file", p("none"), "2$60000$%s$6000$%s"
                                   % ("00" * 16, "11" * 16)), 1, "cannot read"),
            # wrong password
            ("sign", ("-k", p("key.pem"), "--password-file", p("wrong"), p("junk")), 1,
             "wrong or missing passphrase"),
            ("decrypt", ("-k", p("key.pem"), "--password-file", p("wrong"), p("junk")), 1,
             "wrong or missing passphrase"),
            ("mkcsr", ("-k", p("key.pem"), "--password-file", p("wrong"), "--cn", "x", "-o",
                       p("c")), 1, "wrong or missing passphrase"),
            # malformed documents
            ("jwe decrypt", (*pwf, p("junk")), 1, "neither JSON nor the compact form"),
            ("verify", ("-s", p("junk"), "--pubkey", p("junk"), p("junk")), 1, "no PEM public key"),
            ("encrypt", ("-c", p("junk"), p("junk")), 1, "no PEM certificate"),
            ("changed", ("--state", p("junk"), p("junk")), 1, "not a state file"),
            ("challenge respond", (*pwf, "2$x"), 1, "not a challenge string"),
            # unknown option
            ("sha256", ("--frob",), 2, "unknown option '--frob'"),
            ("challenge new", ("-z",), 2, "unknown option '-z'"),
            ("jwe decrypt", ("--compact",), 2, "unknown option '--compact'"),
            ("demo", ("--frob",), 2, "unknown option '--frob'"),
            # input over the limit
            ("jwe encrypt", (*pwf, "--max-input", "1024", p("big")), 1, "larger than 1024 bytes"),
            ("jwe decrypt", (*pwf, "--max-input", "1024", p("big")), 1, "larger than 1024 bytes"),
            ("encrypt", ("-c", p("big"), "--max-input", "1024", p("junk")), 1, "larger than"),
            ("decrypt", ("-k", p("big"), "--max-input", "1024", p("junk")), 1, "larger than"),
            ("verify", ("-s", p("junk"), "--pubkey", p("big"), "--max-input", "1024", p("junk")),
             1, "larger than"),
            # weak parameters
            ("genrsa", ("-b", "1024", "-o", p("k2")), 2, "is weak"),
            ("mkcert", ("-k", p("key.pem"), "--cn", "x", "--days", "0", "-o", p("c")), 2,
             "never valid"),
            ("mkcert", ("-k", p("key.pem"), "--cn", "x", "--serial", "-5", "-o", p("c")), 2,
             "--serial needs a number from 1"),
            ("challenge respond", (*pwf, "2$1$%s$1$%s" % ("00" * 16, "11" * 16)), 1,
             "outside 60000 to 600000"),
            ("pbkdf2", ("--salt", "s", "-i", "0"), 2, "from 1 to"),
        ]
        before = sorted(os.listdir(self.dir))
        for command, args, status, fragment in cases:
            with self.subTest(command=command, args=args):
                result = run(*command.split(), *args)
                self.assert_error(result, status, command, fragment)
                # Every code the tool reports has its meaning in the table.
                self.assertNotIn("unexpected result", result[2])
                self.assertEqual(sorted(os.listdir(self.dir)), before)


if __name__ == "__main__":
    unittest.main()
