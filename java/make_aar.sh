#!/usr/bin/env bash
# Usage: make_aar.sh SOURCE_ROOT DEVICE_LIBS OUT_DIR
# Writes the Android library OUT_DIR/amscanner-<version>.aar and a Maven repository of it,
# OUT_DIR/maven/com/kestrel/vaultkit/amscanner/<version>/, from the Java API under
# SOURCE_ROOT/java/com and the device libraries DEVICE_LIBS/<abi>/jni/libamscanner.so of the four
# Android ABIs. The version is the tool's (cli/tool_version.h). Needs javac and jar of JDK 17 or
# later (jar --date); the class files are Java 8 bytecode, as Android's tooling reads it.
#
# The AAR holds classes.jar, jni/<abi>/libamscanner.so, proguard.txt (java/consumer-rules.pro,
# which the app's minifier applies), AndroidManifest.xml and an empty R.txt (no resources).
# SOURCE_DATE_EPOCH, when set, dates the archive entries and the repository metadata.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: make_aar.sh SOURCE_ROOT DEVICE_LIBS OUT_DIR" >&2
  exit 2
fi
root=$1
libs=$2
out=$3

readonly group=com.kestrel.vaultkit
readonly artifact=amscanner
readonly manifest_package=com.kestrel.vaultkit.amscanner
# The device libraries use 64-bit file offsets on the 32-bit ABIs, which bionic has in full from
# API level 24 (jni/README.md).
readonly min_sdk=24
readonly abis=(arm64-v8a armeabi-v7a x86 x86_64)

version=$(sed -n 's/.*kAmscanVersion = "\([^"]*\)".*/\1/p' "$root/cli/tool_version.h")
if [ -z "$version" ]; then
  echo "make_aar.sh: no version in $root/cli/tool_version.h" >&2
  exit 1
fi

missing=()
for abi in "${abis[@]}"; do
  [ -f "$libs/$abi/jni/libamscanner.so" ] || missing+=("$libs/$abi/jni/libamscanner.so")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "make_aar.sh: missing device libraries (make device-libs builds them):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

stamp=${SOURCE_DATE_EPOCH:-$(date +%s)}
entry_date=$(date -u -d "@$stamp" +%Y-%m-%dT%H:%M:%SZ)
work=$(mktemp -d "${TMPDIR:-/tmp}/amscanner-aar-XXXXXX")
trap 'rm -rf "$work"' EXIT

# classes.jar: the library's classes only, Java 8 bytecode, entries in a fixed order and date.
mapfile -t sources < <(find "$root/java/com" -name '*.java' | LC_ALL=C sort)
javac -Xlint:all -Werror --release 8 -encoding UTF-8 -d "$work/classes" "${sources[@]}"
mkdir -p "$work/aar"
jar --create --file "$work/aar/classes.jar" --date="$entry_date" -C "$work/classes" .

for abi in "${abis[@]}"; do
  mkdir -p "$work/aar/jni/$abi"
  cp "$libs/$abi/jni/libamscanner.so" "$work/aar/jni/$abi/libamscanner.so"
done
cp "$root/java/consumer-rules.pro" "$work/aar/proguard.txt"
: >"$work/aar/R.txt"
cat >"$work/aar/AndroidManifest.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="$manifest_package">
    <uses-sdk android:minSdkVersion="$min_sdk" />
</manifest>
EOF

mkdir -p "$out"
aar="$out/$artifact-$version.aar"
rm -f "$aar"
(cd "$work/aar" && jar --create --no-manifest --file "$work/out.aar" --date="$entry_date" \
  AndroidManifest.xml classes.jar proguard.txt R.txt jni)
mv "$work/out.aar" "$aar"

# The Maven repository: <group as path>/<artifact>/<version>/ with the AAR and its POM, the
# artifact's maven-metadata.xml listing every version present, each file with its checksums.
checksums() {
  local file=$1
  md5sum "$file" | cut -d' ' -f1 >"$file.md5"
  sha1sum "$file" | cut -d' ' -f1 >"$file.sha1"
  sha256sum "$file" | cut -d' ' -f1 >"$file.sha256"
}

base="$out/maven/${group//.//}/$artifact"
dir="$base/$version"
mkdir -p "$dir"
cp "$aar" "$dir/$artifact-$version.aar"
cat >"$dir/$artifact-$version.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 https://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <version>$version</version>
  <packaging>aar</packaging>
  <name>amscanner</name>
  <description>Scans Android packages against an enciphered malware-feature database: the Java API (com.kestrel.vaultkit.module.avengine) and libamscanner.so for arm64-v8a, armeabi-v7a, x86 and x86_64.</description>
</project>
EOF
checksums "$dir/$artifact-$version.aar"
checksums "$dir/$artifact-$version.pom"

mapfile -t versions < <(find "$base" -mindepth 2 -maxdepth 2 -name "$artifact-*.pom" -printf '%h\n' |
  xargs -n1 basename | sort -V)
latest=${versions[-1]}
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<metadata>'
  echo "  <groupId>$group</groupId>"
  echo "  <artifactId>$artifact</artifactId>"
  echo '  <versioning>'
  echo "    <latest>$latest</latest>"
  echo "    <release>$latest</release>"
  echo '    <versions>'
  for v in "${versions[@]}"; do echo "      <version>$v</version>"; done
  echo '    </versions>'
  echo "    <lastUpdated>$(date -u -d "@$stamp" +%Y%m%d%H%M%S)</lastUpdated>"
  echo '  </versioning>'
  echo '</metadata>'
} >"$base/maven-metadata.xml"
checksums "$base/maven-metadata.xml"

echo "$aar"
echo "$dir/ (maven { url \"$(cd "$out/maven" && pwd)\" }, $group:$artifact:$version)"
