"""Where the outputs go: never over the command's own key, never in the place
of a device, FIFO or socket (written through instead), links to regular files
refused, nothing another user plants or swaps followed, nothing staged, PEM
and DER on standard output."""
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


class NothingStaged(ToolTest):
    """No output makes a file of its own: -o - is written from memory, and an
    interruption or a broken pipe leaves nothing anywhere."""

    def test_standard_output_makes_no_file_even_in_an_unusable_tmpdir(self):
        tmp = self.path("tmp")
        os.mkdir(tmp)
        for tmpdir in (tmp, self.path("missing")):
            with self.subTest(tmpdir=tmpdir):
                rc, out, err = run("genrsa", *WEAK, "-o", "-", env={"TMPDIR": tmpdir})
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith("-----BEGIN PRIVATE KEY-----"))
                self.assertEqual(os.listdir(tmp), [])

    def test_signals_and_a_broken_pipe_during_standard_output_leave_nothing(self):
        tmp = self.path("tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        # A reader that is gone: SIGPIPE.
        proc = subprocess.run("'%s' genrsa -b 1024 --allow-weak -o - | true" % TOOL, shell=True,
                              env=env, cwd=self.dir)
        self.assertEqual(os.listdir(tmp), [])
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                fifo = self.path("pw")
                os.mkfifo(fifo)
                proc = subprocess.Popen([TOOL, "genrsa", *WEAK, "-o", "-", "--password-file",
                                         fifo], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env, cwd=self.dir)
                with open(fifo, "w"):  # the tool at its password, the output begun
                    proc.send_signal(sig)
                    proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, -sig)
                os.unlink(fifo)
                self.assertEqual(os.listdir(tmp), [])
                self.assert_folder_holds("tmp")


class CreatedOnly(ToolTest):
    def test_a_file_that_appears_during_the_run_is_kept_without_force(self):
        fifo = self.path("pw")
        os.mkfifo(fifo)
        proc = subprocess.Popen([TOOL, "genrsa", *WEAK, "-o", self.path("k.pem"),
                                 "--password-file", fifo], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        with open(fifo, "w") as f:
            self.write("k.pem", "theirs\n")
            f.write("secret\n")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn(b"appeared meanwhile; use --force to replace it", err)
        self.assertEqual(self.read("k.pem"), "theirs\n")
        self.assert_folder_holds("pw", "k.pem")


class AnotherUsersPlants(ToolTest):
    """Run as root, with an unprivileged user (65534) planting in a shared
    sticky folder and in a folder of its own: what it plants, swaps or races
    in never turns root's write against root."""

    USER = 65534

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("run as root to test another user's plants")
        os.chmod(self.dir, 0o755)
        self.shared = self.path("shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        self.owned = self.path("owned")
        os.mkdir(self.owned)
        os.chown(self.owned, self.USER, self.USER)
        # Root's own: a folder nobody else enters, a 0600 file, a device
        # node and a FIFO in it.
        self.secret = self.path("secret")
        os.mkdir(self.secret, 0o700)
        self.root_file = os.path.join(self.secret, "root.key")
        with open(self.root_file, "w") as f:
            f.write("ROOT\n")
        os.chmod(self.root_file, 0o600)
        self.device = os.path.join(self.secret, "disk")
        # A block device node standing in for a disk (a loop device needs
        # losetup, which a container may lack): never opened when refused.
        os.mknod(self.device, 0o600 | stat.S_IFBLK, os.makedev(7, 250))
        self.data = self.write("data", "abc")
        self.folders = (self.shared, self.owned)

    def as_user(self, action):
        """Runs |action| in a child that has become the other user."""
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(self.USER)
                os.setuid(self.USER)
                action()
                os._exit(0)
            except BaseException:
                os._exit(1)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)

    def root_file_intact(self):
        with open(self.root_file) as f:
            self.assertEqual(f.read(), "ROOT\n")

    def test_a_planted_fifo_gets_nothing(self):
        for folder in self.folders:
            fifo = os.path.join(folder, "device.key")
            self.as_user(lambda: os.mkfifo(fifo))
            for args in (("genrsa", *WEAK, "-o", fifo, "--force"),
                         ("sha256", "-o", fifo, "--force", self.data)):
                with self.subTest(folder=folder, command=args[0]):
                    self.assert_error(run(*args), 1, args[0], "is a FIFO of 'nobody'",
                                      "neither followed nor written into")
                    self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_planted_links_to_a_root_only_file_or_device_are_not_followed(self):
        key = self.path("k.pem")
        self.assertEqual(run("genrsa", *WEAK, "-o", key)[0], 0)
        for folder in self.folders:
            for target in (self.root_file, self.device, "/dev/null"):
                link = os.path.join(folder, "device.crt")
                self.as_user(lambda: os.symlink(target, link))
                for args in (("mkcert", "-k", key, "--cn", "device", "-o", link),
                             ("sha256", "-o", link, self.data)):
                    with self.subTest(folder=folder, target=target, command=args[0]):
                        self.assert_error(run(*args), 1, args[0], "is a symbolic link of",
                                          "neither followed nor written into")
                        self.root_file_intact()
                        self.assertTrue(os.path.islink(link))
                self.as_user(lambda: os.unlink(link))

    def run_while(self, args, meanwhile):
        """Runs the tool with its password read from a FIFO; |meanwhile| runs
        once the output is begun, before the password comes."""
        fifo = self.path("pw")
        os.mkfifo(fifo)
        proc = subprocess.Popen([TOOL, *args, "--password-file", fifo],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Opened once the tool opens it to read, its output begun.
        with open(fifo, "w") as f:
            meanwhile()
            f.write("secret\n")
        out, err = proc.communicate(timeout=60)
        os.unlink(fifo)
        return proc.returncode, out.decode(), err.decode()

    def test_a_link_swapped_during_the_run_is_not_written(self):
        # Root's own link to root's own FIFO, in the other user's folder;
        # swapped for a link to a root-only file while the key is made.
        # The new target: the root-only file, or another node (a null
        # device, where a write would pass unseen).
        fifo = os.path.join(self.secret, "fifo")
        os.mkfifo(fifo, 0o600)
        null = os.path.join(self.secret, "null")
        os.mknod(null, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        link = os.path.join(self.owned, "out")
        for target in (self.root_file, null):
            with self.subTest(target=target):
                os.symlink(fifo, link)

                def swap():
                    os.rename(link, link + ".old")
                    os.symlink(target, link)
                rc, out, err = self.run_while(("genrsa", *WEAK, "-o", link),
                                              lambda: self.as_user(swap))
                self.assertEqual(rc, 1, err)
                self.assertIn("was changed for another file while the command ran", err)
                self.root_file_intact()
                os.unlink(link)
                os.unlink(link + ".old")

    def test_a_swapped_folder_is_not_written_into(self):
        victim = self.path("victim")
        os.mkdir(victim)
        with open(os.path.join(victim, "app.conf"), "w") as f:
            f.write("victim\n")
        evil = os.path.join(self.owned, "evil")
        self.as_user(lambda: os.mkdir(evil))

        def swap():
            os.rename(evil, evil + ".old")
            os.symlink(victim, evil)
        rc, out, err = self.run_while(("genrsa", *WEAK, "-o", os.path.join(evil, "app.conf")),
                                      lambda: self.as_user(swap))
        self.assertEqual(rc, 0, err)
        with open(os.path.join(victim, "app.conf")) as f:
            self.assertEqual(f.read(), "victim\n")
        self.assertEqual(os.listdir(victim), ["app.conf"])
        with open(os.path.join(evil + ".old", "app.conf")) as f:
            self.assertIn("PRIVATE KEY", f.read())

    def test_the_users_tmpdir_is_never_used(self):
        env = {"TMPDIR": self.owned}
        rc, out, err = run("genrsa", *WEAK, "-o", "-", env=env)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(os.listdir(self.owned), [])

    def test_force_keeps_another_owners_owner_group_and_mode(self):
        key = self.path("k.pem")
        self.assertEqual(run("genrsa", *WEAK, "-o", key)[0], 0)
        service = self.path("service")
        os.mkdir(service)
        cases = [
            (("mkcert", "-k", key, "--cn", "a"), "cert.pem", 0o640, 0o640),
            (("genrsa", *WEAK), "svc.key", 0o640, 0o600),
            (("sha256", self.data), "sum", 0o604, 0o604),
        ]
        for args, name, before, after in cases:
            with self.subTest(args[0]):
                target = os.path.join(service, name)
                with open(target, "w") as f:
                    f.write("old\n")
                os.chown(target, self.USER, self.USER)
                os.chmod(target, before)
                self.assertEqual(run(*args, "-o", target, "--force")[:1], (0,))
                st = os.stat(target)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (self.USER, self.USER, after))
                with open(target) as f:
                    self.assertNotEqual(f.read(), "old\n")
        self.assertEqual(sorted(os.listdir(service)), ["cert.pem", "sum", "svc.key"])

    def test_roots_own_nodes_in_its_own_folders_are_written_through(self):
        fifo = os.path.join(self.secret, "fifo")
        os.mkfifo(fifo, 0o600)
        got = []
        reader = read_fifo(fifo, got)
        self.assertEqual(run("sha256", "-o", fifo, self.data), (0, "", ""))
        reader.join(30)
        self.assertTrue(got and got[0].startswith(b"ba7816bf"), got)
        # Root's FIFO in the shared folder: the folder's owner's own.
        fifo = os.path.join(self.shared, "roots")
        os.mkfifo(fifo, 0o600)
        got = []
        reader = read_fifo(fifo, got)
        self.assertEqual(run("sha256", "-o", fifo, self.data), (0, "", ""))
        reader.join(30)
        self.assertTrue(got and got[0].startswith(b"ba7816bf"), got)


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
