#!/usr/bin/python3
"""The nyrelcrypto tool's JWE documents against two independent JOSE
implementations: Debian's jose command-line tool and python3-jwcrypto.

Both directions, both content encryptions, both serializations (flattened
JSON and compact). Key management "dir" with the key SHA-256(password). The
jose tool writes "encrypted_key":"" in flattened documents, which the tool
reads by dropping the member. Documents with aad are exchanged with
jwcrypto only: the jose tool fails on its own documents with aad.

usage: tool_jwe_interop.py PATH-TO-nyrelcrypto
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

from jwcrypto import jwe, jwk

import jwe_table

TOOL = sys.argv[1]
JOSE = shutil.which("jose")
ENCS = [enc for enc, _ in jwe_table.encryptions()]
PASSWORD = "correct horse battery staple"
PLAINTEXTS = ["x", "A longer text\nover two lines, \u00fcnicode \u2713 and \"quotes\"." * 5]

failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_for(enc):
    return jwk.JWK(kty="oct", k=b64url(jwe_table.content_key(PASSWORD, enc)))


def tool(*args, stdin=b""):
    return subprocess.run([TOOL, "jwe", *args, "--password-env", "NY_INTEROP_PASSWORD"],
                          input=stdin, capture_output=True,
                          env=dict(os.environ, NY_INTEROP_PASSWORD=PASSWORD))


def tool_decrypt(document):
    run = tool("decrypt", "-", stdin=document.encode())
    return run.stdout.decode() if run.returncode == 0 else "error: " + run.stderr.decode()


def jose(*args, stdin=b""):
    return subprocess.run([JOSE, *args], input=stdin, capture_output=True)


def with_jwcrypto():
    for enc in ENCS:
        for compact in (False, True):
            for aad in ([None] if compact else [None, "device=7"]):
                for plaintext in PLAINTEXTS:
                    what = "%s %s aad=%r len=%d" % (enc, "compact" if compact else "flattened",
                                                    aad, len(plaintext))
                    writer = jwe.JWE(plaintext.encode(),
                                     protected=json.dumps({"alg": "dir", "enc": enc}),
                                     aad=aad.encode() if aad else None)
                    writer.add_recipient(key_for(enc))
                    document = writer.serialize(compact=compact)
                    check(tool_decrypt(document) == plaintext, "jwcrypto -> tool " + what)

                    args = ["encrypt", "--enc", enc] + (["--compact"] if compact else []) + \
                        (["--aad", aad] if aad else [])
                    run = tool(*args, stdin=plaintext.encode())
                    document = run.stdout.decode().strip()
                    check(run.returncode == 0 and (document.count(".") == 4) == compact,
                          "tool -> jwcrypto %s: the tool's form: %s" % (what, run.stderr))
                    reader = jwe.JWE()
                    try:
                        reader.deserialize(document, key_for(enc))
                        check(reader.payload == plaintext.encode(), "tool -> jwcrypto " + what)
                        check(json.loads(reader.objects["protected"])["enc"] == enc,
                              "tool -> jwcrypto %s: header" % what)
                    except Exception as e:  # noqa: BLE001 - any refusal is a failure
                        check(False, "tool -> jwcrypto %s: %r" % (what, e))


def with_jose(tmp):
    key_file = os.path.join(tmp, "key.jwk")
    doc_file = os.path.join(tmp, "doc.jwe")
    for enc in ENCS:
        with open(key_file, "w") as f:
            f.write(key_for(enc).export())
        for compact in (False, True):
            for plaintext in PLAINTEXTS:
                what = "%s %s len=%d" % (enc, "compact" if compact else "flattened", len(plaintext))
                run = jose("jwe", "enc", *(["-c"] if compact else []), "-i",
                           json.dumps({"protected": {"alg": "dir", "enc": enc}}),
                           "-k", key_file, "-I", "-", "-o", "-", stdin=plaintext.encode())
                document = run.stdout.decode()
                check(run.returncode == 0, "jose -> tool %s: jose: %s" % (what, run.stderr))
                if not compact:
                    check(json.loads(document).get("encrypted_key") == "",
                          "jose -> tool %s: jose writes an empty encrypted_key" % what)
                check(tool_decrypt(document) == plaintext, "jose -> tool " + what)

                run = tool("encrypt", "--enc", enc, *(["--compact"] if compact else []),
                           stdin=plaintext.encode())
                with open(doc_file, "wb") as f:
                    f.write(run.stdout)
                run = jose("jwe", "dec", "-i", doc_file, "-k", key_file, "-O", "-")
                check(run.returncode == 0 and run.stdout == plaintext.encode(),
                      "tool -> jose %s: %s" % (what, run.stderr))


def main():
    if JOSE is None:
        print("the jose tool is not installed (scripts/install-deps)", file=sys.stderr)
        return 1
    with_jwcrypto()
    with tempfile.TemporaryDirectory() as tmp:
        with_jose(tmp)
    if failures:
        print("%d of %d checks failed" % (len(failures), checks))
        return 1
    print("all %d interoperability checks passed (jose, jwcrypto)" % checks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
