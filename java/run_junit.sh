#!/bin/sh
# Usage: run_junit.sh FIXTURE_PROGRAM JAVA JUNIT_CONSOLE CLASS_PATH LIBRARY PEER RUNTIME
# Writes the fixtures into a fresh directory, then runs every JUnit test of the class path in one
# JVM against the built library, with packet_peer as the C++ codec. RUNTIME is a sanitizer runtime
# the JVM is started with preloaded (it must come first), or "-" for none.
set -eu
fixtures=$1
java=$2
console=$3
classes=$4
library=$5
peer=$6
runtime=$7

work=$(mktemp -d "${TMPDIR:-/tmp}/amscan-junit-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$fixtures" "$work"

set -- -Damscanner.library="$library" -Damscanner.peer="$peer" -Damscanner.fixtures="$work" \
  -Djava.io.tmpdir="$work" -jar "$console" --class-path "$classes" \
  --select-package com.kestrel.vaultkit.module.avengine --disable-banner --details=summary \
  --fail-if-no-tests
if [ "$runtime" != "-" ]; then
  # The JVM handles SIGSEGV itself (implicit null checks) and keeps memory ASan counts as leaks.
  LD_PRELOAD=$runtime \
  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1 \
    "$java" -Xint "$@"
else
  "$java" "$@"
fi
