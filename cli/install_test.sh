#!/usr/bin/env bash
# `make install` puts the tool, its manual, its bash completion and the documents where users look
# for them. Installs the build BUILD into a scratch DESTDIR with CMAKE (cmake's path), then reads
# the manual as man(1) does and has groff check it for warnings.
#   install_test.sh CMAKE BUILD
set -euo pipefail
cmake=$1
build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest "$cmake" --install "$build" --prefix /usr >/dev/null
root=$dest/usr
for file in bin/amscan share/man/man1/amscan.1 share/bash-completion/completions/amscan \
  share/doc/amscan/rules.md share/doc/amscan/output.md; do
  if [ ! -f "$root/$file" ]; then
    echo "not installed: /usr/$file"
    exit 1
  fi
done

page=$root/share/man/man1/amscan.1
shown=$(MANWIDTH=100 man -l "$page" 2>&1)
for part in 'amscan - scan Android packages' 'EXIT STATUS' '--max-scan-time SECONDS' \
  '--include GLOB'; do
  if ! grep -qF -- "$part" <<<"$shown"; then
    echo "man -l does not show: $part"
    exit 1
  fi
done
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns of the manual page:"
  echo "$warnings"
  exit 1
fi
version=$("$root/bin/amscan" -V)
if [[ $version != "amscan "* ]]; then
  echo "the installed tool says: $version"
  exit 1
fi
echo "installed and readable"
