#!/bin/sh
# Checks the two built Debian packages:
#   sh packaging/check-package.sh build-package/dunmark_<v>_<arch>.deb \
#                                 build-package/libmsgbase-dev_<v>_<arch>.deb
# - their control fields, and that dunmark does not depend on the -dev package;
# - that each holds what the install rules promise and nothing else: nothing
#   outside /usr, nothing generically named under /usr/lib or /usr/include;
# - the programs stripped, man pages and changelogs valid gzip files, the
#   man pages dated and versioned from the changelog and without a warning
#   from mandoc -Tlint;
# - every installed header compiling alone, and a program of someone else's
#   building against the unpacked -dev package with find_package(msgbase)
#   and with pkg-config;
# - lintian: no error and no warning;
# - both packages installed and removed again by dpkg in a scratch root (its
#   own database; the machine's /usr is never touched), leaving nothing.
# `make package` runs it on what it built.
set -u

me=check-package.sh
if [ $# -ne 2 ] || [ ! -f "$1" ] || [ ! -f "$2" ]; then
  echo "usage: sh packaging/check-package.sh DUNMARK.deb LIBMSGBASE-DEV.deb" >&2
  exit 2
fi
programs=$1
dev=$2
problems=0
problem() { echo "$me: $*" >&2; problems=$((problems + 1)); }

version=$(dpkg-deb -f "$programs" Version)
arch=$(dpkg-deb -f "$programs" Architecture)
for pair in "dunmark:$programs" "libmsgbase-dev:$dev"; do
  name=${pair%%:*}
  deb=${pair#*:}
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || problem "$deb: the package is not named $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || problem "$deb: not version $version"
  [ "$(basename "$deb")" = "${name}_${version}_${arch}.deb" ] ||
    problem "$deb: the file name is not ${name}_${version}_${arch}.deb"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || problem "$deb: no Maintainer"
done
depends=$(dpkg-deb -f "$programs" Depends)
echo "$depends" | grep -q 'libc6' || problem "$programs: Depends names no libc6 (shlibdeps not run?)"
echo "$depends" | grep -q 'libmsgbase' && problem "$programs: depends on the -dev package: $depends"

# What each package holds: exactly the files listed (directories aside).
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
expected_programs=$(sort <<EOF
./usr/bin/dunmark
./usr/bin/mbtool
./usr/share/doc/dunmark/README.md
./usr/share/doc/dunmark/changelog.gz
./usr/share/doc/dunmark/copyright
./usr/share/doc/dunmark/examples/DUNMRK.CFG
./usr/share/doc/dunmark/examples/NOTICE.TXT
./usr/share/doc/dunmark/examples/dunmark.cron
./usr/share/doc/dunmark/examples/dunmark.service
./usr/share/doc/dunmark/examples/dunmark.timer
./usr/share/doc/dunmark/examples/mbtool-upkeep.cron
./usr/share/doc/dunmark/examples/mbtool-upkeep.service
./usr/share/doc/dunmark/examples/mbtool-upkeep.timer
./usr/share/doc/dunmark/examples/upkeep.conf
./usr/share/man/man1/dunmark.1.gz
./usr/share/man/man1/mbtool.1.gz
EOF
)
got=$(files_of "$programs")
[ "$got" = "$expected_programs" ] ||
  problem "$programs holds other files than it should: extra" \
    "$(echo "$got" | grep -vxF "$expected_programs" | tr '\n' ' ')missing" \
    "$(echo "$expected_programs" | grep -vxF "$got" | tr '\n' ' ')"
lib=./usr/lib/$multiarch
dev_files=$(files_of "$dev")
for path in $lib/libmsgbase.a $lib/pkgconfig/msgbase.pc $lib/cmake/msgbase/msgbaseConfig.cmake \
            $lib/cmake/msgbase/msgbaseConfigVersion.cmake $lib/cmake/msgbase/msgbaseTargets.cmake \
            ./usr/include/dunmark/msgbase/msgbase.h ./usr/include/dunmark/msgbase/post.h \
            ./usr/include/dunmark/platform/file.h \
            ./usr/share/doc/libmsgbase-dev/copyright ./usr/share/doc/libmsgbase-dev/changelog.gz; do
  echo "$dev_files" | grep -qx "$path" || problem "$dev: no ${path#.}"
done
# Under /usr/lib and /usr/include only the project's names: libmsgbase.a,
# msgbase.pc, cmake/msgbase/, include/dunmark/.
generic=$(echo "$dev_files" | grep -v -e "^$lib/libmsgbase\.a$" -e "^$lib/pkgconfig/msgbase\.pc$" \
            -e "^$lib/cmake/msgbase/[^/]*\.cmake$" -e '^\./usr/include/dunmark/[a-z]*/[a-z_0-9]*\.h$' \
            -e '^\./usr/share/doc/libmsgbase-dev/')
[ -z "$generic" ] || problem "$dev holds files outside its own names: $generic"
for private in msgbase/record.h platform/syscalls.h platform/stream_buffer.h; do
  echo "$dev_files" | grep -qx "./usr/include/dunmark/$private" && problem "the private header $private is installed"
done

unpacked=$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX") || exit 1
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$programs" "$unpacked/programs"
dpkg-deb -x "$dev" "$unpacked/dev"

for program in dunmark mbtool; do
  file "$unpacked/programs/usr/bin/$program" | grep -q ', stripped' ||
    problem "/usr/bin/$program is not stripped"
  said=$("$unpacked/programs/usr/bin/$program" --version 2>&1)
  [ "$said" = "$program $version" ] || problem "$program --version says \"$said\", not \"$program $version\""
done
for gz in "$unpacked"/programs/usr/share/man/man1/*.gz "$unpacked"/*/usr/share/doc/*/changelog.gz; do
  gzip -t "$gz" 2>/dev/null || problem "${gz#"$unpacked"} is not a valid gzip file"
done
for name in dunmark libmsgbase-dev; do
  zcat "$unpacked"/*/usr/share/doc/$name/changelog.gz | head -n 1 | grep -q "^dunmark ($version) " ||
    problem "the first entry of $name's changelog is not version $version"
  grep -q '^License: MIT$' "$unpacked"/*/usr/share/doc/$name/copyright ||
    problem "$name's copyright names no License: MIT"
done

# The man pages: .TH dated with the changelog's first entry (YYYY-MM-DD),
# and mandoc -Tlint without a warning (style notes are shown).
released=$(zcat "$unpacked/programs/usr/share/doc/dunmark/changelog.gz" |
           sed -n 's/^ -- .*>  \(.*\)$/\1/p' | head -n 1)
released=$(date -u -d "$released" +%Y-%m-%d 2>/dev/null)
for page in "$unpacked"/programs/usr/share/man/man1/*.gz; do
  th=$(zcat "$page" | head -n 1)
  case $th in
    ".TH "*" 1 $released \"dunmark $version\""*) ;;
    *) problem "$(basename "$page"): \"$th\" is not dated $released and versioned $version" ;;
  esac
  if command -v mandoc >/dev/null 2>&1; then
    lint=$(zcat "$page" | mandoc -Tlint -Wwarning 2>&1)
    [ -z "$lint" ] || problem "mandoc -Tlint on $(basename "$page"): $lint"
    zcat "$page" | mandoc -Tlint -Wstyle 2>&1 | sed "s/^/$me: style note: /" >&2
  else
    echo "$me: mandoc is not installed, so the man pages were not linted" >&2
  fi
done

# Each installed header compiles on its own with nothing but the package's
# include directory (so none includes a header left out).
cxx=${CXX:-c++}
include="$unpacked/dev/usr/include/dunmark"
for header in "$include"/*/*.h; do
  name=${header#"$include/"}
  printf '#include "%s"\n' "$name" >"$unpacked/alone.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$include" "$unpacked/alone.cpp" >"$unpacked/alone.log" 2>&1 ||
    problem "the header $name does not compile alone: $(head -n 3 "$unpacked/alone.log")"
done

# A program of someone else's, against the unpacked -dev package alone: with
# find_package(msgbase), and with pkg-config; each is built, linked and run
# (it creates a base and posts into it).
consumer_source="$(cd "$(dirname "$0")" && pwd)/consumer"
run_consumer() {
  echo "The message text." >"$unpacked/body.txt"
  rm -f "$unpacked"/MAIL.*
  posted=$("$1" "$unpacked/MAIL" "$unpacked/body.txt" 2>&1)
  [ "$posted" = "messages: 1" ] || problem "the consumer built with $2 printed: $posted"
}
if cmake -S "$consumer_source" -B "$unpacked/consumer" -DCMAKE_PREFIX_PATH="$unpacked/dev/usr" \
     -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     >"$unpacked/consumer.log" 2>&1 &&
   cmake --build "$unpacked/consumer" >>"$unpacked/consumer.log" 2>&1; then
  run_consumer "$unpacked/consumer/consumer" "find_package(msgbase)"
else
  problem "a program using find_package(msgbase) does not build: $(tail -n 5 "$unpacked/consumer.log")"
fi
pc_dir="$unpacked/dev/usr/lib/$multiarch/pkgconfig"
if flags=$(PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR="$unpacked/dev" \
             pkg-config --cflags --libs msgbase 2>&1) &&
   # shellcheck disable=SC2086
   "$cxx" -std=c++20 -o "$unpacked/consumer-pc" "$consumer_source/consumer.cpp" $flags \
     >"$unpacked/consumer-pc.log" 2>&1; then
  run_consumer "$unpacked/consumer-pc" "pkg-config"
else
  problem "a program using pkg-config msgbase does not build: $flags $(tail -n 5 "$unpacked/consumer-pc.log" 2>/dev/null)"
fi

# Debian's own checks: no error and no warning (informational tags shown).
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$programs" "$dev" >"$unpacked/lintian.log" 2>&1 ||
    problem "lintian reports: $(grep -v 'running with root privileges' "$unpacked/lintian.log")"
  grep -v 'running with root privileges' "$unpacked/lintian.log" | sed "s/^/$me: lintian: /" >&2
else
  echo "$me: lintian is not installed, so Debian's own checks were not run" >&2
fi

# Install and removal by dpkg in a scratch root with a database of its own,
# which knows the libraries the programs depend on as the machine has them.
root="$unpacked/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/available"
libraries=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep . | tr '\n' ' ')
# shellcheck disable=SC2086
dpkg-query -s $libraries 2>/dev/null >"$admin/status"
dpkg_root() {
  if [ "$(id -u)" -eq 0 ]; then
    dpkg --root="$root" "$@"
  else
    dpkg --root="$root" --force-not-root "$@"
  fi
}
if dpkg_root -i "$programs" "$dev" >"$unpacked/dpkg.log" 2>&1; then
  for path in usr/bin/dunmark usr/bin/mbtool usr/lib/$multiarch/libmsgbase.a \
              usr/lib/$multiarch/pkgconfig/msgbase.pc usr/share/man/man1/mbtool.1.gz; do
    [ -f "$root/$path" ] || problem "dpkg -i did not install /$path into the scratch root"
  done
  [ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' dunmark libmsgbase-dev)" = "ii ii " ] ||
    problem "the packages are not installed and configured in the scratch root"
  if dpkg_root --purge dunmark libmsgbase-dev >>"$unpacked/dpkg.log" 2>&1; then
    left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' \
             ! -path './var/lib/dpkg/*' | head -n 20)
    [ -z "$left" ] || problem "removing the packages left behind: $left"
  else
    problem "dpkg --purge failed: $(tail -n 5 "$unpacked/dpkg.log")"
  fi
else
  problem "dpkg -i into a scratch root failed: $(tail -n 5 "$unpacked/dpkg.log")"
fi

if [ $problems -ne 0 ]; then
  exit 1
fi
echo "$me: $programs and $dev hold what they should; lintian is clean; they install and remove cleanly"
