"""The device's own conditions, tried on its shape under the emulator: files
over 2 GiB, a key file stamped after 2038 or with a 64-bit inode number, the
clock past 2038 and 4 GiB through the tool's standard input.

CTest passes the emulator's command line in NY_EMULATOR (a ;-list), the
target's programs in DEVICE_CALLS (device_calls.c) and NYRELCRYPTO (the
tool); the emulator's own name runs -strace.
"""
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

EMULATOR = os.environ["NY_EMULATOR"].split(";")
CALLS = os.environ["DEVICE_CALLS"]
TOOL = os.environ["NYRELCRYPTO"]
GiB = 1 << 30


def emulated(program, *args, strace=False, faketime=None, **kwargs):
    """Runs a target program under the emulator (with -strace: its system
    calls on standard error; with faketime: the host's clock set there)."""
    options = ["-strace"] if strace else []
    if faketime:
        options += ["-U", "LD_PRELOAD"]  # the host's libfaketime, not the target's
    command = [EMULATOR[0]] + options + EMULATOR[1:] + [program, *args]
    if faketime:
        command = ["faketime", faketime] + command
    return subprocess.run(command, capture_output=True, **kwargs)


def digest_of_zeros(algorithm, size):
    h = hashlib.new(algorithm)
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        h.update(chunk)
    return h.hexdigest()


def opens(strace_text, path):
    """The flags of every open of |path| that the -strace text shows."""
    return re.findall(r'open(?:at)?\((?:[^,]*,)?"%s",([A-Z_|0-9]+)' % re.escape(path), strace_text)


class DeviceShape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="device-shape-")
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.key_pem = key.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.TraditionalOpenSSL,
                                        serialization.NoEncryption())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def key_file(self, name, when=None, folder=None):
        path = os.path.join(folder or self.dir, name)
        with open(path, "wb") as f:
            f.write(self.key_pem)
        if when is not None:
            stamp = when.replace(tzinfo=datetime.timezone.utc).timestamp()
            os.utime(path, (stamp, stamp))
        return path

    def make_both(self, key, what):
        """Both makers and the key reader on |key|: each gives 0."""
        cert, csr = self.path("made.crt"), self.path("made.csr")
        for name in (cert, csr):
            if os.path.exists(name):
                os.unlink(name)
        for args, out in ((["mkcert", key, cert, "30"], cert), (["mkcsr", key, csr], csr),
                          (["readkey", key], None)):
            proc = emulated(CALLS, *args)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(proc.stdout.decode().strip(), "0", "%s: %s" % (what, args[0]))
            if out:
                self.assertTrue(os.path.getsize(out) > 0, "%s: %s" % (what, args[0]))

    def test_file_over_3_gib_opened_for_large_files(self):
        big = self.path("sparse-3g")
        with open(big, "wb") as f:
            f.truncate(3 * GiB)
        proc = emulated(CALLS, "hash", big, strace=True)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertEqual(proc.stdout.decode().split(),
                         ["1", digest_of_zeros("sha1", 3 * GiB)])
        flags = opens(proc.stderr.decode(errors="replace"), big)
        self.assertTrue(flags, "no open of the file in the system calls")
        # A 64-bit host kernel forces large files, so the flag is checked.
        for f in flags:
            self.assertIn("O_LARGEFILE", f.split("|"), "ny_check_file_hash_sha1")

        proc = emulated(TOOL, "sha256", big, strace=True)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertEqual(proc.stdout.decode().split()[0], digest_of_zeros("sha256", 3 * GiB))
        for f in opens(proc.stderr.decode(errors="replace"), big):
            self.assertIn("O_LARGEFILE", f.split("|"), "nyrelcrypto sha256")

    def test_four_gib_through_the_tools_standard_input(self):
        feeder = subprocess.Popen(["head", "-c", str(4 * GiB), "/dev/zero"],
                                  stdout=subprocess.PIPE)
        proc = emulated(TOOL, "sha256", "-", stdin=feeder.stdout)
        feeder.stdout.close()
        feeder.wait()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode().split()[0], digest_of_zeros("sha256", 4 * GiB))

    def test_key_file_stamped_after_2038(self):
        self.make_both(self.key_file("key-2040.pem", datetime.datetime(2040, 1, 1)),
                       "a key stamped 2040")

    def test_key_file_with_a_64_bit_inode_number(self):
        if os.geteuid() != 0:
            self.skipTest("not root: no overlay can be mounted")
        # xino gives 64-bit inode numbers only when the layers lie on two
        # filesystems: the lower one on /dev/shm, the rest beside the test.
        lower = tempfile.mkdtemp(prefix="overlay-lower-", dir="/dev/shm")
        try:
            upper, work, merged = (self.path(n) for n in ("upper", "work", "merged"))
            for d in (upper, work, merged):
                os.mkdir(d)
            self.key_file("key.pem", folder=lower)
            mount = subprocess.run(
                ["mount", "-t", "overlay", "overlay", "-o",
                 "lowerdir=%s,upperdir=%s,workdir=%s,xino=on" % (lower, upper, work), merged],
                capture_output=True)
            if mount.returncode != 0:
                self.skipTest("no overlay with xino=on here: %s" % mount.stderr.decode().strip())
            try:
                key = os.path.join(merged, "key.pem")
                if os.stat(key).st_ino <= 0xFFFFFFFF:
                    self.skipTest("the overlay's layers share a filesystem here: no 64-bit inode")
                self.make_both(key, "a key on an overlay with 64-bit inode numbers")
            finally:
                subprocess.run(["umount", merged])
        finally:
            shutil.rmtree(lower, ignore_errors=True)

    def test_certificate_made_with_the_clock_past_2038(self):
        key = self.key_file("key.pem")
        cert = self.path("2039.crt")
        proc = emulated(CALLS, "mkcert", key, cert, "365", faketime="2039-06-01 00:00:00")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode().strip(), "0")
        with open(cert, "rb") as f:
            made = x509.load_pem_x509_certificate(f.read())
        self.assertEqual(made.not_valid_before.date(), datetime.date(2039, 6, 1))
        self.assertEqual(made.not_valid_after.date(), datetime.date(2040, 5, 31))
        self.assertEqual(made.not_valid_after - made.not_valid_before, datetime.timedelta(365))

    def test_certificate_verified_by_the_backend_past_2038(self):
        # Made by the library and checked by the backend, both at 2039: the
        # backend must read the dates and the clock in 64 bits.
        if os.environ.get("NY_BACKEND_TIME_T") != "8":
            self.skipTest("the backend here has a %s-byte time_t (Debian 12's packages for this"
                          " shape): it cannot check a date past 2038"
                          % os.environ.get("NY_BACKEND_TIME_T"))
        key = self.key_file("key.pem")
        cert = self.path("verified-2039.crt")
        at = "2039-06-01 00:00:00"
        proc = emulated(CALLS, "mkcert", key, cert, "365", faketime=at)
        self.assertEqual((proc.returncode, proc.stdout.decode().strip()), (0, "0"), proc.stderr)
        # Checked a minute after it was made: each emulated run starts the
        # fake clock anew at its instant, and the making took some seconds.
        for clock, expected in (("2039-06-01 00:01:00", "1 ok"),
                                ("2040-06-15 00:00:00", "0 certificate has expired"),
                                ("2039-05-31 00:00:00", "0 certificate is not yet valid")):
            with self.subTest(clock=clock):
                proc = emulated(CALLS, "verify", cert, faketime=clock)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout.decode().strip(), expected)


if __name__ == "__main__":
    unittest.main()
