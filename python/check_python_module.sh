#!/usr/bin/env bash
# Usage: check_python_module.sh CMAKE BUILD_DIR WORK_DIR FIXTURE_WRITER PYTHON_DIR TEST_SCRIPT
# Installs the API component of BUILD_DIR under a staging DESTDIR in WORK_DIR, writes the test
# database and packages with FIXTURE_WRITER, and runs TEST_SCRIPT with the system Python over the
# module installed in PYTHON_DIR (relative to the prefix).
set -euo pipefail
cmake=$1 build=$2 work=$3 fixture=$4 python_dir=$5 test_script=$6
prefix=/opt/amscan
rm -rf "$work"
mkdir -p "$work/data"
DESTDIR=$work/stage "$cmake" --install "$build" --prefix "$prefix" --component api >/dev/null
"$fixture" "$work/data"
PYTHONPATH=$work/stage$prefix/$python_dir AMSCAN_TEST_DATA=$work/data \
  /usr/bin/python3 "$test_script" -v 2>&1
