#!/bin/sh
# Usage: check_device_library.sh LIBRARY...
# Passes when each device library could ship in an app as it is: it needs no library beyond what
# every Android system has (libc, libm, libdl, libz, liblog: the glibc builds name them libc.so.6,
# libm.so.6, libdl.so.2, libz.so.1, with glibc's dynamic loader, which holds what bionic keeps in
# libc), it exports the six native methods and nothing else, every LOAD segment is aligned for
# 16 KB pages, it carries no symbol table, and it stays within its size budget.
#
# The budget is AMSCAN_DEVICE_MAX_BYTES, by default 1 MiB: the libraries carry no libcrypto (the
# platform's crypto checks the package signers) and measure well under it (jni/README.md has the
# figures); a libcrypto linked in, even configured down, takes them to 2 MB and more.
set -eu
here=$(dirname "$0")
max_size=${AMSCAN_DEVICE_MAX_BYTES:-1048576}
min_align=16384
failed=0

fail() {
  echo "$library: $1" >&2
  this_failed=1
  failed=1
}

allowed_needed() {
  case $1 in
    libc.so | libm.so | libdl.so | libz.so | liblog.so) return 0 ;;
    libc.so.6 | libm.so.6 | libdl.so.2 | libz.so.1) return 0 ;;
    ld-linux-x86-64.so.2 | ld-linux.so.2 | ld-linux-aarch64.so.1 | ld-linux-armhf.so.3) return 0 ;;
  esac
  return 1
}

for library in "$@"; do
  this_failed=0
  if [ ! -f "$library" ]; then
    fail "missing"
    continue
  fi
  needed=$(readelf -dW "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  for lib in $needed; do
    allowed_needed "$lib" || fail "needs $lib, which an Android system does not have"
  done
  # The six native methods, as check_exports.sh counts them. llvm-nm, like readelf, reads the ELF
  # files of every machine, so the host's tools serve all four ABIs.
  nm_tool="nm"
  command -v llvm-nm >/dev/null && nm_tool=llvm-nm
  "$here/check_exports.sh" "$nm_tool" "$library" >/dev/null || fail "exports other symbols than the six native methods"
  aligns=$(readelf -lW "$library" | awk '$1 == "LOAD" {print $NF}')
  [ -n "$aligns" ] || fail "no LOAD segment"
  for align in $aligns; do
    [ $((align)) -ge $min_align ] || fail "a LOAD segment is aligned to $align, below $min_align"
  done
  if readelf -SW "$library" | grep -q ' \.symtab '; then
    fail "not stripped"
  fi
  size=$(wc -c <"$library")
  [ "$size" -le "$max_size" ] || fail "$size bytes, above $max_size"
  [ $this_failed -eq 1 ] ||
    echo "$library: $size bytes; needs $(echo "$needed" | paste -sd, -); six exports; LOAD aligned >= $min_align"
done
exit $failed
