#!/usr/bin/env python3
"""Writes BENCHMARKS.md from the benchmark program's JSON results.

usage: bench_report.py RESULTS.json BUILD_DIR OUT.md [--heap HEAP.json]
                       [--fresh FRESH.txt] [--peer PEER.json] [--plots DIR]

Benchmarks are named "<operation>/<case>/<implementation>" (bench/bench.h).
The table shows the median of the repetitions for the library and its
baselines, the ratios with their goals, and the allocations per call. The
optional inputs add the memory pass (peak live heap per call), the
whole-process cases (one line "<name> <ns>" per process), the peer's times
(bench/peer_jwcrypto.py) and the plots (PNG files written into DIR, which
must lie beside OUT.md or below it). The footprint section reads the built
shared objects; the reading at the end is taken from the notes files
bench/bench_<area>.md, where a line "row: <operation>/<case>: <text>"
becomes that row's note in the table.
"""
import argparse
import glob
import json
import os
import platform
import re
import subprocess
import sys
import tempfile

IMPLS = ("library", "openssl-reuse", "openssl-percall")
PEER = "python3-jwcrypto"

# Every operation the table reports, by section. Rows that no benchmark has
# measured yet are listed as pending, so a missing area shows.
ENCS = ("A128CBC-HS256", "A256GCM")
TABLE_SIZES = ("100B", "4KiB", "64KiB", "1MiB")
PLOT_SIZES = [("100B", 100), ("1KiB", 1 << 10), ("4KiB", 4 << 10), ("16KiB", 16 << 10),
              ("64KiB", 64 << 10), ("256KiB", 256 << 10), ("1MiB", 1 << 20),
              ("4MiB", 4 << 20), ("16MiB", 16 << 20)]
JWE_CASES = [f"{enc}-{size}" for enc in ENCS for size in TABLE_SIZES]
JWE_DECRYPT_CASES = [f"{enc}-{size}{aad}" for enc in ENCS for aad in ("", "-noaad")
                     for size in TABLE_SIZES]
EXPECTED = [
    ("Digests and key derivation", [
        ("ny_hash_sha256", ["64B", "1MiB"]),
        ("ny_hash_pbkdf2_sha256", ["6000it", "60000it"]),
        ("ny_check_file_hash_sha1", ["1MiB"]),
    ]),
    ("JWE", [
        ("ny_jwe_encrypt", JWE_CASES),
        ("ny_jwe_decrypt", JWE_DECRYPT_CASES),
        ("json_to_jwe", ["100B", "4KiB", "64KiB", "1MiB"]),
    ]),
    ("Challenge login", [
        ("ny_challenge_new+make_string", ["-"]),
        ("ny_challenge_calculate_response_ex", ["-"]),
        ("server_check", ["cache-hit", "cache-miss"]),
    ]),
    ("RSA and certificates", [
        ("ny_rsa_sign_sha256_digest", ["2048", "2048+verify"]),
        ("ny_check_signature", ["2048"]),
        ("ny_rsa_encrypt_with_cert", ["2048"]),
        ("ny_rsa_decrypt", ["2048"]),
        ("ny_gen_rsa_private_key", ["2048"]),
        ("ny_mkcert", ["2048", "2048+verify"]),
        ("ny_mkcsr", ["2048", "2048+verify"]),
    ]),
    ("Support library primitives", [
        ("cbase64_encode_alloc", ["100B", "1MiB"]),
        ("cbase64_decode", ["100B", "1MiB"]),
        ("get_random_bytes", ["16B"]),
    ]),
]

# Today's ratios (from BENCHMARKS.md before the JWE work): against the per-call
# baseline, or against the only baseline where there is one. A row stays
# within 3 % of them.
TODAY = {
    ("ny_hash_sha256", "64B"): 1.03, ("ny_hash_sha256", "1MiB"): 1.01,
    ("ny_hash_pbkdf2_sha256", "6000it"): 0.95, ("ny_hash_pbkdf2_sha256", "60000it"): 1.00,
    ("ny_check_file_hash_sha1", "1MiB"): 1.03,
    ("ny_challenge_new+make_string", "-"): 1.03,
    ("ny_challenge_calculate_response_ex", "-"): 1.04,
    ("server_check", "cache-hit"): 1.04, ("server_check", "cache-miss"): 0.98,
    ("ny_rsa_sign_sha256_digest", "2048"): 1.02, ("ny_check_signature", "2048"): 0.99,
    ("ny_rsa_encrypt_with_cert", "2048"): 0.97, ("ny_rsa_decrypt", "2048"): 0.80,
    ("ny_gen_rsa_private_key", "2048"): 1.03, ("ny_mkcert", "2048"): 1.02,
    ("ny_mkcsr", "2048"): 1.08,
}
TODAY_SLACK = 1.03
FRESH_GOAL = 1.3
HEAP_GOAL = 1.1
PEER_GOAL = 20
STRIPPED_GOAL = 120 * 1024


def jwe_goal(op, case):
    """The largest ratio against the same-work baseline that the row may
    show, or None."""
    size = next((p for p in case.split("-") if p in TABLE_SIZES), None)
    if op == "ny_jwe_decrypt":
        return 1.10 if size == "100B" else 1.05
    if op == "ny_jwe_encrypt":
        return {"100B": 1.00, "64KiB": 1.03, "1MiB": 1.03}.get(size)
    return None


def verdict(ratio, limit):
    """"met"/"missed" on the figures as shown (two decimals)."""
    return "met" if round(ratio, 2) <= round(limit, 2) else "**missed**"


UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# The libraries each shared object may need; the C runtime is always allowed.
ALLOWED_NEEDED = {
    "libnyrelcrypto.so": {"libcrypto.so.3", "libyajl.so.2", "libnyrelcsock.so.0"},
    "libnyrelcsock.so": set(),
}
C_RUNTIME = re.compile(r"^(libc\.so\.\d+|ld-linux.*\.so.*)$")
CXX_RUNTIME_SYMBOL = re.compile(r"^(_Z|__cxa_|__gxx_|_Unwind_)")


def load_results(path):
    """{(operation, case, impl): {"ns": median, "cv": ..., counters}}"""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        parts = b["run_name"].split("/")
        if len(parts) < 3:
            continue
        key = (parts[0], parts[1], parts[2])
        entry = rows.setdefault(key, {})
        kind = b.get("aggregate_name", "median" if b.get("run_type") == "iteration" else None)
        if kind == "median":
            entry["repetitions"] = b.get("repetitions", 1)
            entry["ns"] = b["real_time"] * UNIT_NS[b["time_unit"]]
            entry["bytes_per_second"] = b.get("bytes_per_second")
            entry["slab_allocs"] = b.get("slab_allocs")
            entry["ossl_allocs"] = b.get("ossl_allocs")
            entry["peak_heap"] = b.get("peak_heap")
            entry["heap_allocs"] = b.get("heap_allocs")
            entry["page_faults"] = b.get("page_faults")
        elif kind == "cv":
            entry["cv"] = b["real_time"]  # a fraction, whatever the unit
    return data["context"], rows


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_rate(bps):
    if not bps:
        return ""
    mib = bps / (1 << 20)
    return f"{mib / 1024:.2f} GiB/s" if mib >= 1024 else f"{mib:.3g} MiB/s"


def fmt_count(x):
    if x is None:
        return "?"
    return f"{x:.0f}" if abs(x - round(x)) < 0.05 else f"{x:.1f}"


def fmt_cell(entry):
    if not entry or "ns" not in entry:
        return "—"
    text = fmt_time(entry["ns"])
    if entry.get("cv") is not None and entry["cv"] >= 0.03:
        text += f" ±{entry['cv'] * 100:.0f}%"
    rate = fmt_rate(entry.get("bytes_per_second"))
    return f"{text} ({rate})" if rate else text


def fmt_ratio(lib, base):
    if not lib or not base or "ns" not in lib or "ns" not in base or base["ns"] == 0:
        return "—"
    return f"{lib['ns'] / base['ns']:.2f}×"


# The order of the readings: that of the table's sections, then any other
# area, and the summary last.
NOTES_ORDER = ["digests", "jwe", "jwe_count", "challenge", "rsa", "cert", "nyrelcsock", "device"]


# Written by scripts/bench --size: the sizes per machine shape and build.
SIZE_NOTES = "bench_size.md"


def size_notes(bench_dir):
    path = os.path.join(bench_dir, SIZE_NOTES)
    if not os.path.exists(path):
        return ["(`scripts/bench --size` has not run: no sizes per machine shape and build)"]
    with open(path) as f:
        return f.read().rstrip("\n").split("\n")


def notes_key(path):
    area = os.path.basename(path)[len("bench_"):-len(".md")]
    if area == "summary":
        return (2, 0, area)
    if area in NOTES_ORDER:
        return (0, NOTES_ORDER.index(area), area)
    return (1, 0, area)


def read_notes(bench_dir):
    """(row notes {(op, case): text}, prose blocks)"""
    row_notes, prose = {}, []
    for path in sorted(glob.glob(os.path.join(bench_dir, "bench_*.md")), key=notes_key):
        if os.path.basename(path) == SIZE_NOTES:
            continue  # shown in the footprint section
        kept = []
        with open(path) as f:
            for line in f:
                m = re.match(r"^row: ([^/\s]+)/(\S+): (.*)$", line.rstrip("\n"))
                if m:
                    row_notes[(m.group(1), m.group(2))] = m.group(3)
                else:
                    kept.append(line)
        text = re.sub(r"\n{3,}", "\n\n", "".join(kept)).strip()
        if text:
            prose.append(text)
    return row_notes, prose


def fmt_bytes(n):
    if n is None:
        return "?"
    for unit, scale in (("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n:.0f} B"


def ratio_of(lib, base):
    if not lib or not base or "ns" not in lib or "ns" not in base or base["ns"] == 0:
        return None
    return lib["ns"] / base["ns"]


def plain_table(rows, keys, row_notes, goals):
    header = ("| operation | case | library | openssl-reuse | openssl-percall "
              "| ratio vs reuse | ratio vs per-call | goal | allocs/call: library "
              "(slab + backend) | allocs/call: per-call baseline | notes |")
    out = [header, "|" + "---|" * 11]
    for op, case in keys:
        lib, reuse, percall = (rows.get((op, case, i)) for i in IMPLS)
        note = row_notes.get((op, case), "")
        if not (lib or reuse or percall):
            out.append(f"| `{op}` | {case} | not measured yet | | | | | | | | "
                       f"{note or 'the area has not landed'} |")
            continue
        goal = "—"
        today = TODAY.get((op, case))
        # Where the library's call now also checks its signature, the
        # baseline that does the same check is the one to compare with.
        checked = rows.get((op, case + "+verify", "openssl-percall"))
        ratio = ratio_of(lib, checked) or ratio_of(lib, percall) or ratio_of(lib, reuse)
        if today is not None and ratio is not None:
            limit = today * TODAY_SLACK
            v = verdict(ratio, limit)
            against = " vs the +verify baseline" if checked else ""
            goals.append(("others", v, f"`{op}` {case}: {ratio:.2f}×{against} against ≤ {limit:.2f}×"))
            goal = f"≤ {limit:.2f}× (today {today:.2f}×){against}: {v}"
        lib_allocs = "—"
        if lib and "ns" in lib:
            lib_allocs = f"{fmt_count(lib['slab_allocs'])} + {fmt_count(lib['ossl_allocs'])}"
        base_allocs = fmt_count(percall["ossl_allocs"]) if percall and "ns" in percall else "—"
        out.append(f"| `{op}` | {case} | {fmt_cell(lib)} | {fmt_cell(reuse)} | "
                   f"{fmt_cell(percall)} | {fmt_ratio(lib, reuse)} | "
                   f"{fmt_ratio(lib, percall)} | {goal} | {lib_allocs} | {base_allocs} | {note} |")
    return out


def jwe_table(rows, keys, row_notes, heap, goals):
    header = ("| operation | case | library | same-work | openssl-percall | openssl-reuse "
              "| ratio vs same-work | goal | ratio vs per-call | allocs/call: library "
              "(slab + backend) | C library allocs/call: library / same-work "
              "| peak live heap/call: library / same-work "
              "| page faults/call: library / same-work | notes |")
    out = [header, "|" + "---|" * 14]
    for op, case in keys:
        lib, same, percall, reuse = (rows.get((op, case, i)) for i in
                                     ("library", "same-work", "openssl-percall", "openssl-reuse"))
        note = row_notes.get((op, case), "")
        if not lib:
            out.append(f"| `{op}` | {case} | not measured yet |" + " |" * 11 + f" {note} |")
            continue
        goal = "—"
        limit = jwe_goal(op, case)
        ratio = ratio_of(lib, same)
        if limit is not None and ratio is not None:
            v = verdict(ratio, limit)
            goals.append((op.split("_")[-1], v, f"{case}: {ratio:.2f}× against ≤ {limit:.2f}×"))
            goal = f"≤ {limit:.2f}×: {v}"
        h_lib, h_same = heap.get((op, case, "library"), {}), heap.get((op, case, "same-work"), {})
        peak = "—"
        if h_lib.get("peak_heap") is not None:
            peak = fmt_bytes(h_lib["peak_heap"]) + (f" / {fmt_bytes(h_same['peak_heap'])}"
                                                    if h_same.get("peak_heap") is not None else "")
            if case.endswith("-1MiB") and h_same.get("peak_heap"):
                heap_ratio = h_lib["peak_heap"] / h_same["peak_heap"]
                v = verdict(heap_ratio, HEAP_GOAL)
                goals.append(("heap", v, f"`{op}` {case}: {heap_ratio:.2f}× against ≤ {HEAP_GOAL:.2f}×"))
                peak += f" = {heap_ratio:.2f}× (goal ≤ {HEAP_GOAL:.2f}×: {v})"
        heap_allocs = "—"
        if h_lib.get("heap_allocs") is not None:
            heap_allocs = fmt_count(h_lib["heap_allocs"]) + (
                f" / {fmt_count(h_same['heap_allocs'])}" if h_same.get("heap_allocs") is not None else "")
        lib_allocs = f"{fmt_count(lib.get('slab_allocs'))} + {fmt_count(lib.get('ossl_allocs'))}"
        faults = "—"
        if lib.get("page_faults") is not None and same and same.get("page_faults") is not None:
            faults = f"{lib['page_faults']:.1f} / {same['page_faults']:.1f}"
        out.append(f"| `{op}` | {case} | {fmt_cell(lib)} | {fmt_cell(same)} | {fmt_cell(percall)} | "
                   f"{fmt_cell(reuse)} | {fmt_ratio(lib, same)} | {goal} | "
                   f"{fmt_ratio(lib, percall)} | {lib_allocs} | {heap_allocs} | {peak} | {faults} "
                   f"| {note} |")
    return out


def results_table(rows, row_notes, heap, goals):
    out = []
    listed = set()
    sections = [(title, [(op, case) for op, cases in ops for case in cases])
                for title, ops in EXPECTED]
    plotted = {("ny_jwe_encrypt", f"{enc}-{size}") for enc in ENCS for size, _ in PLOT_SIZES}
    plotted |= {("ny_jwe_decrypt", f"{enc}-{size}") for enc in ENCS for size, _ in PLOT_SIZES}
    extra = []
    for op, case, _ in rows:
        if (op, case) in plotted or (op, case) in extra:
            continue
        if not any((op, case) in s[1] for s in sections):
            extra.append((op, case))
    if extra:
        sections.append(("Other", extra))
    for title, keys in sections:
        keys = [k for k in keys if not (k in listed or listed.add(k))]
        out += [f"### {title}", ""]
        out += jwe_table(rows, keys, row_notes, heap, goals) if title == "JWE" else \
            plain_table(rows, keys, row_notes, goals)
        out.append("")
    return out


def load_fresh(path):
    """{(operation, case, impl): [ns, ...]} from lines "<name> <ns>"."""
    runs = {}
    if not path:
        return runs
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                runs.setdefault(tuple(parts[0].split("/")), []).append(float(parts[1]))
    return runs


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return (xs[n // 2] + xs[(n - 1) // 2]) / 2 if n else None


def fresh_table(runs, goals):
    if not runs:
        return ["(not measured)"]
    cases = sorted({(op, case) for op, case, _ in runs}, key=lambda k: (k[0] != "ny_jwe_encrypt", k))
    count = max(len(v) for v in runs.values())
    out = [f"Each figure is the median of {count} new processes (the cases interleaved): "
           "one 1 MiB call after a 100-byte call of the same kind, so that the backend "
           "is set up but no large block has been used yet.", "",
           "| operation | case | library | same-work | ratio | goal |", "|---|---|---|---|---|---|"]
    for op, case in cases:
        lib, same = median(runs.get((op, case, "library"), [])), median(runs.get((op, case, "same-work"), []))
        if lib is None or same is None:
            continue
        ratio = lib / same
        v = verdict(ratio, FRESH_GOAL)
        goals.append(("fresh", v, f"`{op}` {case}: {ratio:.2f}× against ≤ {FRESH_GOAL:.2f}×"))
        out.append(f"| `{op}` | {case} | {fmt_time(lib)} | {fmt_time(same)} | {ratio:.2f}× | "
                   f"≤ {FRESH_GOAL:.2f}×: {v} |")
    return out


def peer_table(rows, peer, goals):
    if not peer:
        return ["(not measured)"]
    out = ["| operation | case | library | python3-jwcrypto | jwcrypto time / library time | goal |",
           "|---|---|---|---|---|---|"]
    for op in ("ny_jwe_encrypt", "ny_jwe_decrypt"):
        for enc in ENCS:
            for size in ("100B", "64KiB"):
                case = f"{enc}-{size}"
                lib, other = rows.get((op, case, "library")), peer.get(f"{op}/{case}/{PEER}")
                if not lib or not other:
                    continue
                factor = other["ns"] / lib["ns"]
                goal = "—"
                if size == "100B":
                    v = "met" if round(factor, 1) >= PEER_GOAL else "**missed**"
                    goals.append(("peer", v, f"`{op}` {case}: {factor:.0f}× against ≥ {PEER_GOAL}×"))
                    goal = f"≥ {PEER_GOAL}×: {v}"
                out.append(f"| `{op}` | {case} | {fmt_time(lib['ns'])} | {fmt_time(other['ns'])} | "
                           f"{factor:.1f}× | {goal} |")
    return out


GOAL_TITLES = [
    ("decrypt", "decryption ≤ 1.10× the same-work baseline at 100 B, ≤ 1.05× from 4 KiB up, "
                "both encryptions, with and without aad"),
    ("encrypt", "encryption ≤ 1.00× at 100 B and ≤ 1.03× from 64 KiB up"),
    ("fresh", f"a fresh process at 1 MiB ≤ {FRESH_GOAL}×"),
    ("heap", f"peak live heap of a 1 MiB call ≤ {HEAP_GOAL}× the same-work baseline's"),
    ("peer", f"faster than python3-jwcrypto by at least {PEER_GOAL}× at 100 B"),
    ("others", "digests, PBKDF2, login, RSA and certificates within 3 % of today's ratios"),
    ("footprint", "the stripped `libnyrelcrypto.so` under 120 KiB, no C++ runtime"),
]


def goals_summary(goals):
    out = []
    for kind, title in GOAL_TITLES:
        mine = [g for g in goals if g[0] == kind]
        if not mine:
            out.append(f"- {title}: not measured")
            continue
        missed = [text for _, v, text in mine if v != "met"]
        if not missed:
            out.append(f"- {title}: met ({len(mine)} of {len(mine)})")
        else:
            out.append(f"- {title}: **missed** in {len(missed)} of {len(mine)}: " + "; ".join(missed))
    return out


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", path))


def undefined_symbols(path):
    return {line.split()[-1].split("@")[0] for line in run("nm", "-D", "--undefined-only", path).splitlines()
            if line.strip()}


def defined_symbols(path):
    return {line.split()[-1].split("@")[0] for line in
            run("nm", "-D", "--defined-only", path).splitlines() if line.strip()}


def resolved_paths(path):
    """{soname: path} of the dynamic loader's resolution."""
    paths = {}
    for line in run("ldd", path).splitlines():
        m = re.match(r"^\s*(\S+) => (\S+)", line)
        if m:
            paths[m.group(1)] = m.group(2)
    return paths


def demangle(names):
    if not names:
        return []
    return subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                          text=True, check=True).stdout.split("\n")[:len(names)]


def footprint(build_dir, goals):
    out = ["| shared object | size | stripped | NEEDED | verdict |", "|---|---|---|---|---|"]
    findings = []
    objects = [("libnyrelcrypto.so", os.path.join(build_dir, "libnyrelcrypto.so")),
               ("libnyrelcsock.so", os.path.join(build_dir, "nyrelcsock", "libnyrelcsock.so"))]
    for name, link in objects:
        path = os.path.realpath(link)
        with tempfile.TemporaryDirectory() as tmp:
            stripped = os.path.join(tmp, "stripped.so")
            run("strip", "--strip-all", "-o", stripped, path)
            stripped_size = os.path.getsize(stripped)
        libs = needed(path)
        extra = [lib for lib in libs if lib not in ALLOWED_NEEDED[name] and not C_RUNTIME.match(lib)]
        undefined = undefined_symbols(path)
        paths = resolved_paths(path)
        # glibc itself defines a few __cxa_ names (__cxa_finalize, __cxa_atexit).
        libc = next((p for soname, p in paths.items() if C_RUNTIME.match(soname)), None)
        in_libc = defined_symbols(libc) if libc else set()
        cxx = sorted(s for s in undefined if CXX_RUNTIME_SYMBOL.match(s) and s not in in_libc)
        status = "only the allowed libraries" if not extra else "needs " + ", ".join(extra)
        if cxx:
            status += f"; C++ runtime symbols: {len(cxx)}"
        if name == "libnyrelcrypto.so":
            small = stripped_size < STRIPPED_GOAL
            v = "met" if small and not cxx and not extra else "**missed**"
            goals.append(("footprint", v, f"{stripped_size / 1024:.1f} KiB stripped"
                          + (f", {len(cxx)} C++ runtime symbols" if cxx else "")))
            status += f"; goal (stripped < 120 KiB, no C++ runtime): {v}"
        out.append(f"| `{name}` | {os.path.getsize(path):,} B | {stripped_size:,} B | "
                   f"{', '.join(libs)} | {status} |")
        for lib in extra:
            users = sorted(undefined & defined_symbols(paths[lib])) if lib in paths else []
            findings.append(f"- `{name}` needs `{lib}` for: " +
                            (", ".join(f"`{s}`" for s in demangle(users)) or "no symbol (drop it from the link)"))
        if cxx:
            findings.append(f"- `{name}` refers to C++ runtime symbols: " +
                            ", ".join(f"`{s}`" for s in demangle(cxx)))
    out.append("")
    out += findings or ["Neither object needs the C++ runtime (no `libstdc++`, no `libgcc_s`) "
                        "or refers to any of its symbols."]
    return out


def machine(context):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    distro = "?"
    try:
        with open("/etc/os-release") as f:
            distro = next(line.split("=", 1)[1].strip().strip('"') for line in f
                          if line.startswith("PRETTY_NAME="))
    except (OSError, StopIteration):
        pass
    caches = ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB"
                       + (f" ×{c['num_sharing']}" if c.get("num_sharing", 1) > 1 else "")
                       for c in context.get("caches", []))
    load = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    return [
        f"- Date: {context.get('date', '?')}",
        f"- CPU: {cpu}, {context.get('num_cpus', '?')} logical CPUs at "
        f"{context.get('mhz_per_cpu', '?')} MHz; caches: {caches}",
        f"- System: {distro}, {platform.system()} {platform.release()} {platform.machine()}",
        f"- Load average at the start: {load} (a shared machine: other builds may run beside the benchmark)",
        f"- Backend: {context.get('openssl', '?')}; compiler: {context.get('compiler', '?')}; "
        f"library build type: {context.get('build_type', '?')}",
        f"- Google Benchmark's own build: {context.get('library_build_type', '?')} "
        "(Debian's package; this affects only the framework's timing loop)",
    ]


def plots(rows, heap, peer, plots_dir, out_dir):
    """Writes the PNG images; returns the Markdown that shows them."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(plots_dir, exist_ok=True)
    sizes = [n for _, n in PLOT_SIZES]
    styles = [("library", "library", "C0", "o-"), ("same-work", "same-work", "C1", "s--"),
              ("openssl-percall", "openssl-percall", "C2", "^:"),
              ("openssl-reuse", "openssl-reuse", "C7", "v:"), (PEER, PEER, "C3", "d-.")]

    def series(source, op, enc, impl, value):
        """The sizes and values of one line; |source| is the results or the
        memory pass (the peer's come from its own file)."""
        xs, ys = [], []
        for name, n in PLOT_SIZES:
            entry = peer.get(f"{op}/{enc}-{name}/{impl}") if impl == PEER else \
                source.get((op, f"{enc}-{name}", impl))
            y = value(entry, n) if entry else None
            if y:
                xs.append(n)
                ys.append(y)
        return xs, ys

    def rate(entry, n):
        return n / entry["ns"] * 1e9 / (1 << 20) if entry.get("ns") else None

    def mib(entry, n):
        return entry["peak_heap"] / (1 << 20) if entry.get("peak_heap") else None

    images = []

    def figure(panels, source, value, lines, ylabel, name, alt):
        """Two panels side by side, (title, operation, enc) each, with one
        line per (implementation, label, colour, style)."""
        fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)
        for ax, (title, op, enc) in zip(axes, panels):
            for impl, label, color, style in lines:
                xs, ys = series(source, op, enc, impl, value)
                if xs:
                    ax.plot(xs, ys, style, color=color, label=label, markersize=4)
            ax.set_xscale("log", base=2)
            ax.set_xticks(sizes)
            ax.set_xticklabels([n for n, _ in PLOT_SIZES], rotation=45)
            ax.set_xlabel("plaintext size")
            ax.grid(True, which="both", alpha=0.3)
            ax.set_yscale("log")
            ax.set_title(title)
        axes[0].set_ylabel(ylabel)
        axes[1].legend(loc="lower right", fontsize=8)
        fig.tight_layout()
        path = os.path.join(plots_dir, name)
        fig.savefig(path, dpi=90)
        plt.close(fig)
        images.append((alt, path))

    for op, title in (("ny_jwe_encrypt", "encryption"), ("ny_jwe_decrypt", "decryption")):
        figure([(f"{title}, {enc} (with aad)", op, enc) for enc in ENCS], rows, rate, styles,
               "throughput, MiB of plaintext per second", f"throughput-{title}.png",
               f"JWE {title}: throughput against document size")
    figure([("encryption, A256GCM (with aad)", "ny_jwe_encrypt", "A256GCM"),
            ("decryption, A256GCM (with aad)", "ny_jwe_decrypt", "A256GCM")], heap, mib,
           [("library", "library", "C0", "o-"), ("same-work", "same-work", "C1", "s--"),
            (PEER, f"{PEER} (Python objects)", "C3", "d-.")],
           "peak live heap of one call, MiB", "peak-heap.png",
           "JWE: peak live heap of one call against document size")
    return [f"![{alt}]({os.path.relpath(p, out_dir)})" + "\n" for alt, p in images]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("build_dir")
    parser.add_argument("out")
    parser.add_argument("--heap")
    parser.add_argument("--fresh")
    parser.add_argument("--peer")
    parser.add_argument("--plots")
    opts = parser.parse_args()
    context, rows = load_results(opts.results)
    heap = load_results(opts.heap)[1] if opts.heap else {}
    peer = {}
    if opts.peer:
        with open(opts.peer) as f:
            peer = json.load(f)
    fresh = load_fresh(opts.fresh)
    repetitions = max((e.get("repetitions", 1) for e in rows.values()), default=1)
    bench_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
    row_notes, prose = read_notes(bench_dir)
    goals = []
    table = results_table(rows, row_notes, heap, goals)
    whole = fresh_table(fresh, goals)
    peers = peer_table(rows, peer, goals)
    prints = footprint(opts.build_dir, goals)
    images = plots(rows, heap, peer, opts.plots,
                   os.path.dirname(os.path.abspath(opts.out))) if opts.plots else []

    lines = [
        "# Benchmarks and footprint",
        "",
        "Written by `scripts/bench` (do not edit by hand: the reading comes from "
        "`bench/bench_<area>.md`). Every operation runs beside plain code in one process:",
        "",
        "- **library**: the exported function, called through `libnyrelcrypto.so`;",
        "- **same-work** (JWE): plain code doing all the work that the library's call does: "
        "the same per-call fetches and contexts, yajl's event parse of the document and of "
        "its header, a table-driven base64url that is as strict as the library, and the "
        "same texts handed out as new blocks (`malloc`); the goals are set against it;",
        "- **openssl-reuse**: plain OpenSSL 3 doing the same cryptographic work with its "
        "algorithms fetched and its contexts made once and reused (the limit);",
        "- **openssl-percall**: plain OpenSSL 3 making the same per-call fetches and "
        "contexts as the library, without its parsing, copying and allocation (for JWE: "
        "reading only the written form, into buffers made once).",
        "",
        f"Times are medians of {repetitions} repetitions (run in random order), wall-clock per "
        "call; ±n% is the coefficient of variation where it is 3% or more. A ratio is "
        "library time over baseline time (1.00× is parity, above is slower); a goal is "
        "met when the ratio as shown is within it. "
        "Allocations per call count the support library's allocator (slab) and "
        "OpenSSL's (`CRYPTO_malloc`/`CRYPTO_realloc`, counted through "
        "`CRYPTO_set_mem_functions`); the JWE rows add every C library allocation and "
        "the most bytes live at once during one call (peak live heap), both from a "
        "second pass with a heap meter preloaded in front of `malloc` "
        "(`bench/heap_meter.c`).",
        "",
        "## Goals",
        "",
        *goals_summary(goals),
        "",
        "## Machine",
        "",
        *machine(context),
        "",
        "## Results",
        "",
        *table,
        "### JWE in a fresh process",
        "",
        *whole,
        "",
        "### JWE beside python3-jwcrypto",
        "",
        "The peer users would pick instead, timed by `bench/peer_jwcrypto.py` in its own "
        "loop in the same run (medians of 7 interleaved repetitions): the same key, aad "
        "and plaintext sizes, its own flattened documents.",
        "",
        *peers,
        "",
        *(["### Plots", "", *images] if images else []),
        "## Footprint",
        "",
        "Release build (`RelWithDebInfo`) of this machine; `stripped` is the size "
        "after `strip --strip-all`. The device build differs in architecture, so "
        "read the figures as relative.",
        "",
        *prints,
        "",
        *size_notes(bench_dir),
        "",
        "## Reading",
        "",
        *("\n\n".join(prose).split("\n") if prose else ["(no notes yet)"]),
        "",
    ]
    with open(opts.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
