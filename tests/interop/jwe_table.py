"""The library's JWE content encryptions as the peers' tests list them:
read from the installed table include/nyrelcrypto_encryptions.def and the
selectors' numbers in include/nyrelcrypto.h, so that a new row is tested
against the peers with no list kept here.

The content key of "dir" is SHA-256 of the password: an encryption takes
as many of its first bytes as its key is long (RFC 7518: an AES-GCM key is
the cipher's, an AES-CBC-HMAC key the MAC key and then the cipher's, twice
the cipher's)."""
import hashlib
import os
import re

INCLUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")


def encryptions(include=INCLUDE):
    """[(enc, selector number)] in the table's order."""
    with open(os.path.join(include, "nyrelcrypto_encryptions.def")) as f:
        rows = re.findall(r'^NY_JWE_ENC\((\w+),\s*"([^"]+)"\)', f.read(), re.M)
    with open(os.path.join(include, "nyrelcrypto.h")) as f:
        numbers = dict(re.findall(r"^#define (NY_JWE_\w+) (\d+)", f.read(), re.M))
    if not rows or any(name not in numbers for name, _ in rows):
        raise SystemExit("jwe_table: cannot read the encryptions from " + include)
    return [(enc, int(numbers[name])) for name, enc in rows]


def key_len(enc):
    """The content key's length in bytes for the "enc" name."""
    m = re.fullmatch(r"A(128|192|256)(GCM|CBC-HS(256|384|512))", enc)
    if m is None:
        raise SystemExit("jwe_table: no key length for " + enc)
    bits = int(m.group(1))
    return bits // 8 if m.group(2) == "GCM" else bits // 4


def content_key(password, enc):
    """The content key that the library derives from |password| for |enc|."""
    if isinstance(password, str):
        password = password.encode()
    return hashlib.sha256(password).digest()[:key_len(enc)]
