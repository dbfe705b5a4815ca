#!/bin/sh
# Checks a built Debian package: its control fields, that it holds what the
# install rules promise (programs, compressed man pages, library, headers,
# CMake package, documents) and nothing outside /usr, and that the programs
# are stripped. `make package` runs it on what it built:
#   sh packaging/check-package.sh build-package/dunmark_<version>_<arch>.deb
set -u

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: sh packaging/check-package.sh PACKAGE.deb" >&2
  exit 2
fi
deb=$1
problems=0
problem() { echo "check-package.sh: $deb: $*" >&2; problems=$((problems + 1)); }

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(dpkg-deb -f "$deb" Package)" = dunmark ] || problem "the package is not named dunmark"
[ "$(basename "$deb")" = "dunmark_${version}_${arch}.deb" ] ||
  problem "the file name is not dunmark_${version}_${arch}.deb"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || problem "Depends names no libc6 (shlibdeps not run?)"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || problem "no Maintainer"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in usr/bin/dunmark usr/bin/mbtool \
            usr/share/man/man1/dunmark.1.gz usr/share/man/man1/mbtool.1.gz \
            usr/share/doc/dunmark/copyright usr/share/doc/dunmark/changelog.gz \
            usr/share/doc/dunmark/README.md usr/share/doc/dunmark/examples/DUNMRK.CFG \
            usr/share/doc/dunmark/examples/NOTICE.TXT \
            usr/include/dunmark/msgbase/msgbase.h usr/include/dunmark/platform/file.h; do
  echo "$contents" | grep -qx "\./$path" || problem "no /$path"
done
echo "$contents" | grep -q '^\./usr/lib/.*/cmake/msgbase/msgbaseConfig\.cmake$' ||
  problem "no CMake package msgbaseConfig.cmake under /usr/lib"
echo "$contents" | grep -q '^\./usr/lib/.*/libmsgbase\.a$' || problem "no libmsgbase.a under /usr/lib"
outside=$(echo "$contents" | grep -v -e '^\./$' -e '^\./usr/' -e '^\./usr$')
[ -z "$outside" ] && ! echo "$contents" | grep -q '^\./usr/local' ||
  problem "files outside /usr or in /usr/local: $outside"
plain=$(echo "$contents" | grep '^\./usr/share/man/.*[^/]$' | grep -v '\.gz$')
[ -z "$plain" ] || problem "man pages not compressed: $plain"

# The programs stripped, the man pages and the changelog valid gzip files.
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX") || exit 1
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in dunmark mbtool; do
  file "$unpacked/usr/bin/$program" | grep -q ', stripped' || problem "/usr/bin/$program is not stripped"
done
for page in "$unpacked"/usr/share/man/man*/*.gz "$unpacked/usr/share/doc/dunmark/changelog.gz"; do
  gzip -t "$page" 2>/dev/null || problem "${page#"$unpacked"} is not a valid gzip file"
done
zcat "$unpacked/usr/share/doc/dunmark/changelog.gz" | head -n 1 | grep -q "^dunmark ($version) " ||
  problem "the changelog's first entry is not version $version"

if [ $problems -ne 0 ]; then
  exit 1
fi
echo "check-package.sh: $deb holds what it should"
