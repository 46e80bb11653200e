#!/usr/bin/env bash
# Usage: check_aar.sh SOURCE_ROOT OUT_DIR DEVICE_LIBS
# Checks what make_aar.sh wrote into OUT_DIR against the sources and the device libraries it was
# given: the AAR's entries, the Java 8 class files of classes.jar, the consumer rules, the
# manifest, each ABI's library, and the Maven repository (coordinates, checksums, metadata) as a
# Gradle or Maven client reads it. Prints every failure, exits 1 when there is one.
set -euo pipefail
root=$1
out=$2
libs=$3

# Well-formed XML, read by Python's parser (xmllint is not on every machine).
well_formed() {
  /usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t; t.parse(sys.argv[1])' "$1"
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n 's/.*kAmscanVersion = "\([^"]*\)".*/\1/p' "$root/cli/tool_version.h")
aar="$out/amscanner-$version.aar"
[ -f "$aar" ] || { echo "FAIL: no $aar" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/amscanner-aar-check-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Exactly these files, nothing else.
want="AndroidManifest.xml
R.txt
classes.jar
jni/arm64-v8a/libamscanner.so
jni/armeabi-v7a/libamscanner.so
jni/x86/libamscanner.so
jni/x86_64/libamscanner.so
proguard.txt"
got=$(unzip -Z1 "$aar" | grep -v '/$' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "the AAR holds"$'\n'"$got"$'\n'"instead of"$'\n'"$want"

unzip -q "$aar" -d "$work/aar"
for abi in arm64-v8a armeabi-v7a x86 x86_64; do
  cmp -s "$work/aar/jni/$abi/libamscanner.so" "$libs/$abi/jni/libamscanner.so" ||
    fail "jni/$abi/libamscanner.so is not $libs/$abi/jni/libamscanner.so"
done
cmp -s "$work/aar/proguard.txt" "$root/java/consumer-rules.pro" ||
  fail "proguard.txt is not java/consumer-rules.pro"
[ ! -s "$work/aar/R.txt" ] || fail "R.txt is not empty"
grep -q 'package="com.kestrel.vaultkit.amscanner"' "$work/aar/AndroidManifest.xml" ||
  fail "the manifest names no package"
grep -q 'android:minSdkVersion="24"' "$work/aar/AndroidManifest.xml" ||
  fail "the manifest gives no minSdkVersion"
well_formed "$work/aar/AndroidManifest.xml" || fail "the manifest is no well-formed XML"

# classes.jar: a class for every source of the library, each of class-file version 52 (Java 8).
unzip -q "$work/aar/classes.jar" -d "$work/classes"
while IFS= read -r source; do
  class="$work/classes/${source#"$root/java/"}"
  [ -f "${class%.java}.class" ] || fail "classes.jar has no class of ${source#"$root/"}"
done < <(find "$root/java/com" -name '*.java')
while IFS= read -r class; do
  major=$(od -An -j6 -N2 -tu1 "$class" | awk '{print $1 * 256 + $2}')
  [ "$major" = 52 ] || fail "${class#"$work/classes/"} has class-file version $major, not 52"
done < <(find "$work/classes" -name '*.class')

# The repository: the AAR and the POM under the coordinates, the POM naming them, and every
# checksum file holding the digest of its file.
dir="$out/maven/com/kestrel/vaultkit/amscanner/$version"
cmp -s "$dir/amscanner-$version.aar" "$aar" || fail "the repository's AAR is not $aar"
pom="$dir/amscanner-$version.pom"
well_formed "$pom" || fail "the POM is no well-formed XML"
for field in "groupId>com.kestrel.vaultkit<" "artifactId>amscanner<" "version>$version<" \
  "packaging>aar<"; do
  grep -q "<$field" "$pom" || fail "the POM lacks <$field"
done
metadata="$out/maven/com/kestrel/vaultkit/amscanner/maven-metadata.xml"
well_formed "$metadata" || fail "maven-metadata.xml is no well-formed XML"
grep -q "<version>$version</version>" "$metadata" || fail "maven-metadata.xml lacks $version"
for file in "$dir/amscanner-$version.aar" "$pom" "$metadata"; do
  for sum in md5 sha1 sha256; do
    [ "$("${sum}sum" "$file" | cut -d' ' -f1)" = "$(cat "$file.$sum" 2>/dev/null)" ] ||
      fail "${file#"$out/"}.$sum does not hold the file's digest"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the AAR and its Maven repository hold what an app needs"
