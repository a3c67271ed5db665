#!/usr/bin/env python3
"""Writes the section-3 man pages of libnyrelcrypto from the public header.

One page per exported function, NAME.3.gz, from the comment above its
declaration: the comment's first clause is the page's short description, the
declaration (with the types it names) its synopsis, the whole comment its
description, and the other functions of the header's area and those the
comment names its SEE ALSO. The header's opening comment becomes
libnyrelcrypto.3.gz, the conventions that every page relies on.

The header is the only source of the text: its comments are plain C comments
with |argument| marks, read here as they stand. The run fails, and writes
nothing, when an exported function has no comment of its own (a comment
between it and the declaration before), or when a function of the export
list has no declaration in the header.

usage: header-man.py HEADER EXPORT-LIST VERSION OUTPUT-DIR
"""
import gzip
import os
import re
import sys

BANNER = re.compile(r"^=+$")
# The setter whose comment "As the text setters" points to.
TEXT_SETTER = "ny_mkcert_set_certificatefile"
# Words of the declarations that are not part of the C prototype a caller
# reads: the export marker and attribute macros (all capitals, with or
# without an argument list), wherever they stand.
MARKER = re.compile(r"\bNY_[A-Z_]+\b(\s*\([^()]*\))?\s*|__attribute__\s*\(\(.*?\)\)\s*")


def comment_lines(block):
    """The text lines of a /* ... */ block, with the leading " * " taken off
    and the indentation after it kept."""
    body = block[2:-2]
    lines = []
    for line in body.split("\n"):
        line = re.sub(r"^\s*\*( |$)", "", line.rstrip())
        lines.append(line.rstrip())
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def read_header(path):
    """(opening comment lines, [(area, comment lines, declaration)], typedefs)
    with |typedefs| {name: declaration text}."""
    text = open(path, encoding="utf-8").read()
    tokens = re.finditer(r"/\*.*?\*/|^\s*#[^\n]*(?:\\\n[^\n]*)*|[^;/#]*?;|.", text, re.S | re.M)
    opening = None
    area = ""
    pending = []  # comments since the last declaration
    exports = []
    typedefs = {}
    for token in tokens:
        piece = token.group(0)
        if piece.startswith("/*"):
            lines = comment_lines(piece)
            if opening is None:
                opening = lines
                continue
            if lines and BANNER.match(lines[0].strip()):
                titles = [line.strip() for line in lines if line.strip() and not BANNER.match(line.strip())]
                area = " ".join(titles)
                pending = []
            else:
                pending.append(lines)
            continue
        statement = piece.strip()
        if not statement or statement.startswith("#") or not statement.endswith(";"):
            continue
        statement = " ".join(statement.split())
        if statement.startswith("typedef"):
            name = re.search(r"\(\s*\*\s*(\w+)\s*\)|(\w+)\s*;$", statement)
            typedefs[name.group(1) or name.group(2)] = (statement, pending)
            pending = []
            continue
        if re.search(r"\bNY_EXPORT\b", statement):
            exports.append((area, pending, statement))
            pending = []
        elif statement not in ('extern "C" {', "}"):
            pending = []
    return opening or [], exports, typedefs


def function_name(declaration):
    # The first identifier before "(" that is not a macro (all capitals).
    for match in re.finditer(r"(\w+)\s*\(", declaration):
        if not re.fullmatch(r"[A-Z0-9_]+|__attribute__", match.group(1)):
            return match.group(1)
    return None


def prototype(declaration):
    return re.sub(r"\s+([;,)])", r"\1", " ".join(MARKER.sub("", declaration).split()))


def roff(text, names):
    """A line of comment text as roff: |arg| in italics, the library's
    functions in bold, hyphens as minus signs, backslashes escaped."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"\|([^|\s][^|]*?)\|", r"\\fI\1\\fP", text)

    def bold(match):
        return f"\\fB{match.group(1)}\\fP()" if match.group(1) in names else match.group(0)

    text = re.sub(r"\b(\w+)\(\)", bold, text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def paragraphs(lines, names):
    """Comment lines as roff: blank lines part paragraphs, "- " starts a
    list item, and lines indented deeper than the text around are shown as
    they stand."""
    out = []
    item_indent = None
    literal = False
    for line in lines:
        if not line.strip():
            if literal:
                out.append(".fi")
                out.append(".RE")
                literal = False
            out.append(".PP")
            item_indent = None
            continue
        indent = len(line) - len(line.lstrip())
        stripped = line.strip()
        base = 0 if item_indent is None else item_indent + 2
        if stripped.startswith("- ") and (item_indent is None or indent <= item_indent):
            if literal:
                out += [".fi", ".RE"]
                literal = False
            item_indent = indent
            out.append(".IP \\(bu 2")
            out.append(roff(stripped[2:], names))
            continue
        if indent >= base + 4:
            if not literal:
                out += [".RS 4", ".nf"]
                literal = True
            out.append(roff(stripped, names))
            continue
        if literal:
            out += [".fi", ".RE"]
            if item_indent is not None:
                out.append('.IP "" 2')  # the item goes on
            literal = False
        out.append(roff(stripped, names))
    if literal:
        out += [".fi", ".RE"]
    while out and out[-1] == ".PP":
        out.pop()
    return out


def clauses(text):
    """|text| cut after each ".", ":" or ";" that ends a clause outside
    parentheses and quotes."""
    parts, depth, start, quoted = [], 0, 0, False
    for index, char in enumerate(text):
        if char == '"':
            quoted = not quoted
        elif char in "([" and not quoted:
            depth += 1
        elif char in ")]" and not quoted:
            depth = max(0, depth - 1)
        elif char in ".:;" and depth == 0 and not quoted and \
                (index + 1 == len(text) or text[index + 1] == " "):
            parts.append((text[start:index].strip(), char))
            start = index + 1
    if text[start:].strip():
        parts.append((text[start:].strip(), ""))
    return parts


def summary(lines):
    """The first clause of a comment, without its marks: the NAME line. A
    heading such as "Client side:" or "As the text setters:" takes the clause
    after it along, unless that is a result code."""
    text = " ".join(line.strip() for line in lines if line.strip())
    text = re.sub(r"\|([^|]*)\|", r"\1", text)
    parts = clauses(text) or [("", "")]
    first, mark = parts[0]
    if mark == ":" and len(parts) > 1 and (len(first.split()) <= 2 or first.startswith("As ")) \
            and not re.match(r"-?\d", parts[1][0]):
        first = f"{first}: {parts[1][0]}"
    return first


def synopsis(proto, width=72):
    """The prototype, one parameter a line when it is wider than |width|."""
    if len(proto) <= width or "(" not in proto:
        return [proto]
    head, rest = proto.split("(", 1)
    params = [p.strip() for p in rest.rsplit(")", 1)[0].split(",")]
    tail = rest.rsplit(")", 1)[1]
    pad = " " * (len(head) + 1)
    lines = [f"{head}({params[0]},"]
    lines += [f"{pad}{p}," for p in params[1:-1]]
    lines.append(f"{pad}{params[-1]}){tail}" if len(params) > 1 else lines.pop()[:-1] + f"){tail}")
    return lines


def page_header(name, version):
    return [
        f'.TH {name.upper()} 3 "" "libnyrelcrypto {version}" "libnyrelcrypto"',
        ".\\\" Made from include/nyrelcrypto.h by packaging/header-man.py; edit the header.",
        ".ad l",  # long function names: ragged right, no hyphens
        ".nh",
    ]


def write_page(path, lines):
    """|path|.gz, compressed as Debian's man pages are (gzip -9n)."""
    data = ("\n".join(lines) + "\n").encode("utf-8")
    with open(path + ".gz", "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as out:
        out.write(data)


def main():
    header, export_list, version, output = sys.argv[1:5]
    opening, exports, typedefs = read_header(header)
    listed = [line.strip() for line in open(export_list, encoding="utf-8")
              if line.strip() and not line.startswith("#")]
    names = {}
    errors = []
    for area, comments, declaration in exports:
        name = function_name(declaration)
        if name is None:
            errors.append(f"no function name in: {declaration}")
            continue
        if not any(any(line.strip() for line in comment) for comment in comments):
            errors.append(f"{name}() has no comment of its own in {header}")
        names[name] = (area, comments, declaration)
    for name in listed:
        if name not in names:
            errors.append(f"{name} is exported ({export_list}) but not declared in {header}")
    if errors:
        for error in errors:
            print(f"header-man.py: {error}", file=sys.stderr)
        return 1

    os.makedirs(output, exist_ok=True)
    by_area = {}
    for name, (area, _, _) in names.items():
        by_area.setdefault(area, []).append(name)

    for name, (area, comments, declaration) in names.items():
        text = [line for comment in comments for line in comment + [""]]
        proto = prototype(declaration)
        used_types = [t for t in typedefs if re.search(rf"\b{t}\b", proto)]
        page = page_header(name, version)
        page += [".SH NAME", f"{name} \\- {roff(summary(comments[-1]), {})}"]
        page += [".SH SYNOPSIS", ".nf", ".B #include <nyrelcrypto.h>", ".PP"]
        for t in used_types:
            page.append(roff(typedefs[t][0], {}))
        if used_types:
            page.append(".PP")
        page += [roff(line, {}) for line in synopsis(proto)]
        page += [".fi", ".PP", "Link with \\fI\\-lnyrelcrypto \\-lnyrelcsock \\-lcrypto\\fP"
                 " (\\fBpkg\\-config \\-\\-libs nyrelcrypto\\fP)."]
        page += [".SH DESCRIPTION"] + paragraphs(text, names)
        # "As the text setters" refers to the comment of the first of them,
        # which is then shown here too.
        if re.search(r"\bAs the (certificate maker's )?text setters", " ".join(text)) and \
                TEXT_SETTER in names and name != TEXT_SETTER:
            page += [".PP", f"From \\fB{TEXT_SETTER}\\fP():"]
            page += paragraphs([line for c in names[TEXT_SETTER][1] for line in c], names)
            text.append(f"{TEXT_SETTER}()")
        for t in used_types:
            if typedefs[t][1]:
                page += [".PP", f"\\fB{t}\\fP:"]
                page += paragraphs([line for c in typedefs[t][1] for line in c], names)
        if area:
            page += [".SH AREA", roff(area, {})]
        mentioned = [n for n in re.findall(r"\b(\w+)\(\)", " ".join(text)) if n in names and n != name]
        related = sorted(set(by_area[area]) - {name}) + [n for n in mentioned if n not in by_area[area]]
        see = [f"\\fB{n}\\fP(3)" for n in dict.fromkeys(related)] + ["\\fBlibnyrelcrypto\\fP(3)"]
        page += [".SH SEE ALSO", ",\n".join(see)]
        write_page(os.path.join(output, f"{name}.3"), page)

    # The overview: the opening comment, its title line as the NAME.
    title, *body = opening
    short = title.split(" - ", 1)[-1].strip().rstrip(".")
    page = page_header("libnyrelcrypto", version)
    page += [".SH NAME", f"libnyrelcrypto \\- {roff(short, {})}", ".SH SYNOPSIS", ".nf",
             ".B #include <nyrelcrypto.h>", ".fi", ".SH DESCRIPTION"]
    # Lines alone at the left margin before a list are its heading.
    section = []
    for index, line in enumerate(body):
        following = body[index + 1] if index + 1 < len(body) else ""
        if line and not line.startswith(" ") and following.lstrip().startswith("- ") and \
                len(line.split()) <= 3:
            page += paragraphs(section, names)
            page += [".SS", roff(line.strip(), {})]
            section = []
        else:
            section.append(line)
    page += paragraphs(section, names)
    page += [".SH FUNCTIONS"]
    for area, members in by_area.items():
        page += [".SS", roff(area, {})] if area else [".PP"]
        page.append(",\n".join(f"\\fB{n}\\fP(3)" for n in members))
    write_page(os.path.join(output, "libnyrelcrypto.3"), page)
    print(f"header-man.py: {len(names) + 1} pages in {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
