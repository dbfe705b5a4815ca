#!/bin/sh
# The ABI of libmsgbase.so.1 against the record kept in the tree:
#   sh packaging/check-abi.sh check  capi/libmsgbase.abi BUILD/capi/libmsgbase.so.1
#   sh packaging/check-abi.sh update capi/libmsgbase.abi BUILD/capi/libmsgbase.so.1
# check: abidiff compares the built library (unstripped: it reads its debug
# information) with the record, and fails when the library is incompatible
# with it: a function removed, or a change of a function or of a structure
# of <msgbase.h>. Functions added are compatible (a minor version may add
# them): it passes and says to record them. A library whose SONAME differs
# from the record's is a new ABI and is not compared. `make package` runs it.
# update: writes the record anew from the built library (`make abi-update`).
set -u
me=check-abi.sh
if [ $# -ne 3 ] || { [ "$1" != check ] && [ "$1" != update ]; }; then
  echo "usage: sh packaging/check-abi.sh check|update RECORD LIBRARY" >&2
  exit 2
fi
mode=$1
record=$2
library=$3
for tool in abidw abidiff objdump; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "$me: $tool is not installed (packaging/packages-package.txt names its package)" >&2; exit 1; }
done
[ -f "$library" ] || { echo "$me: no library $library (build it first)" >&2; exit 1; }

# Only what the library exports, without paths of this machine.
if [ "$mode" = update ]; then
  abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs \
        --drop-undefined-syms --out-file "$record" "$library" ||
    { echo "$me: abidw could not read $library" >&2; exit 1; }
  echo "$me: recorded the ABI of $library in $record"
  exit 0
fi

[ -f "$record" ] || { echo "$me: no ABI record $record (make abi-update writes it)" >&2; exit 1; }
built_soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
recorded_soname=$(sed -n "s/^<abi-corpus .* soname='\([^']*\)'.*/\1/p" "$record" | head -n 1)
if [ "$built_soname" != "$recorded_soname" ]; then
  echo "$me: $library is $built_soname, the record $recorded_soname: a new ABI, not compared" \
       "(make abi-update records it)"
  exit 0
fi
report=$(abidiff --exported-interfaces-only --no-show-locs "$record" "$library" 2>&1)
status=$?
# abidiff's status is a bit field: 1 error, 2 usage, 4 a change, 8 an
# incompatible change (a removed function).
if [ $((status & 3)) -ne 0 ]; then
  echo "$me: abidiff could not compare $library with $record: $report" >&2
  exit 1
fi
if [ $((status & 8)) -ne 0 ]; then
  echo "$me: $library is incompatible with the ABI recorded in $record" \
       "(it needs a new SONAME, or the change undone):" >&2
  echo "$report" >&2
  exit 1
fi
if [ $((status & 4)) -ne 0 ]; then
  changed=$(abidiff --exported-interfaces-only --no-show-locs --no-added-syms "$record" "$library" 2>&1)
  if [ $? -ne 0 ]; then
    echo "$me: $library changes the ABI recorded in $record (a function or a structure of" \
         "<msgbase.h>; it needs a new SONAME, or the change undone):" >&2
    echo "$changed" >&2
    exit 1
  fi
  echo "$me: $library adds to the ABI recorded in $record; make abi-update records it:"
  echo "$report"
  exit 0
fi
echo "$me: $library has the ABI recorded in $record"
