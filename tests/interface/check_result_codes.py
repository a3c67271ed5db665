#!/usr/bin/env python3
"""Checks the public header's documentation of result codes against the
table of result codes, both ways: every code the header documents is a row,
and every row is documented.

A code is documented in the comment above an exported function (or above
the callback type that receives it): every negative number there ("-3",
"-4 to -8") belongs to each function declared under that comment, and
"codes as f()" or "as the text setters" adds the codes of f() or of the
first text setter. A code's name follows its number in parentheses,
"-3 (NY_..._KEY)", or several names for a range, "-4 to -5 (NY_A, NY_B)".

Both ways means:
  - every number a comment documents is a row of the function;
  - every name a comment gives is a row of a function under that comment,
    with the number it is written beside;
  - every row's number is documented for its function, and its name is
    given in the comment above the function.

usage: check_result_codes.py HEADER TABLE
"""
import re
import sys

NAME = r"NY_[A-Z0-9_]+"


def documented(header):
    """[(comment, [functions])] and {function: alias} from |header|."""
    groups, aliases = [], {}
    text = open(header, encoding="utf-8").read()
    macros = set(re.findall(r"^#\s*define\s+(" + NAME + ")", text, re.M))
    comment, functions = "", None
    in_comment = False
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("/*") or in_comment:
            if not in_comment:
                comment, functions = "", None
            in_comment = not stripped.endswith("*/")
            comment += " " + re.sub(r"^/?\*+ ?|\*/$", "", stripped)
            continue
        if stripped.startswith("#"):
            continue
        match = re.search(r"\bNY_EXPORT\b.*?\b(\w+)\s*\(", line) or re.search(
            r"^typedef\s+\w+\s*\(\s*\*\s*(\w+)\s*\)", stripped)
        if not match:
            continue
        if functions is None:
            functions = []
            groups.append((comment, functions))
        function = match.group(1)
        functions.append(function)
        for other in re.findall(r"codes as (\w+)\(\)", comment):
            aliases[function] = other
        # "As the (certificate maker's) text setters": the codes of the first.
        if re.search(r"\bAs the (certificate maker's )?text setters", comment):
            aliases[function] = "ny_mkcert_set_certificatefile"
    return groups, aliases, macros


def numbers(comment):
    found = set()
    for first, last in re.findall(r"(?<![\w-])-(\d+) to -(\d+)", comment):
        found.update(-n for n in range(int(first), int(last) + 1))
    found.update(-int(n) for n in re.findall(r"(?<![\w-])-(\d+)(?![\d])", comment))
    return found


def named(comment):
    """[(name, number or None)]: the names in |comment|, with the number
    they are written beside ("-n (A, B)" or "-n to -m (A, B, ...)")."""
    pairs = []
    for first, last, names in re.findall(
            r"(?<![\w-])-(\d+)(?: to -(\d+))? \((" + NAME + r"(?:,\s*" + NAME + r")*)[:)]",
            comment):
        names = re.findall(NAME, names)
        codes = [-int(first)] if not last else [-n for n in range(int(first), int(last) + 1)]
        if len(codes) != len(names):
            codes = [None] * len(names)
        pairs.extend(zip(names, codes))
    return pairs


def table_rows(table):
    text = open(table, encoding="utf-8").read()
    return [(f, int(c), n) for f, c, n in
            re.findall(r"^NY_RESULT\((\w+),\s*(-\d+),\s*(\w+),", text, re.M)]


def main():
    header, table = sys.argv[1:3]
    groups, aliases, macros = documented(header)
    rows = table_rows(table)
    by_name = {n: (f, c) for f, c, n in rows}
    codes, names_of = {}, {}
    problems = []
    for comment, functions in groups:
        for function in functions:
            codes.setdefault(function, set()).update(numbers(comment))
            names_of.setdefault(function, set()).update(re.findall(NAME, comment))
        for name, code in named(comment):
            row = by_name.get(name)
            if row is None:
                continue  # reported below
            if row[0] not in functions:
                problems.append(f"the comment of {functions[0]}() names {name}, a code of {row[0]}()")
            elif code is not None and code != row[1]:
                problems.append(f"{name} is written beside {code}, but its row gives {row[1]}")
        for name in set(re.findall(NAME, comment)) - macros - set(by_name):
            problems.append(f"the comment of {functions[0]}() names {name}, which is no row")
    for function, other in aliases.items():
        codes[function] |= codes.get(other, set())
    known = set((f, c) for f, c, _ in rows)
    for function, found in sorted(codes.items()):
        for code in sorted(found, reverse=True):
            if (function, code) not in known:
                problems.append(f"{function}() documents {code}, which has no row in {table}")
    for function, code, name in rows:
        if code not in codes.get(function, set()):
            problems.append(f"{name} ({function}(), {code}) is not documented in {header}")
        elif name not in names_of.get(function, set()):
            problems.append(f"{name} ({function}(), {code}) is not named in {header}")
    for problem in problems:
        print(problem)
    if problems or not rows:
        return 1
    print(f"{len(rows)} result codes of {len(set(f for f, _, _ in rows))} functions, "
          "each a documented row and named in the header")
    return 0


if __name__ == "__main__":
    sys.exit(main())
