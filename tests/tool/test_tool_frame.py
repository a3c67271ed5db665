"""The tool's frame, through the commands that use it: dispatch, --help,
usage errors, password sources, and output files that appear complete or
not at all."""
import errno
import hashlib
import os
import pty
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import termios
import time
import unittest

from tooltest import TOOL, ToolTest, run

# PBKDF2-HMAC-SHA-256("passwd", "salt", 1), the first 32 bytes (RFC 7914).
PASSWD_KEY = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
PBKDF2 = ("pbkdf2", "--salt", "salt", "--iterations", "1")


def listed_commands():
    rc, out, _ = run("--help")
    assert rc == 0
    names = re.findall(r"^  (\S+(?: [a-z]+)?)\s{2,}", out, re.M)
    return [n for n in names if not n.startswith(("help", "-"))]


class Dispatch(ToolTest):
    def test_every_listed_command_has_help_with_an_example(self):
        commands = listed_commands()
        self.assertIn("sha256", commands)
        self.assertIn("demo", commands)
        for name in commands:
            with self.subTest(name):
                rc, out, err = run(*name.split(), "--help")
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith("usage: nyrelcrypto %s" % name), out)
                self.assertIn("example:\n  nyrelcrypto %s" % name, out)
                self.assertEqual(run("help", *name.split()), (rc, out, err))

    def test_usage_errors_exit_2_with_one_line(self):
        cases = [
            (("frobnicate",), "", "unknown command 'frobnicate'"),
            (("help", "frobnicate"), "help", "no command 'frobnicate'"),
            (("sha256", "--bogus"), "sha256", "unknown option '--bogus'"),
            (("sha256", "-x"), "sha256", "unknown option '-x'"),
            (("sha256", "--check", "a", "b"), "sha256", "--check reads one list of digests"),
            (("sha256", "--output"), "sha256", "--output needs a value"),
            (("sha256", "--force=yes"), "sha256", "--force takes no value"),
            # What getopt refused, named after the argument before it too.
            (("sha256", "f", "--force=1"), "sha256", "--force takes no value"),
            (("sha256", "f", "--check=1"), "sha256", "--check takes no value"),
            (("sha256", "f", "--forc=1"), "sha256", "--force takes no value"),
            (("sha256", "f", "--bogus"), "sha256", "unknown option '--bogus'"),
            (("sha256", "f", "-x"), "sha256", "unknown option '-x'"),
            (("sha256", "f", "--output"), "sha256", "--output needs a value"),
            (("sha256", "--help=1"), "sha256", "--help takes no value"),
            (("pbkdf2", "--pass", "pw"), "pbkdf2",
             "option '--pass' is ambiguous: --password-file, --password-env"),
            (("sha256", "--quiet", "f"), "sha256", "go with --check"),
            (("-x",), "", "unknown option '-x'"),
            (("--bogus",), "", "unknown option '--bogus'"),
            (("help", "jwe", "bogus"), "help", "no command 'jwe bogus' (see 'nyrelcrypto help jwe')"),
            (("help", "sha256", "extra"), "help", "no command 'sha256 extra'"),
            (("pbkdf2", "--salt", "s"), "pbkdf2", "--iterations is missing"),
            (("pbkdf2", "-i", "1"), "pbkdf2", "one of --salt and --salt-hex"),
            (("pbkdf2", "--salt", "s", "--salt-hex", "00", "-i", "1"), "pbkdf2",
             "one of --salt and --salt-hex"),
            (("pbkdf2", "--salt-hex", "abc", "-i", "1"), "pbkdf2", "--salt-hex"),
            (("pbkdf2", "--salt-hex", "zz", "-i", "1"), "pbkdf2", "--salt-hex"),
            (("pbkdf2", "--salt", "s", "-i", "0"), "pbkdf2", "from 1 to"),
            (("pbkdf2", "--salt", "s", "--iterations=1x"), "pbkdf2", "not '1x'"),
            (("pbkdf2", "--salt", "s", "-i", "99999999999"), "pbkdf2", "from 1 to"),
            (("changed", "file"), "changed", "--state is missing"),
            (("changed", "--state", "s"), "changed", "missing argument"),
            (("changed", "--state", "s", "-"), "changed", "not standard input"),
            (("changed", "--state", "-", "f"), "changed", "not standard input or output"),
            (("demo", "extra"), "demo", "unexpected argument 'extra'"),
        ]
        for args, command, fragment in cases:
            with self.subTest(args):
                self.assert_error(run(*args, stdin=b"passwd\n"), 2, command, fragment)

    def test_help_of_help_is_the_overview(self):
        overview = run("--help")
        self.assertEqual(overview[0], 0)
        for args in (("help", "--help"), ("help", "-h"), ("help",)):
            with self.subTest(args):
                self.assertEqual(run(*args), overview)

    def test_no_arguments_show_the_overview_on_stderr(self):
        rc, out, err = run()
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("usage: nyrelcrypto <command>", err)

    def test_options_mix_with_arguments_and_double_dash_ends_them(self):
        self.write("-abc", "abc")
        self.assert_output(run("sha256", "--", "-abc", cwd=self.dir), ABC_SHA256 + "  -abc")
        self.write("abc", "abc")
        self.assert_output(run("sha256", "abc", "-o", "-", cwd=self.dir), ABC_SHA256 + "  abc")
        self.assert_output(run("sha256", "--output=-", "abc", cwd=self.dir), ABC_SHA256 + "  abc")

    def test_getopt_forms_of_options(self):
        self.write("abc", "abc")
        out = self.path("out")
        for args in [("-o" + out, "abc"), ("-fo", out, "abc"), ("--output=" + out, "-f", "abc"),
                     ("abc", "--out", out)]:
            with self.subTest(args):
                self.assertEqual(run("sha256", *args, cwd=self.dir), (0, "", ""))
                self.assertEqual(self.read("out"), ABC_SHA256 + "  abc\n")
                os.unlink(out)
        self.assert_error(run("sha256", "-fx", "abc", cwd=self.dir), 2, "sha256",
                          "unknown option '-x'")
        self.assert_error(run("sha256", "-o"), 2, "sha256", "--output needs a value")

    def test_inputs_over_the_limit_are_refused_and_the_limit_can_be_raised(self):
        self.write("text", "x" * 100)
        self.write("pw", "pw\n")
        args = ("jwe", "encrypt", "--password-file", self.path("pw"))
        for source, stdin in ((self.path("text"), b""), ("-", b"x" * 100)):
            with self.subTest(source):
                self.assert_error(run(*args, "--max-input", "99", source, stdin=stdin), 1,
                                  "jwe encrypt", "larger than 99 bytes", "--max-input")
                self.assertEqual(run(*args, "--max-input=100", source, stdin=stdin)[0], 0)
        self.assertIn("64 MiB", run("--help")[1])
        self.assert_error(run(*args, "--max-input", "0"), 2, "jwe encrypt", "--max-input")
        # Digests read in chunks: no limit applies to them.
        self.assert_output(run("sha256", "--max-input", "1", self.path("text")),
                           hashlib.sha256(b"x" * 100).hexdigest() + "  " + self.path("text"))

    @unittest.skipIf(os.environ.get("NY_TOOL_SANITIZERS"),
                     "a sanitizer's shadow memory is not the tool's (thread's: seven times the input)")
    def test_a_stream_read_whole_takes_its_size_and_a_small_step(self):
        # A stream's size is known only at its end: the memory that holds
        # it grows without a copy, so the peak passes the input's size by
        # a small step, where a block that doubles takes twice the input
        # and more.
        def peak_after_reading(size):
            fifo = self.path("pw-%d" % size)
            os.mkfifo(fifo)
            proc = subprocess.Popen([TOOL, "jwe", "encrypt", "--password-file", fifo, "-"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            proc.stdin.write(b"x" * size)
            proc.stdin.close()
            # The tool opens the password file once its input is read whole.
            with open(fifo, "w"):
                with open("/proc/%d/status" % proc.pid) as status:
                    peak = int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M)[1])
                proc.kill()
            proc.wait(timeout=60)
            return peak

        size = 4 << 20
        grown = peak_after_reading(size) - peak_after_reading(1)
        self.assertLess(grown, size * 3 // 2 // 1024, "KiB more for a %d-byte stream" % size)

    def test_a_failed_write_to_standard_output_is_a_failure(self):
        # A command's output, and the tool's own help, groups and versions.
        cases = [(("sha256",), "nyrelcrypto sha256"), (("--help",), "nyrelcrypto help"),
                 (("help", "sha256"), "nyrelcrypto help"), (("jwe", "--help"), "nyrelcrypto jwe"),
                 (("--version",), "nyrelcrypto"),
                 # "unchanged" is no success when it could not be told.
                 (("changed", "--state", self.path("state"), self.path("watched")),
                  "nyrelcrypto changed")]
        self.write("watched", "abc")
        self.assertEqual(run("changed", "--state", self.path("state"), self.path("watched"))[0], 0)
        import subprocess
        for args, who in cases:
            with self.subTest(args), open("/dev/full", "wb") as full:
                proc = subprocess.run([TOOL, *args], input=b"abc", stdout=full,
                                      stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(),
                                 who + ": cannot write to standard output: "
                                 + os.strerror(errno.ENOSPC) + "\n")


class Passwords(ToolTest):
    def test_every_source_gives_the_same_password(self):
        self.write("pw", "passwd\nsecond line is ignored\n")
        self.write("pw-crlf", b"passwd\r\n")
        self.write("pw-no-newline", b"passwd")
        sources = [
            (("--password-file", self.path("pw")), b""),
            (("--password-file", self.path("pw-crlf")), b""),
            (("--password-file", self.path("pw-no-newline")), b""),
            (("--password-env", "NY_TEST_PW"), b""),
            ((), b"passwd\n"),
            (("--password-file", "-"), b"passwd\n"),
        ]
        for options, stdin in sources:
            with self.subTest(options):
                self.assert_output(run(*PBKDF2, *options, stdin=stdin,
                                       env={"NY_TEST_PW": "passwd"}), PASSWD_KEY)

    def test_bad_sources_are_refused(self):
        self.write("pw-nul", b"pass\0wd\n")
        self.write("pw-long", b"x" * 5000 + b"\n")
        cases = [
            (("--password-file", self.path("pw"), "--password-env", "X"), b"", 2,
             "only one of --password-file and --password-env"),
            (("--password-env", "NY_TEST_UNSET"), b"", 2, "'NY_TEST_UNSET'"),
            (("--password-file", self.path("missing")), b"", 1, "missing"),
            (("--password-file", self.path("pw-nul")), b"", 1, "NUL byte"),
            (("--password-file", self.path("pw-long")), b"", 1, "longer than"),
            ((), b"", 1, "no password in standard input"),
        ]
        for options, stdin, status, fragment in cases:
            with self.subTest(options):
                self.assert_error(run(*PBKDF2, *options, stdin=stdin), status,
                                  "pbkdf2", fragment)

    def start_on_terminal(self, *args):
        """Runs the tool on a new terminal until it asks for the password;
        returns its pid, the terminal and what it showed so far."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, *args])
        self.addCleanup(os.close, fd)
        seen = b""
        while b"Password: " not in seen:
            seen += self.read_terminal(fd)
        return pid, fd, seen

    def read_terminal(self, fd):
        ready, _, _ = select.select([fd], [], [], 30)
        self.assertTrue(ready, "the tool did not answer")
        try:
            return os.read(fd, 1024)
        except OSError:  # the tool has ended
            return b""

    def test_the_terminal_prompt_does_not_echo(self):
        pid, fd, seen = self.start_on_terminal(*PBKDF2)
        os.write(fd, b"passwd\n")
        while chunk := self.read_terminal(fd):
            seen += chunk
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertNotIn(b"passwd\r", seen)
        self.assertIn(PASSWD_KEY.encode(), seen)

    def quit_at_prompt(self, argv):
        """Starts |argv| on a terminal in the test folder with core files
        allowed, sends SIGQUIT once it waits for input, and returns the wait
        status."""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.dir)
            resource.setrlimit(resource.RLIMIT_CORE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            os.execv(argv[0], argv)
        self.addCleanup(os.close, fd)
        seen = b""
        while b"Password: " not in seen and argv[0] == TOOL:
            chunk = self.read_terminal(fd)
            self.assertTrue(chunk, seen)
            seen += chunk
        if argv[0] != TOOL:
            time.sleep(0.2)
        os.kill(pid, signal.SIGQUIT)
        return os.waitpid(pid, 0)[1]

    def test_sigquit_at_a_prompt_leaves_no_core_file(self):
        control = self.quit_at_prompt([shutil.which("sleep"), "30"])
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))
        if not os.WCOREDUMP(control):
            self.skipTest("this system writes no core files even for a plain program")
        status = self.quit_at_prompt([TOOL, "jwe", "encrypt", "-o", self.path("doc"),
                                      os.devnull])
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(os.WTERMSIG(status), signal.SIGQUIT)
        self.assertFalse(os.WCOREDUMP(status))
        self.assert_folder_holds()

    def test_an_interrupted_prompt_restores_the_echo_and_leaves_no_file(self):
        pid, fd, _ = self.start_on_terminal(*PBKDF2, "-o", self.path("key"))
        self.assertFalse(termios.tcgetattr(fd)[3] & termios.ECHO)
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGTERM)
        self.assertTrue(termios.tcgetattr(fd)[3] & termios.ECHO)
        self.assert_folder_holds()


class Outputs(ToolTest):
    def test_output_is_written_and_never_replaced_without_force(self):
        self.write("in", "abc")
        out = self.path("digest")
        self.assertEqual(run("sha256", "-o", out, self.path("in")), (0, "", ""))
        line = "%s  %s\n" % (ABC_SHA256, self.path("in"))
        self.assertEqual(self.read("digest"), line)

        self.write("in", "other")
        self.assert_error(run("sha256", "-o", out, self.path("in")), 1, "sha256",
                          "exists; use --force")
        self.assertEqual(self.read("digest"), line)

        self.assertEqual(run("sha256", "-o", out, "--force", self.path("in")), (0, "", ""))
        self.assertNotEqual(self.read("digest"), line)
        self.assert_folder_holds("in", "digest")

    def test_a_failed_command_leaves_no_file(self):
        self.write("empty", "")
        self.write("old", "kept\n")
        cases = [
            ("sha256", "-o", self.path("new"), self.path("missing")),
            ("sha256", "-o", self.path("new"), self.path("empty")),
            ("sha256", "-f", "-o", self.path("old"), self.path("empty")),
            ("pbkdf2", "--salt", "s", "-i", "1", "-o", self.path("new"),
             "--password-file", self.path("missing")),
        ]
        for args in cases:
            with self.subTest(args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 1, err)
                self.assert_folder_holds("empty", "old")
                self.assertEqual(self.read("old"), "kept\n")

    def test_file_modes(self):
        self.write("in", "abc")
        self.write("pw", "passwd\n")
        run("sha256", "-o", self.path("digest"), self.path("in"))
        run(*PBKDF2, "-o", self.path("key"), "--password-file", self.path("pw"))
        self.assertEqual(self.read("key"), PASSWD_KEY + "\n")
        mode = lambda name: stat.S_IMODE(os.stat(self.path(name)).st_mode)
        self.assertEqual(mode("key"), 0o600)
        self.assertEqual(mode("digest"), 0o666 & ~current_umask())

    def test_an_output_in_a_missing_folder_fails_cleanly(self):
        self.write("in", "abc")
        self.assert_error(run("sha256", "-o", self.path("no/such/file"), self.path("in")),
                          1, "sha256", "cannot write")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
