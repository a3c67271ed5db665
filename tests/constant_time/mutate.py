#!/usr/bin/env python3
"""Writes a copy of one library source with a known leak put in, for the
must-fail self-tests of the constant-time check: each mutant replaces a
compare or a select on secrets by one that branches on them, and the check
must report it.

usage: mutate.py NAME SOURCE_DIR OUTPUT_DIR
  Writes OUTPUT_DIR/src/FILE, FILE being the source that mutant NAME
  changes; prints FILE. Fails unless the text to replace is found exactly
  once, so that a mutant never quietly stays the original.
usage: mutate.py --list
  Prints the mutants' names, one a line (tests/CMakeLists.txt builds each
  as constant_time_check_NAME).
"""
import os
import sys

# name: (file, text to replace, replacement, line to put first)
MUTANTS = {
    # The tag compare of A128CBC-HS256 with memcmp, which stops at the
    # first difference.
    "memcmp": ("crypt_jwe.cpp",
               "CRYPTO_memcmp(mac.data(), jwe->tag, kJweTagLen)",
               "std::memcmp(mac.data(), jwe->tag, kJweTagLen)", None),
    # The response compare with the C library's strncasecmp.
    "strncasecmp": ("pbkdf2_challenge.cpp",
                    "bool equal_ignoring_case(const char *a, const char *b, size_t len) {\n",
                    "bool equal_ignoring_case(const char *a, const char *b, size_t len) {\n"
                    "    return strncasecmp(a, b, len) == 0;\n",
                    "#include <strings.h>"),
    # The response compare with the support library's strcasecmp_safe.
    "strcasecmp_safe": ("pbkdf2_challenge.cpp",
                        "bool equal_ignoring_case(const char *a, const char *b, size_t len) {\n",
                        "bool equal_ignoring_case(const char *a, const char *b, size_t len) {\n"
                        "    (void)len;\n"
                        "    return strcasecmp_safe(a, b) == 0;\n",
                        None),
    # The search for the separator of a PKCS#1 v1.5 block stopping at the
    # first zero byte.
    "pkcs1_break": ("pkcs1_rejection.cpp",
                    "        found_zero |= is_zero;\n",
                    "        found_zero |= is_zero;\n"
                    "        if (em[i] == 0) break;\n", None),
}


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(MUTANTS))
        return
    name, source_dir, output_dir = sys.argv[1:4]
    file, old, new, first = MUTANTS[name]
    with open(os.path.join(source_dir, "src", file)) as f:
        text = f.read()
    if text.count(old) != 1:
        sys.exit("mutate.py: %s: the text to replace is in src/%s %d times, not once"
                 % (name, file, text.count(old)))
    text = text.replace(old, new)
    if first:
        text = first + "\n" + text
    os.makedirs(os.path.join(output_dir, "src"), exist_ok=True)
    out = os.path.join(output_dir, "src", file)
    with open(out + ".new", "w") as f:
        f.write(text)
    os.replace(out + ".new", out)
    print(file)


if __name__ == "__main__":
    main()
