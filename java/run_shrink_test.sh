#!/usr/bin/env bash
# Usage: run_shrink_test.sh JAVA PROGUARD_JAR SOURCE_ROOT LIBRARY RUNTIME DEMO_WRITER STRIP
# An app minified with the library as an app's build minifies it: the AAR's classes.jar and its
# consumer rules (proguard.txt) with the app's own jar (test/shrink/Main.java, kept by its main
# method alone), shrunk, optimised and obfuscated by ProGuard against the Java 8 platform. The
# shrunk app then updates a database, reads its header and scans the demo packages in a JVM
# against LIBRARY. RUNTIME is a sanitizer runtime the app's JVM is preloaded with, or "-".
set -euo pipefail
java=$1
proguard=$2
root=$3
library=$4
runtime=$5
writer=$6
strip=$7

jdk_bin=$(dirname "$(readlink -f "$java")")
export PATH="$jdk_bin:$PATH"
work=$(mktemp -d "${TMPDIR:-/tmp}/amscanner-shrink-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The AAR as make aar writes it; its libraries are copies of the host one, which is not loaded
# from there.
for abi in arm64-v8a armeabi-v7a x86 x86_64; do
  mkdir -p "$work/libs/$abi/jni"
  "$strip" --strip-debug -o "$work/libs/$abi/jni/libamscanner.so" "$library"
done
"$root/java/make_aar.sh" "$root" "$work/libs" "$work/dist" >/dev/null
mkdir -p "$work/aar"
(cd "$work/aar" && jar xf "$work"/dist/amscanner-*.aar classes.jar proguard.txt)

javac -Xlint:all -Werror --release 8 -cp "$work/aar/classes.jar" -d "$work/app" \
  "$root/java/test/shrink/Main.java"
jar --create --file "$work/app.jar" -C "$work/app" .
java "$root/java/test/shrink/PlatformJar.java" "$(dirname "$jdk_bin")/lib/ct.sym" \
  "$work/platform8.jar"

cat >"$work/app.pro" <<PRO
-injars $work/app.jar
-injars $work/aar/classes.jar
-outjars $work/shrunk.jar
-libraryjars $work/platform8.jar
-include $work/aar/proguard.txt
-keep public class com.example.scanapp.Main { public static void main(java.lang.String[]); }
-printmapping $work/mapping.txt
PRO
"$java" -jar "$proguard" "@$work/app.pro" >"$work/proguard.log" 2>&1 || {
  cat "$work/proguard.log" >&2
  exit 1
}

# The minifier did its work: the API classes are renamed or gone, the classes the library calls
# into keep their names, as do its native methods, the holder's set(Object) and the platform
# crypto's methods (which the device library calls; run against it, the scans below need them).
fail=0
classes=$(unzip -Z1 "$work/shrunk.jar")
for kept in com/kestrel/vaultkit/module/avengine/AmScanner.class \
  com/kestrel/vaultkit/module/avengine/ResultHolder.class \
  com/kestrel/vaultkit/module/avengine/PlatformCrypto.class com/example/scanapp/Main.class; do
  grep -qx "$kept" <<<"$classes" || { echo "FAIL: $kept was not kept" >&2; fail=1; }
done
for renamed in MalwareScanner ScanVerdict MalwareRecord; do
  if grep -q "/$renamed.class" <<<"$classes"; then
    echo "FAIL: $renamed kept its name: ProGuard did not obfuscate" >&2
    fail=1
  fi
done
grep -q "int scanApkBytes(int,byte\[\],java.lang.Object) -> scanApkBytes" "$work/mapping.txt" ||
  { echo "FAIL: scanApkBytes renamed" >&2; fail=1; }
grep -q "void set(java.lang.Object) -> set" "$work/mapping.txt" ||
  { echo "FAIL: ResultHolder.set renamed" >&2; fail=1; }
for method in "boolean verify(java.lang.String,byte\[\],byte\[\],byte\[\],int) -> verify" \
  "byte\[\] digest(java.lang.String,byte\[\]) -> digest"; do
  grep -q "$method" "$work/mapping.txt" || { echo "FAIL: PlatformCrypto: $method" >&2; fail=1; }
done
[ "$fail" -eq 0 ] || exit 1

mkdir -p "$work/demo"
"$root/java/write_demo_world.sh" "$work/demo" "$writer" "$root"
if [ "$runtime" != "-" ]; then
  # The JVM handles SIGSEGV itself (implicit null checks) and keeps memory ASan counts as leaks.
  LD_PRELOAD=$runtime \
  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1 \
    "$java" -Xint -Damscanner.library="$library" -cp "$work/shrunk.jar" com.example.scanapp.Main \
    "$work/demo"
else
  "$java" -Damscanner.library="$library" -cp "$work/shrunk.jar" com.example.scanapp.Main \
    "$work/demo"
fi
