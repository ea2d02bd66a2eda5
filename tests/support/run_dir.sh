#!/bin/sh
# Runs a test program with a directory of its own under $HOLLIN_TEST_TMP, so runs of one build tree
# side by side never share a file: it becomes the program's HOLLIN_TEST_TMP, and in each variable
# that $HOLLIN_RUN_VARS names, "@RUN@" becomes it too. The directory goes when the program ends.
# Usage: run_dir.sh [emulator] program [args...]
set -eu
base=${HOLLIN_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
dir=$(mktemp -d "$base/run.XXXXXX")
for v in ${HOLLIN_RUN_VARS:-}; do
  eval "val=\${$v:-}"
  # shellcheck disable=SC2154 # val is set by the eval
  export "$v=$(printf '%s' "$val" | sed "s|@RUN@|$dir|g")"
done
export HOLLIN_TEST_TMP="$dir"
rc=0
"$@" || rc=$?
rm -rf "$dir"
exit "$rc"
