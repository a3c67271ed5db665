#!/usr/bin/env python3
"""Checks that every result code the public header documents has its row in
the table of result codes, which the library and the tool read.

A code is documented in the comment above an exported function: every
negative number there ("-3", "-4 to -8") belongs to each function declared
under that comment, and "codes as f()" or "as the text setters" adds the
codes of f() or of the first text setter. The check runs one way: a row
that no comment names is allowed.

usage: check_result_codes.py HEADER TABLE
"""
import re
import sys


def documented_codes(header):
    """{function: set of codes} from the comments of |header|."""
    codes, aliases = {}, {}
    comment = ""
    lines = open(header, encoding="utf-8").read().split("\n")
    in_comment = False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("/*"):
            if not in_comment:
                comment = ""
            in_comment = not stripped.endswith("*/")
            comment += " " + stripped
            continue
        if in_comment:
            comment += " " + stripped
            in_comment = not stripped.endswith("*/")
            continue
        match = re.search(r"\bNY_EXPORT\b.*?\b(\w+)\s*\(", line)
        if not match or stripped.startswith("#"):
            continue
        function = match.group(1)
        found = set()
        for first, last in re.findall(r"(?<![\w-])-(\d+) to -(\d+)", comment):
            found.update(-n for n in range(int(first), int(last) + 1))
        found.update(-int(n) for n in re.findall(r"(?<![\w-])-(\d+)(?![\d])", comment))
        codes[function] = found
        for other in re.findall(r"codes as (\w+)\(\)", comment):
            aliases[function] = other
        # "As the (certificate maker's) text setters": the codes of the first.
        if re.search(r"\bAs the (certificate maker's )?text setters", comment):
            aliases[function] = "ny_mkcert_set_certificatefile"
    for function, other in aliases.items():
        codes[function] |= codes.get(other, set())
    return codes


def table_rows(table):
    text = open(table, encoding="utf-8").read()
    return set((f, int(c)) for f, c in re.findall(r"^NY_RESULT\((\w+),\s*(-\d+),", text, re.M))


def main():
    header, table = sys.argv[1:3]
    codes = documented_codes(header)
    rows = table_rows(table)
    missing = sorted((f, c) for f, found in codes.items() for c in found if (f, c) not in rows)
    for function, code in missing:
        print(f"{function}() documents {code}, which has no row in {table}")
    count = sum(len(found) for found in codes.values())
    if missing or count == 0:
        return 1
    print(f"{count} documented codes of {len(codes)} functions, each with its row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
