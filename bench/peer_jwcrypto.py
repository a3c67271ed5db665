#!/usr/bin/python3
"""The peer users would pick instead of the library: python3-jwcrypto,
timed in its own loop on the same work as the JWE benchmarks (key
management "dir" with SHA-256 of the password as the key, the same aad
text, the flattened JSON serialization) for both content encryptions.

usage: peer_jwcrypto.py OUT.json [SIZE...]   (sizes in bytes)

Writes {"<operation>/<enc>-<size>/python3-jwcrypto": {"ns": median,
"peak_heap": bytes}}: medians of interleaved repetitions, each a loop of at
least 50 ms; peak_heap is the most memory Python's allocator held at once
during one call (tracemalloc), which counts the texts and buffers, not the
backend's own small allocations.
"""
import hashlib
import json
import random
import statistics
import sys
import time
import tracemalloc

from jwcrypto import jwe, jwk
from jwcrypto.common import base64url_encode

PASSWORD = b"correct horse battery staple"
AAD = b"device 42, settings v7"
ENCS = ("A128CBC-HS256", "A256GCM")
REPETITIONS = 7
MIN_SECONDS = 0.05
KEY = jwk.JWK(kty="oct", k=base64url_encode(hashlib.sha256(PASSWORD).digest()))


def size_name(n):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{unit}"
    return f"{n}B"


def plaintext(n):
    line = bytes(range(32, 127))
    return (line * (n // len(line) + 1))[:n]


def encrypt(enc, text):
    writer = jwe.JWE(text, protected=json.dumps({"alg": "dir", "enc": enc}), aad=AAD)
    writer.add_recipient(KEY)
    return writer.serialize(compact=False)


def decrypt(document):
    reader = jwe.JWE()
    reader.deserialize(document, KEY)
    return reader.payload


def per_call_ns(call):
    calls, start = 0, time.perf_counter_ns()
    while True:
        call()
        calls += 1
        elapsed = time.perf_counter_ns() - start
        if elapsed >= MIN_SECONDS * 1e9:
            return elapsed / calls


def peak_of(call):
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    call()
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    return peak


def main():
    out_path = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [100, 64 << 10]
    cases = {}
    for enc in ENCS:
        for n in sizes:
            text = plaintext(n)
            document = encrypt(enc, text)
            if decrypt(document) != text:
                sys.exit(f"jwcrypto does not read its own {enc} document")
            name = f"{enc}-{size_name(n)}"
            cases[f"ny_jwe_encrypt/{name}/python3-jwcrypto"] = lambda e=enc, t=text: encrypt(e, t)
            cases[f"ny_jwe_decrypt/{name}/python3-jwcrypto"] = lambda d=document: decrypt(d)
    times = {name: [] for name in cases}
    order = list(cases)
    for _ in range(REPETITIONS):
        random.shuffle(order)
        for name in order:
            times[name].append(per_call_ns(cases[name]))
    results = {name: {"ns": statistics.median(times[name]), "peak_heap": peak_of(cases[name])}
               for name in cases}
    with open(out_path, "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
