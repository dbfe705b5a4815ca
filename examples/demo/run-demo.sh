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

echo "== The demo board's users (the configured days are 14, 7, 1)"
"$BIN/make-demo-users" USER.DAT

echo
echo "== Creating the empty e-mail base MAIL"
"$BIN/mbtool" create "$DEMO/MAIL"

echo
echo "== Running dunmark in $DEMO"
status=0
"$BIN/dunmark" > CONSOLE.TXT || status=$?
tr -d '\r' < CONSOLE.TXT
echo "(exit status $status)"

echo
echo "== The report file DUNMRK.SSS"
tr -d '\r' < DUNMRK.SSS

echo
echo "== Messages in the base (mbtool list MAIL)"
"$BIN/mbtool" list MAIL

echo
echo "== The first line of each message's text (mbtool read MAIL N)"
count=$("$BIN/mbtool" list MAIL | tail -n +2 | wc -l)
n=1
while [ "$n" -le "$count" ]; do
  # The text follows the first empty line of the read output.
  first=$("$BIN/mbtool" read MAIL "$n" | sed -n '/^$/,$p' | sed -n '2p')
  echo "  message $n: $first"
  n=$((n + 1))
done

echo
echo "== Consistency check (mbtool check MAIL)"
"$BIN/mbtool" check MAIL
