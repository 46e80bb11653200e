#!/bin/sh
# Usage: check_exports.sh NM LIBRARY
# Passes when every dynamic symbol the library defines belongs to namespace amscan, and the
# library does define some (Scanner::open among them).
set -eu
nm_tool=$1
library=$2
symbols=$("$nm_tool" -D --defined-only -C "$library" | cut -d' ' -f3-)
others=$(printf '%s\n' "$symbols" | grep -v '^amscan::' || true)
if [ -n "$others" ]; then
  echo "exported symbols outside namespace amscan:" >&2
  printf '%s\n' "$others" >&2
  exit 1
fi
if ! printf '%s\n' "$symbols" | grep -q '^amscan::Scanner::open('; then
  echo "amscan::Scanner::open is not exported" >&2
  exit 1
fi
echo "exports: namespace amscan only ($(printf '%s\n' "$symbols" | wc -l) symbols)"
