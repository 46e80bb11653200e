#!/bin/sh
# Usage: run_jvm_test.sh FIXTURE_PROGRAM JAVA CLASS_DIR LIBRARY [SANITIZER_RUNTIME]
# Writes the fixtures into a fresh directory, then runs the JVM test against the built library.
# With a sanitizer runtime given, the JVM is started with it preloaded (it must come first).
set -eu
fixtures=$1
java=$2
classes=$3
library=$4
runtime=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/amscan-jvm-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$fixtures" "$work"

if [ -n "$runtime" ]; then
  # The JVM handles SIGSEGV itself (implicit null checks) and keeps memory ASan counts as leaks.
  LD_PRELOAD=$runtime \
  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1 \
    "$java" -Xint -Damscanner.library="$library" -cp "$classes" AmScannerJvmTest "$work"
else
  "$java" -Damscanner.library="$library" -cp "$classes" AmScannerJvmTest "$work"
fi
