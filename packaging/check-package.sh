#!/bin/sh
# Checks a built Debian package: its control fields, that it holds what the
# install rules promise (programs, compressed man pages, library, headers,
# CMake package, documents) and nothing outside /usr, that the programs are
# stripped, that the headers are the interface alone and that a program of
# someone else's builds against the package with find_package(msgbase), and
# that lintian finds no errors.
# `make package` runs it on what it built:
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
            usr/share/doc/dunmark/examples/NOTICE.TXT usr/share/doc/dunmark/examples/dunmark.cron \
            usr/share/doc/dunmark/examples/dunmark.service usr/share/doc/dunmark/examples/dunmark.timer \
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
said=$("$unpacked/usr/bin/dunmark" --version 2>&1)
[ "$said" = "dunmark $version" ] || problem "dunmark --version says \"$said\", the package is version $version"
zcat "$unpacked/usr/share/doc/dunmark/changelog.gz" | head -n 1 | grep -q "^dunmark ($version) " ||
  problem "the changelog's first entry is not version $version"

# The interface headers only, each of which compiles on its own with nothing
# but the package's include directory (so none includes a header left out).
for private in msgbase/record.h platform/syscalls.h platform/stream_buffer.h; do
  [ ! -e "$unpacked/usr/include/dunmark/$private" ] || problem "the private header $private is installed"
done
cxx=${CXX:-c++}
for header in "$unpacked"/usr/include/dunmark/*/*.h; do
  name=${header#"$unpacked/usr/include/dunmark/"}
  printf '#include "%s"\n' "$name" >"$unpacked/alone.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$unpacked/usr/include/dunmark" "$unpacked/alone.cpp" \
    >"$unpacked/alone.log" 2>&1 ||
    problem "the header $name does not compile alone: $(head -n 3 "$unpacked/alone.log")"
done

# A program of someone else's: find_package(msgbase) against the package's
# files alone, built, linked and run (it creates a base and posts into it).
consumer_source="$(cd "$(dirname "$0")" && pwd)/consumer"
if cmake -S "$consumer_source" -B "$unpacked/consumer" -DCMAKE_PREFIX_PATH="$unpacked/usr" \
     -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     >"$unpacked/consumer.log" 2>&1 &&
   cmake --build "$unpacked/consumer" >>"$unpacked/consumer.log" 2>&1; then
  echo "The message text." >"$unpacked/body.txt"
  posted=$("$unpacked/consumer/consumer" "$unpacked/MAIL" "$unpacked/body.txt" 2>&1)
  [ "$posted" = "messages: 1" ] || problem "the consumer program printed: $posted"
else
  problem "a program using find_package(msgbase) does not build: $(tail -n 5 "$unpacked/consumer.log")"
fi

# Debian's own checks: no errors; warnings are shown (none expected).
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb" >"$unpacked/lintian.log" 2>&1 ||
    problem "lintian reports: $(grep -v 'running with root privileges' "$unpacked/lintian.log")"
  grep '^W: ' "$unpacked/lintian.log" >&2
else
  echo "check-package.sh: lintian is not installed, so Debian's own checks were not run" >&2
fi

if [ $problems -ne 0 ]; then
  exit 1
fi
echo "check-package.sh: $deb holds what it should"
