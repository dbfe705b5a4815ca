#!/bin/sh
# Runs the expiry notifier on a small demo board in <build>/demo:
#   sh examples/demo/run-demo.sh build
# The configuration and the notice come from this directory, the user file
# is made fresh (expiry dates relative to today), the e-mail base is created
# empty, then the notifier runs and the messages it posted are listed.
set -e

if [ $# -ne 1 ]; then
  echo "usage: sh examples/demo/run-demo.sh <build directory>" >&2
  exit 2
fi
SOURCE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
BIN="$BUILD/bin"
DEMO="$BUILD/demo"

rm -rf "$DEMO"
mkdir -p "$DEMO"
cp "$SOURCE/DUNMRK.CFG" "$SOURCE/NOTICE.TXT" "$DEMO/"
cd "$DEMO"

echo "== The demo board's users (the configured days value is 7)"
"$BIN/make-demo-users" USER.DAT

echo
echo "== Creating the empty e-mail base MAIL"
if "$BIN/mbtool" create "$DEMO/MAIL" && [ -s "$DEMO/MAIL.SHD" ]; then
  :
else
  echo "(mbtool did not create the base: the notices will not be delivered)"
fi

echo
echo "== Running dunmark in $DEMO"
status=0
"$BIN/dunmark" > CONSOLE.TXT || status=$?
tr -d '\r' < CONSOLE.TXT
echo "(exit status $status)"

echo
echo "== The report file DUNMRK.SSS"
tr -d '\r' < DUNMRK.SSS

if [ -s MAIL.SHD ]; then
  echo
  echo "== Messages in the base (mbtool list MAIL)"
  "$BIN/mbtool" list MAIL || true
fi
