#!/bin/sh
# Runs one shard of a GoogleTest program (GTEST_SHARD_INDEX of GTEST_TOTAL_SHARDS, from CTest).
# The shards of one program run at once, so an XML report asked for in a directory gets a file per
# shard: GoogleTest would give them all the program's name and the last to end would keep it.
# Usage: shard.sh name command [args...]
set -eu
name=$1
shift
case ${GTEST_OUTPUT:-} in
  xml:*/) GTEST_OUTPUT="$GTEST_OUTPUT$name-$GTEST_SHARD_INDEX.xml" && export GTEST_OUTPUT ;;
esac
exec "$@"
