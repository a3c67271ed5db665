#!/usr/bin/python3
"""Interoperability of the library's JWE documents with independent JOSE
implementations: Debian's python3-jwcrypto and, when installed, the jose
command-line tool.

Both directions, every content encryption of the library's table
(jwe_table.py), with and without additional authenticated data; key
management "dir" with the key taken from SHA-256(password), flattened JSON
serialization.

usage: jwe_interop.py PATH-TO-jwe_tool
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
SELECTORS = dict(jwe_table.encryptions())
PASSWORDS = ["correct horse battery staple", "p\u00e4ssw\u00f6rd"]
PLAINTEXTS = ["", "x", "sixteen bytes!!!", "A longer text\nover two lines, \u00fcnicode \u2713 and \"quotes\"." * 5]
AADS = [None, "", "device=7; purpose=\u00e9tat"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_for(password, enc):
    return jwk.JWK(kty="oct", k=b64url(jwe_table.content_key(password, enc)))


def tool_encrypt(enc, password, aad, plaintext):
    args = [TOOL, "encrypt", str(SELECTORS[enc]), password] + ([aad] if aad is not None else [])
    run = subprocess.run(args, input=plaintext.encode(), capture_output=True)
    if run.returncode != 0:
        raise RuntimeError("jwe_tool encrypt failed: " + run.stderr.decode())
    return run.stdout.decode()


def tool_decrypt(enc, password, document):
    run = subprocess.run([TOOL, "decrypt", str(SELECTORS[enc]), password],
                         input=document.encode(), capture_output=True)
    if run.returncode != 0:
        return None, None, run.stderr.decode().strip()
    fields = dict(line.split(" ", 1) for line in run.stdout.decode().splitlines())
    aad = None if fields["aad"] == "-" else bytes.fromhex(fields["aad"]).decode()
    return aad, bytes.fromhex(fields["plaintext"]).decode(), None


def cases():
    for enc in SELECTORS:
        for password in PASSWORDS:
            for aad in AADS:
                for plaintext in PLAINTEXTS:
                    yield enc, password, aad, plaintext


def library_to_jwcrypto():
    for enc, password, aad, plaintext in cases():
        if plaintext == "":
            continue  # jwcrypto takes an empty payload for a failed decryption
        what = "library -> jwcrypto %s aad=%r len=%d" % (enc, aad, len(plaintext))
        document = tool_encrypt(enc, password, aad, plaintext)
        reader = jwe.JWE()
        try:
            reader.deserialize(document, key_for(password, enc))
        except Exception as e:  # noqa: BLE001 - any refusal is a failure
            check(False, "%s: %r" % (what, e))
            continue
        check(reader.payload == plaintext.encode(), what + ": plaintext")
        check(json.loads(reader.objects["protected"]) == {"alg": "dir", "enc": enc},
              what + ": header")
        got_aad = reader.objects.get("aad")
        check(got_aad == (aad.encode() if aad is not None else None), what + ": aad")


def jwcrypto_to_library():
    for enc, password, aad, plaintext in cases():
        if aad == "":
            continue  # jwcrypto leaves an empty aad out
        what = "jwcrypto -> library %s aad=%r len=%d" % (enc, aad, len(plaintext))
        writer = jwe.JWE(plaintext.encode(), protected=json.dumps({"alg": "dir", "enc": enc}),
                         aad=aad.encode() if aad is not None else None)
        writer.add_recipient(key_for(password, enc))
        document = writer.serialize(compact=False)
        check("recipients" not in json.loads(document), what + ": flattened form")
        got_aad, got_plaintext, error = tool_decrypt(enc, password, document)
        check(error is None, "%s: %s" % (what, error))
        if error is None:
            check(got_plaintext == plaintext, what + ": plaintext")
            check(got_aad == aad, what + ": aad")
        # The other selector and a wrong password are refused.
        other = "A256GCM" if enc == "A128CBC-HS256" else "A128CBC-HS256"
        check(tool_decrypt(other, password, document)[2] is not None, what + ": other selector")
        check(tool_decrypt(enc, password + "!", document)[2] is not None, what + ": wrong password")


def jose_peer(jose):
    """The jose tool's flattened documents carry an empty "encrypted_key",
    which RFC 7516 section 7.2.1 wants absent and which the library's reader
    refuses, so it is dropped here. Its handling of "aad" does not agree with
    RFC 7516 (it fails on its own documents), so only documents without aad
    are exchanged."""
    with tempfile.TemporaryDirectory() as tmp:
        for enc, password, aad, plaintext in cases():
            if aad is not None:
                continue
            what = "%s %s len=%d" % ("%s", enc, len(plaintext))
            key_file = os.path.join(tmp, "key.jwk")
            with open(key_file, "w") as f:
                f.write(key_for(password, enc).export())

            doc_file = os.path.join(tmp, "doc.json")
            with open(doc_file, "w") as f:
                f.write(tool_encrypt(enc, password, None, plaintext))
            run = subprocess.run([jose, "jwe", "dec", "-i", doc_file, "-k", key_file, "-O", "-"],
                                 capture_output=True)
            check(run.returncode == 0 and run.stdout == plaintext.encode(),
                  what % "library -> jose" + ": " + run.stderr.decode())

            run = subprocess.run([jose, "jwe", "enc", "-i",
                                  json.dumps({"protected": {"alg": "dir", "enc": enc}}),
                                  "-k", key_file, "-I", "-", "-o", "-"],
                                 input=plaintext.encode(), capture_output=True)
            if run.returncode != 0:
                check(False, what % "jose -> library" + ": jose: " + run.stderr.decode())
                continue
            document = json.loads(run.stdout)
            check(document.pop("encrypted_key", "") == "", what % "jose -> library" + ": key")
            got_aad, got_plaintext, error = tool_decrypt(enc, password, json.dumps(document))
            check(error is None and got_plaintext == plaintext and got_aad is None,
                  what % "jose -> library" + ": %s" % error)


def main():
    library_to_jwcrypto()
    jwcrypto_to_library()
    jose = shutil.which("jose")
    if jose is not None:
        jose_peer(jose)
    else:
        print("jose not installed: second peer skipped")
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all interoperability checks passed%s" % ("" if jose else " (jwcrypto only)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
