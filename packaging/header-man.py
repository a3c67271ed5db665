#!/usr/bin/env python3
"""Writes the section-3 man pages of libnyrelcrypto from the public header.

One page per exported function, NAME.3.gz, from the comment above its
declaration: the comment's first clause is the page's short description, the
declaration (with the types it names) its synopsis, the whole comment its
description, and the other functions of the header's area and those the
comment names its SEE ALSO. The header's opening comment becomes
libnyrelcrypto.3.gz, the conventions that every page relies on.

The header is the source of each page's description: its comments are plain
C comments with |argument| marks, read here as they stand. The RETURN VALUE
lists the rows of the table of result codes (nyrelcrypto_codes.def, beside
the header) for the function, each with its name, number and meaning; the
short NAME line, the return value of the functions without rows and the
NOTES come from man_sections.py beside this script. EXAMPLES are taken from
the example programs (--examples DIR): a region between the lines
    /* man3: NAME... */   and   /* man3 end */
of an example shows on the page of each function it names; a function with
no region is shown with the whole of a short example (60 lines at most) that
calls it. --support HEADER adds pages for the support library's calls that
a caller needs (man_sections.SUPPORT), from that header's comments.

The run fails, and writes nothing, when an exported function has no comment
of its own (a comment between it and the declaration before), or when a
function of the export list has no declaration in the header.

usage: header-man.py HEADER EXPORT-LIST VERSION OUTPUT-DIR
                     [--support HEADER] [--examples DIR]
"""
import glob
import gzip
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import man_sections  # noqa: E402

BANNER = re.compile(r"^=+$")
# The setter whose comment "As the text setters" points to.
TEXT_SETTER = "ny_mkcert_set_certificatefile"
# Words of the declarations that are not part of the C prototype a caller
# reads: the export marker and attribute macros (all capitals, with or
# without an argument list), wherever they stand.
MARKER = re.compile(r"\b(NY|CSOCK)_[A-Z_]+\b(\s*\([^()]*\))?\s*|__attribute__\s*\(\(.*?\)\)\s*")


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


def read_header(path, marker="NY_EXPORT"):
    """(opening comment lines, [(area, comment lines, declaration)], typedefs)
    with |typedefs| {name: declaration text}; the exports are the
    declarations that carry |marker|."""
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
        if re.search(rf"\b{marker}\b", statement):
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


def read_codes(path):
    """{function: [(code, NAME, meaning)]} from the table of result codes."""
    rows = {}
    if not os.path.exists(path):
        return rows
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    row = re.compile(r'NY_RESULT\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*(\w+)\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)')
    for match in row.finditer(text):
        meaning = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(4)))
        rows.setdefault(match.group(1), []).append((int(match.group(2)), match.group(3), meaning))
    return rows


def read_examples(folder):
    """[(file name, [lines], {function: [snippet lines]})] of the example
    programs in |folder|."""
    examples = []
    for path in sorted(glob.glob(os.path.join(folder, "*.c"))) if folder else []:
        lines = open(path, encoding="utf-8").read().rstrip("\n").split("\n")
        regions, names, body = {}, None, []
        for line in lines:
            begin = re.match(r"\s*/\* man3: ([\w ]+?) \*/$", line)
            if begin:
                names, body = begin.group(1).split(), []
                continue
            if re.match(r"\s*/\* man3 end \*/$", line):
                # The region's common indentation taken off.
                indent = min((len(l) - len(l.lstrip()) for l in body if l.strip()), default=0)
                for name in names or []:
                    regions.setdefault(name, []).append([l[indent:] for l in body])
                names = None
                continue
            if names is not None:
                body.append(line)
        shown = [l for l in lines if not re.match(r"\s*/\* man3( end|: [\w ]+?) \*/$", l)]
        examples.append((os.path.basename(path), shown, regions))
    return examples


def code_roff(line):
    """A line of C as roff in a no-fill block."""
    line = line.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq")
    if line.startswith("."):
        line = "\\&" + line
    return line


def example_section(name, examples):
    """The EXAMPLES lines of |name|'s page, or []."""
    out = []
    for file, lines, regions in examples:
        for region in regions.get(name, []):
            out += [".PP", f"From \\fIexamples/{file}\\fP:", ".PP", ".RS 4", ".nf"]
            out += [code_roff(l) for l in region] + [".fi", ".RE"]
    if out:
        return out
    for file, lines, _ in examples:
        if len(lines) <= 60 and re.search(rf"\b{name}\s*\(", "\n".join(lines)):
            out += [".PP", f"The whole of \\fIexamples/{file}\\fP:", ".PP", ".RS 4", ".nf"]
            out += [code_roff(l) for l in lines] + [".fi", ".RE"]
            return out
    callers = [file for file, lines, _ in examples if re.search(rf"\b{name}\s*\(", "\n".join(lines))]
    if callers:
        out += [".PP", "It is called in " + ", ".join(f"\\fIexamples/{f}\\fP" for f in callers)
                + ", built and run by the project's tests."]
    return out


def return_section(name, rows, callback_rows):
    """The RETURN VALUE lines of |name|'s page, or []."""
    if name in man_sections.RETURNS:
        out = [roff(line, {}) for line in man_sections.RETURNS[name]]
    elif rows:
        out = [roff(line, {}) for line in man_sections.RETURN_LEADS.get(
            name, ["0 on success; otherwise one of:"])]
    else:
        return []
    for code, code_name, meaning in rows:
        retired = " (no longer returned)" if code_name in man_sections.RETIRED else ""
        out += [".TP", f'.BR {code_name} " ({roff(str(code), {})})"', roff(meaning + retired, {})]
    if callback_rows:
        callback, crows = callback_rows
        out += [".PP", f"The \\fIresult\\fP handed to the callback (\\fB{callback}\\fP): 0 "
                "when the key was generated and written; otherwise:"]
        for code, code_name, meaning in crows:
            out += [".TP", f'.BR {code_name} " ({roff(str(code), {})})"', roff(meaning, {})]
    return out


def notes_section(name, names):
    out = []
    for paragraph in man_sections.NOTES.get(name, []):
        out += [".PP", roff(paragraph, names)]
    return out[1:] if out else []


def main():
    args = sys.argv[1:]
    options = {}
    for flag in ("--support", "--examples"):
        if flag in args:
            index = args.index(flag)
            options[flag] = args[index + 1]
            del args[index:index + 2]
    header, export_list, version, output = args[:4]
    opening, exports, typedefs = read_header(header)
    codes = read_codes(os.path.join(os.path.dirname(header), "nyrelcrypto_codes.def"))
    examples = read_examples(options.get("--examples"))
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
    support = {}
    if "--support" in options:
        _, support_exports, support_types = read_header(options["--support"], "CSOCK_EXPORT")
        found = {function_name(d): (a, c, d) for a, c, d in support_exports}
        for name in man_sections.SUPPORT:
            if name not in found:
                errors.append(f"{name} is not declared in {options['--support']}")
            else:
                support[name] = found[name]
        typedefs = {**support_types, **typedefs}
    if errors:
        for error in errors:
            print(f"header-man.py: {error}", file=sys.stderr)
        return 1

    os.makedirs(output, exist_ok=True)
    by_area = {}
    for name, (area, _, _) in names.items():
        by_area.setdefault(area, []).append(name)
    # Which function's page shows a callback type's codes: the one that takes it.
    callbacks = {}
    for callback in codes:
        if callback not in names:
            for name, (_, _, declaration) in names.items():
                if re.search(rf"\b{callback}\b", declaration):
                    callbacks[name] = (callback, codes[callback])
    linked = {**names, **support}

    for name, (area, comments, declaration) in list(names.items()) + list(support.items()):
        is_support = name in support
        text = [line for comment in comments for line in comment + [""]]
        proto = prototype(declaration)
        used_types = [t for t in typedefs if re.search(rf"\b{t}\b", proto)]
        page = page_header(name, version)
        short = man_sections.SHORT.get(name) or summary(comments[-1])
        page += [".SH NAME", f"{name} \\- {roff(short, {})}"]
        include = "nyrelcsock.h" if is_support else "nyrelcrypto.h"
        page += [".SH SYNOPSIS", ".nf", f".B #include <{include}>", ".PP"]
        for t in used_types:
            page.append(roff(typedefs[t][0], {}))
        if used_types:
            page.append(".PP")
        page += [roff(line, {}) for line in synopsis(proto)]
        if is_support:
            page += [".fi", ".PP", "Link with \\fI\\-lnyrelcsock\\fP (the device's support "
                     "library; \\fBpkg\\-config \\-\\-libs nyrelcrypto\\fP names it)."]
        else:
            page += [".fi", ".PP", "Link with \\fI\\-lnyrelcrypto \\-lnyrelcsock \\-lcrypto\\fP"
                     " (\\fBpkg\\-config \\-\\-libs nyrelcrypto\\fP)."]
        page += [".SH DESCRIPTION"] + paragraphs(text, linked)
        # "As the text setters" refers to the comment of the first of them,
        # which is then shown here too.
        if re.search(r"\bAs the (certificate maker's )?text setters", " ".join(text)) and \
                TEXT_SETTER in names and name != TEXT_SETTER:
            page += [".PP", f"From \\fB{TEXT_SETTER}\\fP():"]
            page += paragraphs([line for c in names[TEXT_SETTER][1] for line in c], linked)
            text.append(f"{TEXT_SETTER}()")
        for t in used_types:
            if typedefs[t][1]:
                page += [".PP", f"\\fB{t}\\fP:"]
                page += paragraphs([line for c in typedefs[t][1] for line in c], linked)
        returns = return_section(name, sorted(codes.get(name, []), key=lambda r: -r[0]),
                                 callbacks.get(name))
        if returns:
            page += [".SH RETURN VALUE"] + returns
        notes = notes_section(name, linked)
        if notes:
            page += [".SH NOTES"] + notes
        shown = example_section(name, examples)
        if shown:
            page += [".SH EXAMPLES"] + shown
        if area and not is_support:
            page += [".SH AREA", roff(area, {})]
        noted = " ".join(man_sections.NOTES.get(name, []))
        mentioned = [n for n in re.findall(r"\b(\w+)\(\)", " ".join(text) + " " + noted)
                     if n in linked and n != name]
        same_area = [] if is_support else by_area[area]
        related = sorted(set(same_area) - {name}) + [n for n in mentioned if n not in same_area]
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
            page += paragraphs(section, linked)
            page += [".SS", roff(line.strip(), {})]
            section = []
        else:
            section.append(line)
    page += paragraphs(section, linked)
    page += [".SH FUNCTIONS"]
    for area, members in by_area.items():
        page += [".SS", roff(area, {})] if area else [".PP"]
        page.append(",\n".join(f"\\fB{n}\\fP(3)" for n in members))
    if support:
        page += [".SS", "The support library's calls that a caller needs"]
        page.append(",\n".join(f"\\fB{n}\\fP(3)" for n in support))
    if examples:
        page += [".SH EXAMPLES", "Each service has a guide in \\fIdocs/guides/\\fP of the source "
                 "and a complete program in \\fIexamples/\\fP, built and run by its tests: "
                 + ", ".join(f"\\fI{file}\\fP" for file, _, _ in examples) + "."]
    write_page(os.path.join(output, "libnyrelcrypto.3"), page)
    print(f"header-man.py: {len(names) + len(support) + 1} pages in {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
