#!/usr/bin/env bash
# Usage: test_aar.sh SOURCE_ROOT LIBRARY STRIP JAVA MAVEN_LIB
# make_aar.sh over device libraries that are all copies of LIBRARY (debug sections dropped with
# STRIP), then check_aar.sh over what it wrote, and the artifact resolved from the repository by
# Maven's own resolver (the jars of MAVEN_LIB, run by JAVA; test/maven/MavenResolve.java), which
# refuses it once its checksums are altered; and make_aar.sh refusing, with the path named, when
# an ABI's library is missing.
set -euo pipefail
root=$1
library=$2
strip=$3
java=$4
maven_lib=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/amscanner-aar-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
for abi in arm64-v8a armeabi-v7a x86 x86_64; do
  mkdir -p "$work/libs/$abi/jni"
  "$strip" --strip-debug -o "$work/libs/$abi/jni/libamscanner.so" "$library"
done

"$root/java/make_aar.sh" "$root" "$work/libs" "$work/dist" >/dev/null
"$root/java/check_aar.sh" "$root" "$work/dist" "$work/libs"

version=$(sed -n 's/.*kAmscanVersion = "\([^"]*\)".*/\1/p' "$root/cli/tool_version.h")
cp -r "$work/dist/maven" "$work/damaged"
for sum in "$work/damaged/com/kestrel/vaultkit/amscanner/$version/amscanner-$version.aar".*; do
  echo 0123456789abcdef >"$sum"
done
"$java" -cp "$maven_lib/*" "$root/java/test/maven/MavenResolve.java" "$work/dist/maven" \
  "$work/local" "$version" "$work/dist/amscanner-$version.aar" "$work/damaged"

rm "$work/libs/x86/jni/libamscanner.so"
if "$root/java/make_aar.sh" "$root" "$work/libs" "$work/refused" 2>"$work/error"; then
  echo "FAIL: make_aar.sh wrote an AAR without the x86 library" >&2
  exit 1
fi
grep -q "$work/libs/x86/jni/libamscanner.so" "$work/error" || {
  echo "FAIL: make_aar.sh did not name the missing library:" >&2
  cat "$work/error" >&2
  exit 1
}
[ ! -e "$work/refused" ] || { echo "FAIL: a refused run left $work/refused" >&2; exit 1; }
