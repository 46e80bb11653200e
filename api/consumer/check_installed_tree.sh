#!/usr/bin/env bash
# Usage: check_installed_tree.sh CMAKE BUILD_DIR CONSUMER_DIR WORK_DIR FIXTURE_WRITER CXX PKG_CONFIG
#        LIBDIR
# Installs the API component of BUILD_DIR under a staging DESTDIR in WORK_DIR (prefix
# /opt/amscan), then builds the consumer in CONSUMER_DIR against the staged tree with pkg-config
# (shared, then static) and with CMake's find_package (both targets), and runs each build on a
# database and two packages FIXTURE_WRITER makes.
set -euo pipefail
cmake=$1 build=$2 consumer=$3 work=$4 fixture=$5 cxx=$6 pkg_config=$7 libdir=$8
prefix=/opt/amscan
stage=$work/stage
root=$stage$prefix
data=$work/data

fail() {
  echo "check_installed_tree: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$data"
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" --component api
for file in include/amscan/amscan.h include/amscan/scanner.h "$libdir/libamscan.so.1" \
  "$libdir/libamscan.so" "$libdir/libamscan.a" "$libdir/pkgconfig/amscan.pc" \
  "$libdir/cmake/amscan/amscanConfig.cmake" "$libdir/cmake/amscan/amscanConfigVersion.cmake"; do
  [ -e "$root/$file" ] || fail "$file is not installed"
done
# Installed under DESTDIR, the package still names its final prefix.
grep -qx "prefix=$prefix" "$root/$libdir/pkgconfig/amscan.pc" || fail "amscan.pc: wrong prefix"
# No header outside include/amscan/ is reachable from the installed ones.
if grep -h '#include "' "$root"/include/amscan/*.h | grep -v '"amscan/'; then
  fail "an installed header includes a header that is not installed"
fi

"$fixture" "$data"
run() {
  "$@" "$data/rules.amf" "$data/detected.apk" "$data/clean.apk" || fail "$1 failed"
}

export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
# The .pc names /opt/amscan; the sysroot points its paths into the stage.
export PKG_CONFIG_SYSROOT_DIR=$stage
shared_flags=$("$pkg_config" --cflags --libs amscan)
"$cxx" -std=c++17 -Wall -Wextra -Werror "$consumer/consumer.cc" $shared_flags \
  -o "$work/consumer-pkg-config"
LD_LIBRARY_PATH=$root/$libdir run "$work/consumer-pkg-config"
static_flags=$("$pkg_config" --static --cflags --libs amscan)
"$cxx" -std=c++17 -Wall -Wextra -Werror "$consumer/consumer.cc" \
  ${static_flags/-lamscan/$root/$libdir/libamscan.a} -o "$work/consumer-pkg-config-static"
run "$work/consumer-pkg-config-static"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

"$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
run "$work/cmake-build/amscan_consumer"
run "$work/cmake-build/amscan_consumer_static"
if ldd "$work/cmake-build/amscan_consumer_static" | grep -q libamscan; then
  fail "the static consumer loads libamscan.so"
fi
echo "check_installed_tree: pkg-config and find_package builds pass"
