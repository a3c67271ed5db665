#!/bin/sh
# Writes help2man's include file for the man page of nyrelcrypto: the fixed
# sections of nyrelcrypto.h2m, then a section COMMANDS holding the --help of
# every command that the tool's own --help lists, so that the page follows
# the tool.
# usage: man-commands.sh TOOL FIXED.h2m > include.h2m
set -eu
tool=$1
cat "$2"
printf '\n[COMMANDS]\n'
"$tool" --help | sed -n '/^commands:/,/^$/p' | sed '1d;/^$/d' |
    sed 's/^  //; s/  .*//; s/ \[[^]]*\]//g' | grep -vx help |
    while read -r command; do
        printf '.SS "%s"\n.nf\n' "$command"
        # shellcheck disable=SC2086  # "jwe encrypt" is two words
        "$tool" $command --help 2>&1 | sed 's/\\/\\e/g; s/^\([.'"'"']\)/\\\&\1/'
        printf '.fi\n'
    done
