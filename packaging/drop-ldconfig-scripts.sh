#!/bin/sh
# Takes out of the shared library's package the postinst and postrm that
# CPack writes for any package with a library under /usr/lib (they call
# ldconfig, which Debian runs through its trigger instead: the package's
# triggers file, packaging/libmsgbase1/triggers), and builds it again:
#   sh packaging/drop-ldconfig-scripts.sh build-package/libmsgbase1_<v>_<arch>.deb
# Nothing else of the package changes. `make package` runs it after cpack.
set -eu
deb=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/drop-ldconfig.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/root"
for script in postinst postrm; do
  if [ -f "$work/root/DEBIAN/$script" ]; then
    grep -q ldconfig "$work/root/DEBIAN/$script" ||
      { echo "drop-ldconfig-scripts.sh: $deb: its $script does more than run ldconfig" >&2; exit 1; }
    rm "$work/root/DEBIAN/$script"
  fi
done
dpkg-deb --root-owner-group -Zxz -b "$work/root" "$deb" >/dev/null
