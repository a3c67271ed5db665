"""genrsa, mkcert and mkcsr: the files they write, read back by an independent
implementation (python3-cryptography), and their failure paths."""
import datetime
import os
import pty
import select
import signal
import stat
import subprocess
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

from tooltest import TOOL, ToolTest, run

PASSPHRASE = b"key test passphrase"


def load_key(path, passphrase=None):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), passphrase)


class Genrsa(ToolTest):
    def test_keys_with_and_without_a_passphrase(self):
        self.write("pw", PASSPHRASE + b"\n")
        cases = [
            ((), b"", None),
            (("--password-file", self.path("pw")), b"", PASSPHRASE),
            (("--password-env", "NY_TEST_PASSPHRASE"), b"", PASSPHRASE),
            (("--encrypt",), PASSPHRASE + b"\n", PASSPHRASE),
            (("--background", "--password-file", self.path("pw")), b"", PASSPHRASE),
        ]
        for i, (options, stdin, passphrase) in enumerate(cases):
            with self.subTest(options):
                out = self.path("key%d.pem" % i)
                self.assertEqual(run("genrsa", "-b", "1024", "--allow-weak", "-o", out, *options, stdin=stdin,
                                     env={"NY_TEST_PASSPHRASE": PASSPHRASE.decode()}),
                                 (0, "", ""))
                key = load_key(out, passphrase)
                self.assertEqual((key.key_size, key.public_key().public_numbers().e), (1024, 65537))
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
                if passphrase:
                    with self.assertRaises(TypeError):  # encrypted: a passphrase is needed
                        load_key(out)

    def test_the_default_size_is_2048_bits(self):
        self.assertEqual(run("genrsa", "-o", self.path("key.pem")), (0, "", ""))
        self.assertEqual(load_key(self.path("key.pem")).key_size, 2048)

    def test_failures_leave_no_file_and_keep_an_existing_one(self):
        self.write("old.pem", "kept\n")
        self.write("empty-pw", "\n")
        cases = [
            (("-b", "100", "--allow-weak", "-o", self.path("new.pem")), 1, "ny_gen_rsa_private_key() returned NULL"),
            (("-b", "100", "--allow-weak", "--background", "-o", self.path("new.pem")), 1,
             "the background job reported -1"),
            (("-b", "1024", "--allow-weak", "-o", self.path("old.pem")), 1, "exists; use --force"),
            (("-b", "1024", "--allow-weak", "-o", self.path("new.pem"), "--password-file", self.path("empty-pw")),
             1, "the passphrase is empty"),
            (("-b", "1024", "--allow-weak", "-o", self.path("no/such/dir/key.pem")), 1, "cannot write"),
            (("-b", "1024", "--allow-weak"), 2, "--output KEYFILE is missing"),
            (("-b", "1024", "-o", self.path("new.pem")), 2, "a 1024-bit key is weak"),
            (("-b", "0", "-o", self.path("new.pem")), 2, "--bits needs a number from 1 to"),
            (("-o", self.path("new.pem"), "--bogus"), 2, "unknown option '--bogus'"),
        ]
        for args, status, fragment in cases:
            with self.subTest(args):
                self.assert_error(run("genrsa", *args), status, "genrsa", fragment)
                self.assert_folder_holds("old.pem", "empty-pw")
                self.assertEqual(self.read("old.pem"), "kept\n")
        self.assertEqual(run("genrsa", "-b", "1024", "--allow-weak", "-f", "-o", self.path("old.pem")), (0, "", ""))
        load_key(self.path("old.pem"))

    def test_background_on_a_terminal_confirms_the_passphrase_and_shows_progress(self):
        out = self.path("key.pem")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, "genrsa", "-b", "1024", "--allow-weak", "--background", "--encrypt", "-o", out])
        seen = b""

        def wait_for(text):
            nonlocal seen
            while text not in seen:
                ready, _, _ = select.select([fd], [], [], 30)
                self.assertTrue(ready, seen)
                try:
                    chunk = os.read(fd, 1024)
                except OSError:
                    chunk = b""
                self.assertTrue(chunk, seen)
                seen += chunk

        wait_for(b"Passphrase: ")
        os.write(fd, PASSPHRASE + b"\n")
        wait_for(b"Again, to confirm: ")
        os.write(fd, PASSPHRASE + b"\n")
        wait_for(b"generating a 1024-bit RSA key")
        wait_for(b"\r\x1b[K")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertNotIn(PASSPHRASE, seen)
        load_key(out, PASSPHRASE)

    def test_an_interrupted_background_generation_leaves_no_file(self):
        proc = subprocess.Popen([TOOL, "genrsa", "-b", "8192", "--background",
                                 "-o", self.path("key.pem")])
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), -signal.SIGINT)
        self.assert_folder_holds()


class Makers(ToolTest):
    """Certificates and requests for an encrypted and a plain key."""

    def setUp(self):
        super().setUp()
        self.write("pw", PASSPHRASE + b"\n")
        self.write("wrong", "not it\n")
        assert run("genrsa", "-b", "1024", "--allow-weak", "-o", self.path("key.pem"),
                   "--password-file", self.path("pw"))[0] == 0
        assert run("genrsa", "-b", "1024", "--allow-weak", "-o", self.path("plain.pem"))[0] == 0
        self.inputs = ["pw", "wrong", "key.pem", "plain.pem"]

    def mkcert(self, *args):
        return run("mkcert", "-k", self.path("key.pem"), "--password-file", self.path("pw"), *args)

    def load_cert(self, name):
        with open(self.path(name), "rb") as f:
            return x509.load_pem_x509_certificate(f.read())

    def test_every_setting_reaches_the_certificate(self):
        self.assertEqual(self.mkcert("--cn", "device.example", "--san",
                                     "DNS:device.example,IP:192.0.2.7", "--days", "30",
                                     "--serial", "4711", "-o", self.path("cert.pem")), (0, "", ""))
        cert = self.load_cert("cert.pem")
        name = [a.value for a in cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)]
        self.assertEqual(name, ["device.example"])
        self.assertEqual(cert.issuer, cert.subject)
        self.assertEqual(cert.serial_number, 4711)
        self.assertEqual(cert.not_valid_after - cert.not_valid_before, datetime.timedelta(days=30))
        self.assertEqual([e.oid for e in cert.extensions],
                         [ExtensionOID.SUBJECT_KEY_IDENTIFIER, ExtensionOID.AUTHORITY_KEY_IDENTIFIER,
                          ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.SUBJECT_ALTERNATIVE_NAME])
        self.assertTrue(cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(san.get_values_for_type(x509.DNSName), ["device.example"])
        self.assertEqual(str(san.get_values_for_type(x509.IPAddress)[0]), "192.0.2.7")
        # Self-signed by the key in the key file.
        key = load_key(self.path("key.pem"), PASSPHRASE)
        self.assertEqual(cert.public_key().public_numbers(), key.public_key().public_numbers())
        cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                                 cert.signature_hash_algorithm)

    def test_defaults_a_year_and_a_random_serial(self):
        for name in ("a.pem", "b.pem"):
            self.assertEqual(run("mkcert", "-k", self.path("plain.pem"), "--cn", "x",
                                 "-o", self.path(name)), (0, "", ""))
        a, b = self.load_cert("a.pem"), self.load_cert("b.pem")
        self.assertEqual(a.not_valid_after - a.not_valid_before, datetime.timedelta(days=365))
        self.assertNotEqual(a.serial_number, b.serial_number)
        self.assertEqual(len(a.extensions), 3)

    def test_requests_in_pem_and_der(self):
        for form, loader in [("pem", x509.load_pem_x509_csr), ("der", x509.load_der_x509_csr)]:
            with self.subTest(form):
                out = self.path("req." + form)
                self.assertEqual(run("mkcsr", "-k", self.path("key.pem"), "--password-file",
                                     self.path("pw"), "--cn", "device.example", "--san",
                                     "DNS:device.example", "--format", form, "-o", out),
                                 (0, "", ""))
                with open(out, "rb") as f:
                    csr = loader(f.read())
                self.assertTrue(csr.is_signature_valid)
                self.assertEqual(csr.subject.rfc4514_string(), "CN=device.example")
                self.assertEqual([e.oid for e in csr.extensions],
                                 [ExtensionOID.KEY_USAGE, ExtensionOID.EXTENDED_KEY_USAGE,
                                  ExtensionOID.SUBJECT_ALTERNATIVE_NAME])
                usage = csr.extensions.get_extension_for_class(x509.KeyUsage)
                self.assertTrue(usage.critical)
                self.assertTrue(usage.value.digital_signature and usage.value.key_encipherment)
                self.assertEqual(list(csr.extensions.get_extension_for_class(
                    x509.ExtendedKeyUsage).value),
                    [ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH])

    def test_failures_leave_no_output(self):
        self.write("old.pem", "kept\n")
        self.inputs.append("old.pem")
        key = ("-k", self.path("key.pem"))
        out = ("-o", self.path("out"))
        cases = [
            (("mkcert", *key, "--password-file", self.path("wrong"), "--cn", "x", *out), 1,
             "ny_read_private_key_from_file() returned -1"),
            (("mkcsr", *key, "--password-file", self.path("wrong"), "--cn", "x", *out), 1,
             "ny_read_private_key_from_file() returned -1"),
            (("mkcert", "-k", self.path("pw"), "--cn", "x", *out), 1,
             "ny_read_private_key_from_file() returned -1"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--serial", "-5", *out), 2,
             "--serial needs a number from 1 to"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--serial", "0", *out), 2,
             "--serial needs a number from 1 to"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--days", "0", *out), 2,
             "never valid"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--days", "-5", *out), 2,
             "never valid"),
            (("mkcert", "-k", self.path("missing"), "--cn", "x", *out), 1, "cannot read"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--san", "BOGUS:x", *out), 1,
             "ny_mkcert() returned -1"),
            (("mkcsr", "-k", self.path("plain.pem"), "--cn", "x", "--san", "DNS", *out), 1,
             "ny_mkcsr() returned -1"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--days", "3000000", *out), 1,
             "ny_mkcert() returned -1"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "-o", self.path("old.pem")), 1,
             "exists; use --force"),
            (("mkcert", "-k", self.path("plain.pem"), *out), 2, "--cn NAME is missing"),
            (("mkcsr", "--cn", "x", *out), 2, "--key KEYFILE is missing"),
            (("mkcsr", "-k", self.path("plain.pem"), "--cn", "x"), 2, "--output FILE is missing"),
            (("mkcsr", "-k", self.path("plain.pem"), "--cn", "x", "--format", "txt", *out), 2,
             "--format is pem or der"),
            (("mkcert", "-k", self.path("plain.pem"), "--cn", "x", "--san", "", *out), 2,
             "--san needs a value"),
        ]
        for args, status, fragment in cases:
            with self.subTest(args):
                self.assert_error(run(*args, stdin=b"not it\n"), status, args[0], fragment)
                self.assert_folder_holds(*self.inputs)
                self.assertEqual(self.read("old.pem"), "kept\n")

    def test_an_encrypted_key_without_a_passphrase_option_reads_standard_input(self):
        out = self.path("cert.pem")
        self.assertEqual(run("mkcert", "-k", self.path("key.pem"), "--cn", "x", "-o", out,
                             stdin=PASSPHRASE + b"\n"), (0, "", ""))
        self.load_cert("cert.pem")



class KeyFromStandardInputOrAPipe(ToolTest):
    """-k - reads the key from standard input itself, never a file named "-";
    a key from a pipe is read once and used; the password file is never an
    output."""

    def setUp(self):
        super().setUp()
        for name in ("a.pem", "-"):
            self.assertEqual(run("genrsa", "-b", "1024", "--allow-weak", "-o",
                                 self.path(name))[0], 0)
        with open(self.path("a.pem"), "rb") as f:
            self.key = f.read()
        self.data = self.write("data", "firmware\n")

    def public_of(self, pem):
        return serialization.load_pem_private_key(pem, None).public_key().public_numbers()

    def test_the_key_on_standard_input_is_the_one_used(self):
        rc, cert, err = run("mkcert", "-k", "-", "--cn", "a", "-o", "-", stdin=self.key,
                            cwd=self.dir)
        self.assertEqual((rc, err), (0, ""))
        got = x509.load_pem_x509_certificate(cert.encode()).public_key().public_numbers()
        self.assertEqual(got, self.public_of(self.key))
        rc, sig, err = run("sign", "-k", "-", self.data, stdin=self.key, cwd=self.dir)
        self.assertEqual((rc, err), (0, ""))
        self.write("c.pem", cert)
        self.assertEqual(run("verify", "-s", self.write("sig", sig), "--cert", self.path("c.pem"),
                             self.data)[0], 0)

    def test_a_key_from_a_pipe_works_also_encrypted(self):
        self.write("pw", PASSPHRASE + b"\n")
        self.assertEqual(run("genrsa", "-b", "1024", "--allow-weak", "-o", self.path("e.pem"),
                             "--password-file", self.path("pw"))[0], 0)
        for name, extra in (("a.pem", ()), ("e.pem", ("--password-file", self.path("pw")))):
            with self.subTest(name):
                with open(self.path(name), "rb") as f:
                    key = f.read()
                reader, writer = os.pipe()
                os.write(writer, key)
                os.close(writer)
                proc = subprocess.run([TOOL, "mkcsr", "-k", "/dev/fd/%d" % reader, *extra,
                                       "--cn", "a", "-o", "-"], pass_fds=(reader,),
                                      capture_output=True)
                os.close(reader)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertTrue(proc.stdout.startswith(b"-----BEGIN CERTIFICATE REQUEST-----"))

    def test_the_password_file_is_never_the_output(self):
        self.write("pw", PASSPHRASE + b"\n")
        self.assert_error(run("genrsa", "-b", "1024", "--allow-weak", "--force", "-o",
                              self.path("pw"), "--password-file", self.path("pw")),
                          1, "genrsa", "is the password file", "would destroy it")
        self.assertEqual(self.read("pw"), PASSPHRASE.decode() + "\n")


if __name__ == "__main__":
    unittest.main()
