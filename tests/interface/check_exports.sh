#!/bin/sh
# Compares the dynamic symbols that a shared library defines with a list.
# usage: check_exports.sh LIBRARY LIST
set -eu
lib=$1 list=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRWVi]$/ { print $3 }' | sed 's/@.*//' | sort -u)
expected=$(grep -v '^#' "$list" | sed '/^$/d' | sort -u)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols of $lib differ from $list:"
    printf '%s\n' "$expected" > /tmp/ny_expected.$$
    printf '%s\n' "$actual" | diff /tmp/ny_expected.$$ - || true
    rm -f /tmp/ny_expected.$$
    exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported symbols as listed"
