#!/bin/sh
# Usage: check_exports.sh NM LIBRARY
# Passes when the dynamic symbols the library defines are exactly the six native methods.
set -eu
nm_tool=$1
library=$2
expected='Java_com_kestrel_vaultkit_module_avengine_AmScanner_deleteObject
Java_com_kestrel_vaultkit_module_avengine_AmScanner_initScanner
Java_com_kestrel_vaultkit_module_avengine_AmScanner_nativeLoadAmfHeaderBytes
Java_com_kestrel_vaultkit_module_avengine_AmScanner_nativeUpdateMalwareInfoBytes
Java_com_kestrel_vaultkit_module_avengine_AmScanner_newObject
Java_com_kestrel_vaultkit_module_avengine_AmScanner_scanApkBytes'
actual=$("$nm_tool" -D --defined-only "$library" | awk '{print $NF}' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the six native methods:" >&2
  echo "$actual" >&2
  exit 1
fi
echo "exports: the six native methods only"
