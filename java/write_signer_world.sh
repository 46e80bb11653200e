#!/bin/sh
# Usage: write_signer_world.sh DIR SIGNING_VARIANTS AMSCAN SOURCE_ROOT
# The signed packages of the JVM signer test: the signing variants (apksigner and openssl keys:
# RSA, EC and DSA signers of schemes v1 to v3.1, rotations, damaged signatures) that
# SIGNING_VARIANTS writes into DIR/variants, DIR/demo.amf made by `amscan db create` from the demo
# rules, and the tool's verdict of each variant at its SDK (`amscan scan --json --target-sdk`) in
# DIR/tool/<n>.json. DIR/variants.txt lists them, one a line: n, the SDK, the package.
set -eu
dir=$1
variants=$2
amscan=$3
root=$4

mkdir -p "$dir/variants" "$dir/tool"
"$variants" "$dir/variants" 4 >"$dir/corpus.txt"
"$amscan" db create "$dir/demo.amf" "$root/samples/demo-rules.json" >/dev/null
n=0
: >"$dir/variants.txt"
while IFS="$(printf '\t')" read -r sdk _ apk _; do
  n=$((n + 1))
  # Exit status 1 says a package was detected; 2 is a failure of the tool.
  status=0
  "$amscan" scan --json --no-summary --target-sdk "$sdk" --db "$dir/demo.amf" "$apk" \
    >"$dir/tool/$n.json" || status=$?
  if [ "$status" -gt 1 ]; then
    echo "write_signer_world.sh: amscan scan $apk exited with $status" >&2
    exit 1
  fi
  printf '%s\t%s\t%s\n' "$n" "$sdk" "$apk" >>"$dir/variants.txt"
done <"$dir/corpus.txt"
