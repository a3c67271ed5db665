#!/usr/bin/env python3
"""Joins the runs of scripts/bench --count into bench/bench_jwe_count.md.

usage: count_report.py RUNS NM OUT.md

RUNS holds, per case, OP-IMPL-ENC-BYTES-CALLS.tb (the plugin's counts per
block address) and .maps (the program's /proc/self/maps); NM is the target's
nm. A call's instructions are the counts with CALLS 1 less those with 0,
named by the function that holds each block."""
import bisect
import collections
import os
import re
import subprocess
import sys

runs, nm, out = sys.argv[1:4]
SIZES = [(100, "100 B"), (4096, "4 KiB"), (65536, "64 KiB"), (1048576, "1 MiB")]
ENCS = ["A128CBC-HS256", "A256GCM"]
# The goals of the library against the same-work plain code.
GOALS = {"decrypt": {100: 1.10, 4096: 1.05, 65536: 1.05, 1048576: 1.05},
         "encrypt": {100: 0.95, 4096: 1.01, 65536: 1.01, 1048576: 1.01}}

symbols = {}


def symbols_of(path):
    if path not in symbols:
        table = []
        for flags in (["-n", "-C", "--defined-only"], ["-n", "-C", "--defined-only", "-D"]):
            res = subprocess.run([nm, *flags, path], capture_output=True, text=True)
            for line in res.stdout.splitlines():
                parts = line.split(" ", 2)
                if len(parts) == 3 and parts[1] in ("t", "T", "w", "W"):
                    name = parts[2].replace("(anonymous namespace)::", "").split("@")[0]
                    name = re.sub(r"\(.*$", "", name)  # the arguments
                    name = re.sub(r"<.*>", "<>", name).split(" ")[-1]  # templates, return type
                    table.append((int(parts[0], 16), name))
            if table:
                break
        table.sort()
        symbols[path] = ([a for a, _ in table], [n for _, n in table])
    return symbols[path]


def read_maps(path):
    maps, bias = [], {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 6 or not parts[5].startswith("/"):
                continue
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            maps.append((lo, hi, parts[5]))
            if int(parts[2], 16) == 0:
                bias[parts[5]] = min(bias.get(parts[5], lo), lo)
    maps.sort()
    return maps, bias


def per_function(name):
    maps, bias = read_maps(os.path.join(runs, name + ".maps"))
    starts = [m[0] for m in maps]
    counts = collections.Counter()
    with open(os.path.join(runs, name + ".tb")) as f:
        for line in f:
            addr, insns = line.split()
            addr, insns = int(addr, 16), int(insns)
            i = bisect.bisect_right(starts, addr) - 1
            if i < 0 or addr >= maps[i][1]:
                counts["(other)"] += insns
                continue
            path = maps[i][2]
            addrs, names = symbols_of(path)
            j = bisect.bisect_right(addrs, addr - bias.get(path, 0)) - 1
            lib = os.path.basename(path).split(".so")[0]
            counts[(names[j] if j >= 0 else "?") + " (" + lib + ")"] += insns
    return counts


def one_call(op, impl, enc, size):
    base = f"{op}-{impl}-{enc}-{size}-"
    a, b = per_function(base + "1"), per_function(base + "0")
    return {k: a[k] - b[k] for k in set(a) | set(b) if a[k] != b[k]}


def fmt(n):
    return f"{n / 1e6:.2f} M" if abs(n) >= 1e6 else f"{n / 1e3:.1f} k"


def attribution(a, b, name_a, name_b):
    """The functions whose count differs most between two calls."""
    extra = sorted(((a.get(k, 0) - b.get(k, 0), k) for k in set(a) | set(b)), reverse=True)
    top = [f"{k} {'+' if d > 0 else ''}{fmt(d)}" for d, k in extra[:6] if d > 0]
    less = [f"{k} {fmt(d)}" for d, k in sorted(extra)[:3] if d < 0]
    return (f"{name_a} {fmt(sum(a.values()))}, {name_b} {fmt(sum(b.values()))}; "
            f"more in the {name_a}: {', '.join(top) or 'nothing'}; "
            f"less: {', '.join(less) or 'nothing'}")


GOAL_TEXT = {"decrypt": "≤ 1.10 at 100 B, ≤ 1.05 from 4 KiB",
             "encrypt": "≤ 0.95 at 100 B, ≤ 1.01 from 4 KiB"}
header = ["| call | " + " | ".join(label for _, label in SIZES) + " | goal |",
          "|---|" + "---|" * (len(SIZES) + 1)]
lines = ["### JWE in instructions on mips", "",
         "Written by `scripts/bench --count` (do not edit).",
         "Guest instructions of one call on mips (32-bit big-endian, qemu-mips with the",
         "counting plugin), after one warm-up call, with aad; library / same-work plain",
         "code, the goal beside each row.", ""] + header
floor_lines = ["", "#### The contract's floor", "",
               "The floor is the same-work plain code with what the support library's",
               "contract forces and nothing more (`floor_code` in `bench/count_jwe.cpp`):",
               "its allocator for every block handed out or owned by the parsed record,",
               "its encoder (a new text per call, measured and copied into the document,",
               "3072 bytes a call) and its decoder (handed NUL-terminated texts: each",
               "member copied out of the document 2048 characters at a time, checked in",
               "the same pass), and the joined authenticated data. Per cell: floor /",
               "plain, and library / floor in brackets; ✗ where the floor itself misses",
               "the goal, so that the contract does not let the library reach it.", ""] + header
detail, floor_detail = [], []
for op in ("decrypt", "encrypt"):
    for enc in ENCS:
        cells, floor_cells = [], []
        for size, label in SIZES:
            lib, plain = one_call(op, "library", enc, size), one_call(op, "plain", enc, size)
            floor = one_call(op, "floor", enc, size)
            tl, tp, tf = sum(lib.values()), sum(plain.values()), sum(floor.values())
            goal = GOALS[op][size]
            ratio = tl / tp
            cells.append(f"{ratio:.3f}" + ("" if ratio <= goal else " ✗"))
            floor_cells.append(f"{tf / tp:.3f}" + ("" if tf / tp <= goal else " ✗") +
                               f" ({tl / tf:.3f})")
            if size in (100, 4096, 1048576):
                detail.append(f"- {op} {enc} {label}: {attribution(lib, plain, 'library', 'plain')}.")
                floor_detail.append(
                    f"- {op} {enc} {label}: {attribution(lib, floor, 'library', 'floor')}.")
        lines.append(f"| {op} {enc} | " + " | ".join(cells) + f" | {GOAL_TEXT[op]} |")
        floor_lines.append(f"| {op} {enc} | " + " | ".join(floor_cells) + f" | {GOAL_TEXT[op]} |")
lines += ["", "✗: the goal is missed. Where the difference goes (functions whose",
          "count differs between the two, per call; the C library's internal",
          "functions carry no symbols, so their counts go to the exported one",
          "before them, such as `__default_morecore` for malloc's own):", ""] + detail
lines += floor_lines + ["", "The library against the floor, per function:", ""] + floor_detail
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
