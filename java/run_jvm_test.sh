#!/usr/bin/env bash
# Usage: run_jvm_test.sh JAVA CLASS_DIR LIBRARY RUNTIME MAIN_CLASS FIXTURE_PROGRAM [FIXTURE_ARG...]
#          [-- TEST_ARG...]
# Writes the fixtures into a fresh directory (FIXTURE_PROGRAM DIR FIXTURE_ARG...), then runs the
# JVM test MAIN_CLASS DIR TEST_ARG... against the library. RUNTIME is a sanitizer runtime the JVM
# is started with preloaded (it must come first), or "-" for none. AMSCAN_JVM_PRELOAD, when set,
# is preloaded too (after the runtime): the test library that cuts packages short while read.
set -eu
java=$1
classes=$2
library=$3
runtime=$4
main=$5
fixtures=$6
shift 6

work=$(mktemp -d "${TMPDIR:-/tmp}/amscan-jvm-XXXXXX")
trap 'rm -rf "$work"' EXIT

fixture_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  fixture_args+=("$1")
  shift
done
if [ $# -gt 0 ]; then shift; fi
"$fixtures" "$work" "${fixture_args[@]}"

preload=${AMSCAN_JVM_PRELOAD:-}
if [ "$runtime" != "-" ]; then
  # The JVM handles SIGSEGV itself (implicit null checks) and keeps memory ASan counts as leaks.
  LD_PRELOAD=$runtime${preload:+:$preload} \
  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1 \
    "$java" -Xint -Damscanner.library="$library" -cp "$classes" "$main" "$work" "$@"
else
  LD_PRELOAD=$preload "$java" -Damscanner.library="$library" -cp "$classes" "$main" "$work" "$@"
fi
