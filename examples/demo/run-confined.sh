#!/bin/sh
# Runs the demo board's job under the restrictions of examples/dunmark.service
# applied by hand, for a machine where systemd can't start the unit (no
# systemd as PID 1, a container): as root,
#   sh examples/demo/run-confined.sh build
# The board is made in <build>/confined/bbs (owned by nobody:nogroup, the
# stand-in for the BBS account), beside a copy of the programs in
# <build>/confined/bin; for a build directory that the sandbox hides (under
# /tmp, /var/tmp, /home, /root or /run/user) in /var/lib/dunmark-confined
# instead. In new mount, network, IPC, UTS and PID
# namespaces the whole file system is bound read-only with only the board
# writable (ProtectSystem=strict, ReadWritePaths=), /tmp and /var/tmp are
# empty and private (PrivateTmp=), /home, /root and /run/user are empty and
# read-only (ProtectHome=), /dev holds only null, zero, full, random and
# urandom (PrivateDevices=), /proc shows only the run's processes
# (ProtectProc=invisible); the network is an unconfigured namespace
# (PrivateNetwork=). The job then runs as nobody without any capability and
# with no_new_privs (User=, CapabilityBoundingSet=, NoNewPrivileges=) and
# umask 0007 (UMask=). What this can't apply: the system-call filter,
# RestrictAddressFamilies= and the other seccomp-based settings.
# Then it shows that the job delivered and that writes outside the board,
# the home directories and the network are refused.
set -eu

if [ $# -ne 1 ] || [ "$(id -u)" -ne 0 ]; then
  echo "usage (as root): sh examples/demo/run-confined.sh <build directory>" >&2
  exit 2
fi
SOURCE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd -P)
TOP="$BUILD/confined"
# The sandbox mounts empty directories over these: a board or programs under
# them would not be there for the job.
case "$TOP/" in
  /tmp/* | /var/tmp/* | /home/* | /root/* | /run/user/*)
    TOP=/var/lib/dunmark-confined
    echo "($BUILD lies under a directory the sandbox hides: the board and the programs go to $TOP)"
    ;;
esac
BIN="$TOP/bin"
BBS="$TOP/bbs"
NEWROOT="$TOP/root"

rm -rf "$TOP"
mkdir -p "$BBS/dunmark" "$BIN" "$NEWROOT"
cp "$BUILD/bin/dunmark" "$BUILD/bin/mbtool" "$BIN/"
cp "$SOURCE/DUNMRK.CFG" "$SOURCE/NOTICE.TXT" "$BBS/dunmark/"
(cd "$BBS/dunmark" && "$BUILD/bin/make-demo-users" USER.DAT >/dev/null && "$BIN/mbtool" create MAIL)
chown -R nobody:nogroup "$BBS"
chmod -R u+rwX,g+rwX,o-rwx "$BBS"

unshare --mount --net --ipc --uts --pid --fork --propagation private sh -eu -c '
  BBS=$1 NEWROOT=$2 BIN=$3
  mount --rbind / "$NEWROOT"
  # ProtectSystem=strict: every mount read-only, the deepest first.
  findmnt -R -n -l -o TARGET "$NEWROOT" | sort -r | while read -r m; do
    mount -o remount,bind,ro "$m" 2>/dev/null || true
  done
  # ReadWritePaths= the board.
  mount --bind "$BBS" "$NEWROOT$BBS"
  # PrivateTmp=, ProtectHome=.
  for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$NEWROOT$d"; done
  for d in /home /root /run/user; do
    [ -d "$NEWROOT$d" ] && mount -t tmpfs -o ro,mode=0755 tmpfs "$NEWROOT$d"
  done
  # PrivateDevices=: a /dev of a few harmless devices.
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$NEWROOT/dev"
  for dev in null zero full random urandom; do
    touch "$NEWROOT/dev/$dev"
    mount --bind "/dev/$dev" "$NEWROOT/dev/$dev"
  done
  # ProtectProc=invisible, in the new PID namespace.
  mount -t proc -o hidepid=invisible,subset=pid proc "$NEWROOT/proc" 2>/dev/null ||
    mount -t proc -o hidepid=2 proc "$NEWROOT/proc"
  confined() {
    chroot "$NEWROOT" setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
      --inh-caps=-all --ambient-caps=-all --bounding-set=-all sh -c "umask 0007; $1"
  }
  echo "== The job, confined (cd $BBS/dunmark && dunmark --catch-up, as the unit runs it)"
  confined "cd $BBS/dunmark && $BIN/dunmark --catch-up; echo \"(exit status \$?)\"" | tr -d "\r"
  confined "cd $BBS/dunmark && $BIN/dunmark --dry-run >/dev/null; echo \"(a second run, dry: exit status \$?)\""
  echo
  echo "== The messages posted (mbtool list, confined)"
  confined "$BIN/mbtool list $BBS/dunmark/MAIL"
  confined "ls -l $BBS/dunmark"
  echo
  echo "== What the sandbox refuses"
  for probe in "touch /etc/confined-probe" "touch $BIN/confined-probe" "ls /home /root" \
               "ls /dev" "ls /proc | grep -c ^[0-9]" "getent hosts deb.debian.org || echo no network" \
               "grep -E \"^(NoNewPrivs|CapBnd|CapEff)\" /proc/self/status" \
               "touch /tmp/x && ls /tmp"; do
    printf "%s: " "$probe"
    confined "$probe" 2>&1 | tr "\n" " " || true
    echo
  done
' sh "$BBS" "$NEWROOT" "$BIN"
