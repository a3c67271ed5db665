#!/usr/bin/env python3
"""Reads memcheck's XML report of the constant-time check and fails on every
use of a secret in the library's own code.

usage: ct_report.py REPORT.xml SOURCE_DIR [SOURCE_DIR...]

A report of an uninitialised value (a conditional jump or move, or a value
used as an address) counts when the first frame of its stack that is not
in the C library or in valgrind's replacements of its string and memory
functions (memcmp, strlen, ...) lies in SOURCE_DIR/src: the library
branched on a secret, indexed memory with it, or handed it to such a
function. It counts too when that frame lies in the support library and
the first frame past the support library (and the C library) lies in
SOURCE_DIR/src: the library handed a secret to a support function that
branches on it, unless the pair is in PUBLIC_SUPPORT_CALLS, the named
calls whose secret-dependent work gives nothing away. Reports that begin
in the crypto backend, or in the support library called from elsewhere,
are listed, not counted. Every other kind of memcheck error fails.

The program branches on a secret once on purpose, in its function
ct_canary(); a report without that branch fails too, since the marks then
took no effect.
"""
import os
import sys
import xml.etree.ElementTree as ET

UNINIT = {"UninitCondition", "UninitValue"}

# (support function, caller in src/): why its branches on the secret are
# allowed.
PUBLIC_SUPPORT_CALLS = {
    ("cstr_asprintf", "ny_challenge_calculate_response"):
        "formats the response; vsnprintf measures the secret hash text with "
        "strlen, and that text always has 64 digits",
}


def outside_ours(frame):
    obj = os.path.basename(frame.findtext("obj", ""))
    return obj.startswith(("vgpreload_", "libc.so", "ld-linux"))


def in_support(frame):
    return os.path.basename(frame.findtext("obj", "")).startswith("libnyrelcsock")


def function(frame):
    """The bare name of a frame's function: no namespace, no arguments."""
    name = frame.findtext("fn", "")
    return name.split("(")[0].split("::")[-1]


def describe(frame):
    where = frame.findtext("file")
    if where:
        where = "%s:%s" % (os.path.join(frame.findtext("dir", ""), where),
                           frame.findtext("line", "?"))
    else:
        where = frame.findtext("obj", "?")
    return "%s (%s)" % (frame.findtext("fn", "???"), where)


def main():
    report = sys.argv[1]
    srcs = tuple(os.path.join(os.path.realpath(d), "src") + os.sep for d in sys.argv[2:])
    # Builds that map their folders to "." (-ffile-prefix-map) write the
    # paths relative: the source tree's own src/ is then "src/...", and a
    # copy's (a mutant's, the second and later folders) ends in its last two
    # folders and src/.
    copies = tuple("/" + os.path.join(*os.path.normpath(d).split(os.sep)[-2:], "src") + "/"
                   for d in sys.argv[3:])

    def in_src(frame):
        if frame is None:
            return False
        where = frame.findtext("dir", "")
        if (os.path.realpath(where) + os.sep).startswith(srcs):
            return True
        if os.path.isabs(where):
            return False
        rel = os.path.normpath(os.path.join(where, frame.findtext("file", "")))
        return rel.startswith("src" + os.sep) or any(c in "/" + rel for c in copies)

    counted, listed, public, canary = [], {}, {}, 0
    for error in ET.parse(report).getroot().iter("error"):
        kind = error.findtext("kind", "")
        frames = error.findall("./stack[1]/frame")
        ours = [f for f in frames if not outside_ours(f)]
        first = ours[0] if ours else None
        # The support function called from the library, and its caller.
        called, caller = None, None
        if first is not None and in_support(first):
            n = next((i for i, f in enumerate(ours) if not in_support(f)), len(ours))
            called, caller = ours[n - 1], ours[n] if n < len(ours) else None
        if kind in UNINIT and first is not None and "ct_canary" in first.findtext("fn", ""):
            canary += 1
        elif kind not in UNINIT or in_src(first):
            counted.append((error, frames))
        elif in_src(caller):
            pair = (function(called), function(caller))
            if pair in PUBLIC_SUPPORT_CALLS:
                public[pair] = public.get(pair, 0) + 1
            else:
                counted.append((error, frames))
        else:
            key = describe(first) if first is not None else "?"
            listed[key] = listed.get(key, 0) + 1
    for place, n in sorted(listed.items()):
        print("ct: outside the library (not counted), %d x: %s" % (n, place))
    for (called, caller), n in sorted(public.items()):
        print("ct: public by design (not counted), %d x: %s from %s: %s"
              % (n, called, caller, PUBLIC_SUPPORT_CALLS[(called, caller)]))
    for error, frames in counted:
        print("ct: %s" % error.findtext("what", error.findtext("kind", "")))
        for frame in frames:
            print("ct:     %s" % describe(frame))
    if counted:
        print("ct: %d report(s) in the library's own code" % len(counted))
        return 1
    if canary == 0:
        print("ct: the deliberate branch of ct_canary() was not reported: "
              "the secrets were not marked")
        return 1
    print("ct: no secret-dependent branch or index in the library's own code "
          "(the deliberate one of ct_canary() seen)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
