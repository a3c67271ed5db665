#!/usr/bin/env python3
"""Writes BENCHMARKS.md from the benchmark program's JSON results.

usage: bench_report.py RESULTS.json BUILD_DIR OUT.md

Benchmarks are named "<operation>/<case>/<implementation>" (bench/bench.h).
The table shows the median of the repetitions for the library and its two
OpenSSL baselines, the ratios, and the allocations per call. The footprint
section reads the built shared objects; the reading at the end is taken from
the notes files bench/bench_<area>.md, where a line
"row: <operation>/<case>: <text>" becomes that row's note in the table.
"""
import glob
import json
import os
import platform
import re
import subprocess
import sys
import tempfile

IMPLS = ("library", "openssl-reuse", "openssl-percall")

# Every operation the table reports, by section. Rows that no benchmark has
# measured yet are listed as pending, so a missing area shows.
JWE_CASES = [f"{enc}-{size}" for enc in ("A128CBC-HS256", "A256GCM")
             for size in ("100B", "4KiB", "64KiB", "1MiB")]
EXPECTED = [
    ("Digests and key derivation", [
        ("ny_hash_sha256", ["64B", "1MiB"]),
        ("ny_hash_pbkdf2_sha256", ["6000it", "60000it"]),
        ("ny_check_file_hash_sha1", ["1MiB"]),
    ]),
    ("JWE", [
        ("ny_jwe_encrypt", JWE_CASES),
        ("ny_jwe_decrypt", JWE_CASES),
        ("json_to_jwe", ["100B", "4KiB", "64KiB", "1MiB"]),
    ]),
    ("Challenge login", [
        ("ny_challenge_new+make_string", ["-"]),
        ("ny_challenge_calculate_response_ex", ["-"]),
        ("server_check", ["cache-hit", "cache-miss"]),
    ]),
    ("RSA and certificates", [
        ("ny_rsa_sign_sha256_digest", ["2048"]),
        ("ny_check_signature", ["2048"]),
        ("ny_rsa_encrypt_with_cert", ["2048"]),
        ("ny_rsa_decrypt", ["2048"]),
        ("ny_gen_rsa_private_key", ["2048"]),
        ("ny_mkcert", ["2048"]),
        ("ny_mkcsr", ["2048"]),
    ]),
    ("Support library primitives", [
        ("cbase64_encode_alloc", ["100B", "1MiB"]),
        ("cbase64_decode", ["100B", "1MiB"]),
        ("get_random_bytes", ["16B"]),
    ]),
]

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
NOTES_ORDER = ["digests", "jwe", "challenge", "rsa", "cert", "nyrelcsock"]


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


def results_table(rows, row_notes):
    out = []
    listed = set()
    sections = [(title, [(op, case) for op, cases in ops for case in cases])
                for title, ops in EXPECTED]
    extra = []
    for op, case, _ in rows:
        if (op, case) not in extra and not any((op, case) in s[1] for s in sections):
            extra.append((op, case))
    if extra:
        sections.append(("Other", extra))

    header = ("| operation | case | library | openssl-reuse | openssl-percall "
              "| ratio vs reuse | ratio vs per-call | allocs/call: library "
              "(slab + backend) | allocs/call: per-call baseline | notes |")
    for title, keys in sections:
        out += [f"### {title}", "", header, "|" + "---|" * 10]
        for op, case in keys:
            if (op, case) in listed:
                continue
            listed.add((op, case))
            lib, reuse, percall = (rows.get((op, case, i)) for i in IMPLS)
            note = row_notes.get((op, case), "")
            if not (lib or reuse or percall):
                out.append(f"| `{op}` | {case} | not measured yet | | | | | | | "
                           f"{note or 'the area has not landed'} |")
                continue
            lib_allocs = "—"
            if lib and "ns" in lib:
                lib_allocs = f"{fmt_count(lib['slab_allocs'])} + {fmt_count(lib['ossl_allocs'])}"
            base_allocs = fmt_count(percall["ossl_allocs"]) if percall and "ns" in percall else "—"
            out.append(f"| `{op}` | {case} | {fmt_cell(lib)} | {fmt_cell(reuse)} | "
                       f"{fmt_cell(percall)} | {fmt_ratio(lib, reuse)} | "
                       f"{fmt_ratio(lib, percall)} | {lib_allocs} | {base_allocs} | {note} |")
        out.append("")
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


def footprint(build_dir):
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
        verdict = "only the allowed libraries" if not extra else "needs " + ", ".join(extra)
        if cxx:
            verdict += f"; C++ runtime symbols: {len(cxx)}"
        out.append(f"| `{name}` | {os.path.getsize(path):,} B | {stripped_size:,} B | "
                   f"{', '.join(libs)} | {verdict} |")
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


def main():
    results_path, build_dir, out_path = sys.argv[1:4]
    context, rows = load_results(results_path)
    repetitions = max((e.get("repetitions", 1) for e in rows.values()), default=1)
    bench_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
    row_notes, prose = read_notes(bench_dir)

    lines = [
        "# Benchmarks and footprint",
        "",
        "Written by `scripts/bench` (do not edit by hand: the reading comes from "
        "`bench/bench_<area>.md`). Every operation runs three ways in one process:",
        "",
        "- **library**: the exported function, called through `libnyrelcrypto.so`;",
        "- **openssl-reuse**: plain OpenSSL 3 doing the same cryptographic work with its "
        "algorithms fetched and its contexts made once and reused (the limit);",
        "- **openssl-percall**: plain OpenSSL 3 making the same per-call fetches and "
        "contexts as the library, without its parsing, copying and allocation (the "
        "ratio against it is the library's own overhead).",
        "",
        f"Times are medians of {repetitions} repetitions (run in random order), wall-clock per "
        "call; ±n% is the coefficient of variation where it is 3% or more. A ratio is "
        "library time over baseline time (1.00× is parity, above is slower). "
        "Allocations per call count the support library's allocator (slab) and "
        "OpenSSL's (`CRYPTO_malloc`/`CRYPTO_realloc`, counted through "
        "`CRYPTO_set_mem_functions`).",
        "",
        "## Machine",
        "",
        *machine(context),
        "",
        "## Results",
        "",
        *results_table(rows, row_notes),
        "## Footprint",
        "",
        "Release build (`RelWithDebInfo`) of this machine; `stripped` is the size "
        "after `strip --strip-all`. The device build differs in architecture, so "
        "read the figures as relative.",
        "",
        *footprint(build_dir),
        "",
        "## Reading",
        "",
        *("\n\n".join(prose).split("\n") if prose else ["(no notes yet)"]),
        "",
    ]
    with open(out_path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
