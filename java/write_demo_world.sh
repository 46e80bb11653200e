#!/bin/sh
# Usage: write_demo_world.sh DIR DEMO_WRITER SOURCE_ROOT [AMSCAN]
# The demo world of the tool's tests, for the JVM tests: the three demo packages the demo writer
# makes with the demo key (DIR/packages/flashlight.apk, notes.apk, wallpaper.apk) and, when AMSCAN
# is given, DIR/demo.amf made by `amscan db create` from the demo rules and the tool's verdict of
# each package (`amscan scan --json`) in DIR/tool/<package>.json.
set -eu
dir=$1
writer=$2
root=$3
amscan=${4:-}

mkdir -p "$dir/packages"
"$writer" "$root/samples/demo-signer.pem" "$dir/packages" >/dev/null
[ -n "$amscan" ] || exit 0

"$amscan" db create "$dir/demo.amf" "$root/samples/demo-rules.json" >/dev/null
mkdir -p "$dir/tool"
for apk in "$dir"/packages/*.apk; do
  name=$(basename "$apk" .apk)
  # Exit status 1 says a package was detected; 2 is a failure of the tool.
  status=0
  "$amscan" scan --json --no-summary --db "$dir/demo.amf" "$apk" >"$dir/tool/$name.json" ||
    status=$?
  if [ "$status" -gt 1 ]; then
    echo "write_demo_world.sh: amscan scan $apk exited with $status" >&2
    exit 1
  fi
done
