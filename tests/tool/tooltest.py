"""Helpers for the tests that drive the built nyrelcrypto program.

CTest passes the program's path in NYRELCRYPTO and the public vector folder
in NY_VECTORS_DIR.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("NYRELCRYPTO", "nyrelcrypto")
VECTORS = os.environ.get("NY_VECTORS_DIR", "")


def run(*args, stdin=b"", env=None, cwd=None):
    """Runs the tool; returns (exit status, stdout text, stderr text)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run([TOOL, *args], input=stdin, capture_output=True,
                          env=full_env, cwd=cwd, timeout=120)
    return proc.returncode, proc.stdout.decode(errors="replace"), \
        proc.stderr.decode(errors="replace")


def load_vectors(relative):
    """The parsed vector file; a file that cannot be read or parsed fails the
    test with its name."""
    path = os.path.join(VECTORS, relative)
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise AssertionError(f"cannot read vector file {path}: {e}") from None


def jwe_enc_list():
    """The names of the content encryptions, in the order of the library's
    public table of encryptions."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                         "include", "nyrelcrypto_encryptions.def")
    with open(table) as f:
        return re.findall(r'^NY_JWE_ENC\(\w+,\s*"([^"]+)"', f.read(), re.M)


def jwe_enc_names():
    """The content encryptions as the tool's messages list them, "A, B or C",
    read from the library's public table of encryptions."""
    names = jwe_enc_list()
    return " or ".join([", ".join(names[:-1]), names[-1]]) if len(names) > 1 else names[0]


class ToolTest(unittest.TestCase):
    """A test with a fresh folder in self.dir, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nyrelcrypto-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as f:
            f.write(content)
        return self.path(name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def assert_output(self, result, text):
        """Success with exactly |text| and a line end on stdout."""
        rc, out, err = result
        self.assertEqual((rc, out, err), (0, text + "\n", ""))

    def assert_error(self, result, status, command, *fragments):
        """Failure |status| with one line on stderr that names |command|
        (and holds every fragment) and nothing on stdout."""
        rc, out, err = result
        self.assertEqual(rc, status, err)
        self.assertEqual(out, "")
        self.assertEqual(err.count("\n"), 1, err)
        prefix = "nyrelcrypto %s: " % command if command else "nyrelcrypto: "
        self.assertTrue(err.startswith(prefix), err)
        for fragment in fragments:
            self.assertIn(fragment, err)

    def assert_folder_holds(self, *names):
        """The test folder holds exactly |names|: no output, nothing staged."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))
