#!/usr/bin/env python3
"""Reads memcheck's XML report of the constant-time check and fails on every
use of a secret in the library's own code.

usage: ct_report.py REPORT.xml SOURCE_DIR

A report of an uninitialised value (a conditional jump or move, or a value
used as an address) counts when the first frame of its stack that is not
in the C library or in valgrind's replacements of its string and memory
functions (memcmp, strlen, ...) lies in SOURCE_DIR/src: the library
branched on a secret, indexed memory with it, or handed it to such a
function. Reports that begin in the crypto backend or in the support
library are listed, not counted. Every other kind of memcheck error fails.

The program branches on a secret once on purpose, in its function
ct_canary(); a report without that branch fails too, since the marks then
took no effect.
"""
import os
import sys
import xml.etree.ElementTree as ET

UNINIT = {"UninitCondition", "UninitValue"}


def outside_ours(frame):
    obj = os.path.basename(frame.findtext("obj", ""))
    return obj.startswith(("vgpreload_", "libc.so", "ld-linux"))


def describe(frame):
    where = frame.findtext("file")
    if where:
        where = "%s:%s" % (os.path.join(frame.findtext("dir", ""), where),
                           frame.findtext("line", "?"))
    else:
        where = frame.findtext("obj", "?")
    return "%s (%s)" % (frame.findtext("fn", "???"), where)


def main():
    report, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    src = os.path.join(source_dir, "src") + os.sep
    counted, listed, canary = [], {}, 0
    for error in ET.parse(report).getroot().iter("error"):
        kind = error.findtext("kind", "")
        frames = error.findall("./stack[1]/frame")
        first = next((f for f in frames if not outside_ours(f)), None)
        in_src = first is not None and \
            (os.path.realpath(first.findtext("dir", "")) + os.sep).startswith(src)
        if kind in UNINIT and first is not None and "ct_canary" in first.findtext("fn", ""):
            canary += 1
        elif kind not in UNINIT or in_src:
            counted.append((error, frames))
        else:
            key = describe(first) if first is not None else "?"
            listed[key] = listed.get(key, 0) + 1
    for place, n in sorted(listed.items()):
        print("ct: outside the library (not counted), %d x: %s" % (n, place))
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
