#!/bin/sh
# Checks the shared library's dynamic symbols and SONAME:
#   sh packaging/check-exports.sh build/capi/libmsgbase.so.1
# (a test of `make test` on the build tree's library; check-package.sh on the
# packaged one)
# Every symbol it defines for others begins with msgbase_ (the version node
# MSGBASE_1 aside), and its SONAME is libmsgbase.so.1.
set -u
library=$1
problems=0
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != libmsgbase.so.1 ]; then
  echo "check-exports.sh: $library has the SONAME '$soname', not libmsgbase.so.1" >&2
  problems=1
fi
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }')
if [ -z "$exported" ]; then
  echo "check-exports.sh: $library exports nothing" >&2
  problems=1
fi
others=$(echo "$exported" | grep -v '^msgbase_')
if [ -n "$others" ]; then
  echo "check-exports.sh: $library exports symbols outside msgbase_*:" $others >&2
  problems=1
fi
exit $problems
