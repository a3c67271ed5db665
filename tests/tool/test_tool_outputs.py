"""Where the outputs go: never over the command's own key, never in the place
of a device, FIFO or socket (written through instead), links to regular files
refused, staging folders of killed runs removed, PEM and DER on standard
output."""
import os
import pty
import select
import signal
import stat
import subprocess
import threading
import time
import unittest
from tooltest import TOOL, ToolTest, run

WEAK = ("-b", "1024", "--allow-weak")


def read_fifo(path, into):
    """Reads the FIFO |path| to its end on a thread; the bytes land in |into|."""
    def reader():
        with open(path, "rb") as f:
            into.append(f.read())
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    return thread


class KeyNeverReplaced(ToolTest):
    def setUp(self):
        super().setUp()
        self.assertEqual(run("genrsa", *WEAK, "-o", self.path("k.pem"))[0], 0)
        with open(self.path("k.pem"), "rb") as f:
            self.key = f.read()
        self.write("data", "firmware\n")
        os.link(self.path("k.pem"), self.path("hard.pem"))
        os.mkdir(self.path("sub"))

    def test_no_command_writes_over_its_key_by_any_name(self):
        key = self.path("k.pem")
        spellings = [key, self.path("./k.pem"), self.path("sub/../k.pem"), self.path("hard.pem")]
        commands = [
            ("mkcert", ("-k", key, "--cn", "a")),
            ("mkcsr", ("-k", key, "--cn", "a")),
            ("sign", ("-k", key, self.path("data"))),
            ("decrypt", ("-k", key, self.path("data"))),
        ]
        for name, args in commands:
            for output in spellings:
                with self.subTest(name, output=output):
                    self.assert_error(run(name, *args, "-o", output, "--force"), 1, name,
                                      "is the key file", "would destroy it")
                    with open(key, "rb") as f:
                        self.assertEqual(f.read(), self.key)
                    self.assert_folder_holds("k.pem", "hard.pem", "data", "sub")

    def test_encrypt_never_writes_over_its_certificate(self):
        cert = self.path("c.pem")
        self.assertEqual(run("mkcert", "-k", self.path("k.pem"), "--cn", "a", "-o", cert)[0], 0)
        with open(cert, "rb") as f:
            before = f.read()
        self.assert_error(run("encrypt", "-c", cert, "-o", cert, "--force", self.path("data")),
                          1, "encrypt", "is the certificate")
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), before)


class NonRegularOutputs(ToolTest):
    """Devices, FIFOs and links to them are written into and stay what they are."""

    def make_device(self, name):
        try:
            os.mknod(self.path(name), 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a null device
        except PermissionError:
            self.skipTest("mknod is not allowed here (run as root to test device nodes)")
        return self.path(name)

    def test_a_device_copy_and_a_link_to_it_stay_devices(self):
        device = self.make_device("null")
        os.symlink(device, self.path("link"))
        for output in (device, self.path("link")):
            for force in ((), ("--force",)):
                with self.subTest(output=output, force=force):
                    self.assertEqual(run("sha256", "-o", output, *force, self.path("null"))[:2],
                                     (1, ""))  # an empty input is refused; nothing written
                    self.write("data", "x")
                    self.assertEqual(run("sha256", "-o", output, *force, self.path("data")),
                                     (0, "", ""))
                    self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
                    self.assertTrue(os.path.islink(self.path("link")))
                    self.assert_folder_holds("null", "link", "data")

    def test_a_fifo_gets_the_output_and_stays_a_fifo(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.write("data", "abc")
        # What the tool writes itself, and what the library writes for it.
        cases = [
            (("sha256", "-o", fifo, self.path("data")),
             b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  "),
            (("genrsa", *WEAK, "-o", fifo, "--force"), b"-----BEGIN PRIVATE KEY-----\n"),
        ]
        for args, start in cases:
            with self.subTest(args[0]):
                got = []
                reader = read_fifo(fifo, got)
                self.assertEqual(run(*args), (0, "", ""))
                reader.join(30)
                self.assertTrue(got and got[0].startswith(start), got)
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.assert_folder_holds("fifo", "data")

    def test_a_socket_is_never_replaced(self):
        import socket
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.path("sock"))
        self.write("data", "abc")
        for force in ((), ("--force",)):
            with self.subTest(force=force):
                # A socket cannot be opened as a file: refused, and left as it is.
                self.assert_error(run("sha256", "-o", self.path("sock"), *force,
                                      self.path("data")), 1, "sha256", "cannot write")
                self.assertTrue(stat.S_ISSOCK(os.lstat(self.path("sock")).st_mode))
                self.assert_folder_holds("sock", "data")

    def test_standard_output_by_a_link_name_is_written_not_replaced(self):
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        self.write("data", "abc")
        for path in (self.path("stdout"), "/dev/stdout"):
            for force in ((), ("--force",)):
                with self.subTest(path, force=force):
                    rc, out, err = run("sha256", "-o", path, *force, self.path("data"))
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  %s\n" % self.path("data"))
        self.assertTrue(os.path.islink(self.path("stdout")))
        # Standard output a regular file: the link to it is written through too.
        with open(self.path("captured"), "wb") as captured:
            proc = subprocess.run([TOOL, "sha256", "-o", self.path("stdout"), "--force",
                                   self.path("data")], stdout=captured, stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(self.read("captured").startswith("ba7816bf"))
        self.assertTrue(os.path.islink(self.path("stdout")))

    def test_links_to_a_regular_file_or_to_nothing_and_folders_are_refused(self):
        self.write("target", "kept\n")
        self.write("data", "abc")
        os.symlink("target", self.path("to-file"))
        os.symlink("missing", self.path("to-nothing"))
        os.mkdir(self.path("folder"))
        cases = [
            ("to-file", "is a symbolic link to a regular file"),
            ("to-nothing", "is a symbolic link to nothing"),
            ("folder", "is a folder"),
        ]
        for name, fragment in cases:
            for force in ((), ("--force",)):
                with self.subTest(name, force=force):
                    self.assert_error(run("sha256", "-o", self.path(name), *force,
                                          self.path("data")), 1, "sha256", fragment)
                    self.assertEqual(self.read("target"), "kept\n")
                    self.assertTrue(os.path.islink(self.path("to-file")))
                    self.assert_folder_holds("target", "data", "to-file", "to-nothing", "folder")


class StagingFolders(ToolTest):
    def test_the_folder_of_a_killed_run_goes_with_the_next_run(self):
        fifo = self.path("pw")
        os.mkfifo(fifo)
        # The run waits at opening the password FIFO, its staging folder made.
        proc = subprocess.Popen([TOOL, "genrsa", *WEAK, "-o", self.path("k.pem"),
                                 "--password-file", fifo], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not [n for n in os.listdir(self.dir) if n.startswith(".nyrelcrypto-")]:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        stale = [n for n in os.listdir(self.dir) if n.startswith(".nyrelcrypto-")]
        self.assertEqual(len(stale), 1)
        # A folder of a live run and folders that are not a run's stay.
        alive = ".nyrelcrypto-%d-abcdef" % os.getpid()
        for name in (alive, ".nyrelcrypto-abcdef", ".nyrelcrypto-1x-abcdef"):
            os.mkdir(self.path(name))
        self.write("data", "abc")
        self.assertEqual(run("sha256", "-o", self.path("sum"), self.path("data"))[0], 0)
        self.assert_folder_holds("pw", "data", "sum", alive, ".nyrelcrypto-abcdef",
                                 ".nyrelcrypto-1x-abcdef")


class PemOnStandardOutput(ToolTest):
    def run_on_terminal(self, *args):
        """Runs the tool with standard output on a terminal; (status, output)."""
        main, side = pty.openpty()
        proc = subprocess.Popen([TOOL, *args], stdout=side, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        os.close(side)
        seen = b""
        while True:
            ready, _, _ = select.select([main], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(main, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        err = proc.stderr.read().decode()
        proc.stderr.close()
        proc.wait()
        os.close(main)
        return proc.returncode, seen, err

    def test_the_makers_write_pem_and_der_to_standard_output(self):
        rc, key, err = run("genrsa", *WEAK, "-o", "-")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(key.startswith("-----BEGIN PRIVATE KEY-----\n"), key)
        self.write("k.pem", key)
        key_path = self.path("k.pem")
        rc, cert, err = run("mkcert", "-k", key_path, "--cn", "a", "-o", "-")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(cert.startswith("-----BEGIN CERTIFICATE-----\n"), cert)
        proc = subprocess.run([TOOL, "mkcsr", "-k", key_path, "--cn", "a", "--format", "der",
                               "-o", "-"], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout[0], 0x30)  # a DER SEQUENCE
        self.assert_folder_holds("k.pem")

    def test_secret_and_binary_outputs_need_force_on_a_terminal(self):
        self.assertEqual(run("genrsa", *WEAK, "-o", self.path("k.pem"))[0], 0)
        key = self.path("k.pem")
        self.write("data", "abc")
        cases = [
            (("genrsa", *WEAK, "-o", "-"), "the private key would show", b"PRIVATE KEY"),
            (("mkcsr", "-k", key, "--cn", "a", "--format", "der", "-o", "-"), "DER", b""),
            (("sign", "-k", key, "--format", "raw", self.path("data")), "the signature", b""),
        ]
        for args, fragment, shown in cases:
            with self.subTest(args[0]):
                rc, out, err = self.run_on_terminal(*args)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertIn("standard output is a terminal", err)
                self.assertIn(fragment, err)
                self.assertIn("--force", err)
                rc, out, err = self.run_on_terminal(*args, "--force")
                self.assertEqual(rc, 0, err)
                self.assertIn(shown, out)
        # Text is fine on a terminal.
        self.assertEqual(self.run_on_terminal("sign", "-k", key, self.path("data"))[0], 0)


if __name__ == "__main__":
    unittest.main()
