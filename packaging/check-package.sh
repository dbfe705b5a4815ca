#!/bin/sh
# Checks the four built Debian packages:
#   sh packaging/check-package.sh build-package/dunmark_<v>_<arch>.deb \
#                                 build-package/libmsgbase1_<v>_<arch>.deb \
#                                 build-package/libmsgbase-dev_<v>_<arch>.deb \
#                                 build-package/python3-msgbase_<v>_all.deb
# - their control fields: dunmark depends on neither library package,
#   libmsgbase-dev and python3-msgbase on libmsgbase1 of their version, and
#   libmsgbase1 has a shlibs file for libmsgbase.so.1;
# - the shared library's SONAME and exports (only msgbase_*);
# - that each holds what the install rules promise and nothing else: nothing
#   outside /usr, nothing generically named under /usr/lib or /usr/include;
# - the programs stripped, man pages and changelogs valid gzip files, the
#   man pages dated and versioned from the changelog and without a warning
#   from mandoc -Tlint;
# - every installed header compiling alone (<msgbase.h> as C99 and C++);
#   programs of someone else's built against the unpacked library packages:
#   a C program listing a base (pkg-config msgbase with -std=c99 -pedantic
#   -Wall -Wextra -Werror, CMake msgbase::msgbase, and the same file as C++
#   beside the C++ headers) and a C++ program posting into one (pkg-config
#   msgbase-cxx, CMake msgbase::cxx), each run; the Python module listing,
#   reading and posting through the unpacked library, and again installed;
# - lintian: no error and no warning;
# - the packages installed and removed again by dpkg in a scratch root (its
#   own database; the machine's /usr is never touched), leaving nothing.
# `make package` runs it on what it built.
set -u

me=check-package.sh
if [ $# -ne 4 ] || [ ! -f "$1" ] || [ ! -f "$2" ] || [ ! -f "$3" ] || [ ! -f "$4" ]; then
  echo "usage: sh packaging/check-package.sh DUNMARK.deb LIBMSGBASE1.deb LIBMSGBASE-DEV.deb" \
    "PYTHON3-MSGBASE.deb" >&2
  exit 2
fi
programs=$1
shared=$2
dev=$3
python=$4
problems=0
problem() { echo "$me: $*" >&2; problems=$((problems + 1)); }

version=$(dpkg-deb -f "$programs" Version)
arch=$(dpkg-deb -f "$programs" Architecture)
for pair in "dunmark:$programs" "libmsgbase1:$shared" "libmsgbase-dev:$dev" \
            "python3-msgbase:$python"; do
  name=${pair%%:*}
  deb=${pair#*:}
  deb_arch=$arch
  [ "$name" = python3-msgbase ] && deb_arch=all
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || problem "$deb: the package is not named $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || problem "$deb: not version $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$deb_arch" ] || problem "$deb: not for $deb_arch"
  [ "$(basename "$deb")" = "${name}_${version}_${deb_arch}.deb" ] ||
    problem "$deb: the file name is not ${name}_${version}_${deb_arch}.deb"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || problem "$deb: no Maintainer"
done
depends=$(dpkg-deb -f "$programs" Depends)
echo "$depends" | grep -q 'libc6' || problem "$programs: Depends names no libc6 (shlibdeps not run?)"
echo "$depends" | grep -q 'libmsgbase' && problem "$programs: depends on a library package: $depends"
shared_depends=$(dpkg-deb -f "$shared" Depends)
echo "$shared_depends" | grep -q 'libstdc++6' ||
  problem "$shared: Depends names no libstdc++6 (shlibdeps not run?): $shared_depends"
for deb in "$dev" "$python"; do
  dpkg-deb -f "$deb" Depends | grep -qF "libmsgbase1 (= $version)" ||
    problem "$deb: does not depend on libmsgbase1 (= $version)"
done
dpkg-deb -f "$python" Depends | grep -q 'python3' || problem "$python: does not depend on python3"
[ "$(dpkg-deb -I "$shared" shlibs 2>/dev/null)" = "libmsgbase 1 libmsgbase1 (>= $version)" ] ||
  problem "$shared: no shlibs file \"libmsgbase 1 libmsgbase1 (>= $version)\""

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
expected_shared=$(sort <<EOF
$lib/libmsgbase.so.1
$lib/libmsgbase.so.1.$(echo "$version" | cut -d. -f2-)
./usr/share/doc/libmsgbase1/changelog.gz
./usr/share/doc/libmsgbase1/copyright
EOF
)
got=$(files_of "$shared")
[ "$got" = "$expected_shared" ] ||
  problem "$shared holds other files than it should: $(echo "$got" | tr '\n' ' ')"
module=./usr/lib/python3/dist-packages/msgbase
expected_python=$(sort <<EOF
$module/__init__.py
$module/_capi.py
$module/_upkeep.py
$module/_values.py
./usr/share/doc/python3-msgbase/changelog.gz
./usr/share/doc/python3-msgbase/copyright
EOF
)
got=$(files_of "$python")
[ "$got" = "$expected_python" ] ||
  problem "$python holds other files than it should: $(echo "$got" | tr '\n' ' ')"
dev_files=$(files_of "$dev")
for path in $lib/libmsgbase.a $lib/libmsgbase.so ./usr/include/msgbase.h \
            $lib/pkgconfig/msgbase.pc $lib/pkgconfig/msgbase-cxx.pc ./usr/share/man/man3/msgbase.3.gz \
            $lib/cmake/msgbase/msgbaseConfig.cmake \
            $lib/cmake/msgbase/msgbaseConfigVersion.cmake $lib/cmake/msgbase/msgbaseTargets.cmake \
            ./usr/include/dunmark/msgbase/msgbase.h ./usr/include/dunmark/msgbase/post.h \
            ./usr/include/dunmark/platform/file.h \
            ./usr/share/doc/libmsgbase-dev/copyright ./usr/share/doc/libmsgbase-dev/changelog.gz; do
  echo "$dev_files" | grep -qx "$path" || problem "$dev: no ${path#.}"
done
# Under /usr/lib and /usr/include only the project's names: libmsgbase.a,
# libmsgbase.so, msgbase.pc, msgbase-cxx.pc, cmake/msgbase/, msgbase.h,
# include/dunmark/; msgbase(3) pages.
generic=$(echo "$dev_files" | grep -v -e "^$lib/libmsgbase\.a$" -e "^$lib/libmsgbase\.so$" \
            -e "^$lib/pkgconfig/msgbase\(-cxx\)\?\.pc$" -e "^$lib/cmake/msgbase/[^/]*\.cmake$" \
            -e '^\./usr/include/msgbase\.h$' -e '^\./usr/include/dunmark/[a-z]*/[a-z_0-9]*\.h$' \
            -e '^\./usr/share/man/man3/msgbase[a-z_]*\.3\.gz$' -e '^\./usr/share/doc/libmsgbase-dev/')
[ -z "$generic" ] || problem "$dev holds files outside its own names: $generic"
for private in msgbase/record.h platform/syscalls.h platform/stream_buffer.h; do
  echo "$dev_files" | grep -qx "./usr/include/dunmark/$private" && problem "the private header $private is installed"
done

unpacked=$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX") || exit 1
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$programs" "$unpacked/programs"
# The two library packages side by side, as they are installed (the -dev
# package's libmsgbase.so links to libmsgbase1's libmsgbase.so.1).
dpkg-deb -x "$shared" "$unpacked/dev"
dpkg-deb -x "$dev" "$unpacked/dev"
dpkg-deb -x "$python" "$unpacked/python"
libdir="$unpacked/dev/usr/lib/$multiarch"
sh "$(dirname "$0")/check-exports.sh" "$libdir/libmsgbase.so.1" ||
  problem "$shared: the library's SONAME or exports are not what they should be"

for program in dunmark mbtool; do
  file "$unpacked/programs/usr/bin/$program" | grep -q ', stripped' ||
    problem "/usr/bin/$program is not stripped"
  said=$("$unpacked/programs/usr/bin/$program" --version 2>&1)
  [ "$said" = "$program $version" ] || problem "$program --version says \"$said\", not \"$program $version\""
done
manual_pages=$(ls "$unpacked"/programs/usr/share/man/man1/*.gz "$unpacked"/dev/usr/share/man/man3/*.gz)
for gz in $manual_pages "$unpacked"/*/usr/share/doc/*/changelog.gz; do
  gzip -t "$gz" 2>/dev/null || problem "${gz#"$unpacked"} is not a valid gzip file"
done
for name in dunmark libmsgbase1 libmsgbase-dev python3-msgbase; do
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
for page in $manual_pages; do
  th=$(zcat "$page" | head -n 1)
  case $th in
    ".TH "*" "[13]" $released \"dunmark $version\""*) ;;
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
# include directory (so none includes a header left out); <msgbase.h> as
# C99 and as C++.
cc=${CC:-cc}
cxx=${CXX:-c++}
include="$unpacked/dev/usr/include/dunmark"
for header in "$include"/*/*.h; do
  name=${header#"$include/"}
  printf '#include "%s"\n' "$name" >"$unpacked/alone.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$include" "$unpacked/alone.cpp" >"$unpacked/alone.log" 2>&1 ||
    problem "the header $name does not compile alone: $(head -n 3 "$unpacked/alone.log")"
done
printf '#include <msgbase.h>\n' >"$unpacked/alone.c"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$unpacked/dev/usr/include" \
  "$unpacked/alone.c" >"$unpacked/alone.log" 2>&1 ||
  problem "<msgbase.h> does not compile alone as C99: $(head -n 3 "$unpacked/alone.log")"
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ -I"$unpacked/dev/usr/include" \
  "$unpacked/alone.c" >"$unpacked/alone.log" 2>&1 ||
  problem "<msgbase.h> does not compile alone as C++: $(head -n 3 "$unpacked/alone.log")"

# Programs of someone else's, against the unpacked library packages alone:
# with find_package(msgbase), and with pkg-config; each is built, linked and
# run. consumer (C++, msgbase::cxx, msgbase-cxx) creates a base and posts
# into it; upkeep (C++, msgbase::cxx) drives check, backup and a stopped pack;
# list (C, msgbase::msgbase, msgbase) lists a base made by the packaged
# mbtool, and refuses it once its header is damaged.
consumer_source="$(cd "$(dirname "$0")" && pwd)/consumer"
mbtool="$unpacked/programs/usr/bin/mbtool"
export LD_LIBRARY_PATH="$libdir"
run_consumer() {
  echo "The message text." >"$unpacked/body.txt"
  rm -f "$unpacked"/MAIL.*
  posted=$("$1" "$unpacked/MAIL" "$unpacked/body.txt" 2>&1)
  [ "$posted" = "messages: 1" ] || problem "the consumer built with $2 printed: $posted"
}
# make_base NAME SUBJECT FOR: the base $unpacked/NAME made anew by the
# packaged mbtool, holding one message from Sysop to A User with SUBJECT and
# the text "Hello."; false (the problem counted) when it can't be made.
make_base() {
  rm -f "$unpacked/$1".*
  "$mbtool" create "$unpacked/$1" &&
    echo "Hello." | "$mbtool" post "$unpacked/$1" --to "A User" --to-number 2 --from Sysop \
      --from-number 1 --subject "$2" >/dev/null ||
    { problem "the packaged mbtool could not make a base for $3"; return 1; }
}
run_list() {
  make_base LIST "Hello from C" "the C program" || return
  listed=$("$1" "$unpacked/LIST" 2>&1)
  [ "$listed" = "1 Sysop -> A User: Hello from C" ] || problem "list built with $2 printed: $listed"
  printf 'X' | dd of="$unpacked/LIST.SHD" bs=1 seek=0 conv=notrunc 2>/dev/null
  refused=$("$1" "$unpacked/LIST" 2>&1)
  [ "$refused" = "list: $unpacked/LIST.SHD is not a message base (wrong signature)" ] ||
    problem "list built with $2 did not refuse a damaged base with a sentence: $refused"
}
if cmake -S "$consumer_source" -B "$unpacked/consumer" -DCMAKE_PREFIX_PATH="$unpacked/dev/usr" \
     -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     >"$unpacked/consumer.log" 2>&1 &&
   cmake --build "$unpacked/consumer" >>"$unpacked/consumer.log" 2>&1; then
  run_consumer "$unpacked/consumer/consumer" "find_package(msgbase), msgbase::cxx"
  rm -f "$unpacked"/MAIL.* "$unpacked"/COPY.*
  upkept=$("$unpacked/consumer/upkeep" "$unpacked/MAIL" "$unpacked/COPY" "$unpacked/body.txt" 2>&1)
  [ "$upkept" = "upkeep: sound" ] || problem "the upkeep consumer printed: $upkept"
  run_list "$unpacked/consumer/list" "find_package(msgbase), msgbase::msgbase"
else
  problem "programs using find_package(msgbase) do not build: $(tail -n 5 "$unpacked/consumer.log")"
fi
pc_dir="$libdir/pkgconfig"
pkg_config() {
  PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR="$unpacked/dev" \
    pkg-config "$@" 2>&1
}
# shellcheck disable=SC2086
if flags=$(pkg_config --cflags --libs msgbase-cxx) &&
   "$cxx" -std=c++20 -o "$unpacked/consumer-pc" "$consumer_source/consumer.cpp" $flags \
     >"$unpacked/consumer-pc.log" 2>&1; then
  run_consumer "$unpacked/consumer-pc" "pkg-config msgbase-cxx"
else
  problem "a program using pkg-config msgbase-cxx does not build: $flags $(tail -n 5 "$unpacked/consumer-pc.log" 2>/dev/null)"
fi
# shellcheck disable=SC2086
if flags=$(pkg_config --cflags --libs msgbase) &&
   "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -o "$unpacked/list-pc" "$consumer_source/list.c" \
     $flags >"$unpacked/list-pc.log" 2>&1; then
  run_list "$unpacked/list-pc" "pkg-config msgbase"
else
  problem "a C99 program using pkg-config msgbase does not build: $flags $(tail -n 5 "$unpacked/list-pc.log" 2>/dev/null)"
fi
# The C program as C++, with the C++ headers included before it.
# shellcheck disable=SC2086
if flags=$(pkg_config --cflags --libs msgbase msgbase-cxx) &&
   "$cxx" -std=c++20 -Wall -Wextra -Werror -x c++ -include msgbase/msgbase.h -include msgbase/post.h \
     -o "$unpacked/list-cxx" "$consumer_source/list.c" -x none $flags >"$unpacked/list-cxx.log" 2>&1; then
  run_list "$unpacked/list-cxx" "C++ beside the C++ headers"
else
  problem "the C program does not build as C++ beside the C++ headers: $flags $(tail -n 5 "$unpacked/list-cxx.log" 2>/dev/null)"
fi
unset LD_LIBRARY_PATH

# The Python module of the package over the library beside it (run_module
# DIST-PACKAGES LIBDIR WHERE): it lists and reads a base the packaged mbtool
# made, posts into it, and refuses it once its header is damaged.
run_module() {
  make_base PY "Hello from Python" "the Python module" || return
  said=$(PYTHONPATH="$1" LD_LIBRARY_PATH="$2" python3 -B -c '
import sys, msgbase
with msgbase.Base(sys.argv[1]) as base:
    m = next(base.messages())
    print(m["number"], m["from"], "->", m["to"] + ":", m["subject"], base.read(1)["body"].strip())
with msgbase.Base(sys.argv[1], read_only=False) as base:
    print(base.post(to="x", to_number=1, from_="y", from_number=2, subject="z", body=b"t"))
with open(sys.argv[1] + ".SHD", "r+b") as shd:
    shd.write(b"X")
try:
    msgbase.Base(sys.argv[1])
except msgbase.Error as e:
    print(e.name, e.sentence)
print(msgbase.__file__.startswith(sys.argv[2]))
' "$unpacked/PY" "$1" 2>&1)
  expected="1 Sysop -> A User: Hello from Python Hello.
2
NOT_A_BASE $unpacked/PY.SHD is not a message base (wrong signature)
True"
  [ "$said" = "$expected" ] || problem "the Python module $3 printed: $said"
}
run_module "$unpacked/python/usr/lib/python3/dist-packages" "$libdir" "of the unpacked package"

# Debian's own checks: no error and no warning (informational tags shown).
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$programs" "$shared" "$dev" "$python" \
    >"$unpacked/lintian.log" 2>&1 ||
    problem "lintian reports: $(grep -v 'running with root privileges' "$unpacked/lintian.log")"
  grep -v 'running with root privileges' "$unpacked/lintian.log" | sed "s/^/$me: lintian: /" >&2
else
  echo "$me: lintian is not installed, so Debian's own checks were not run" >&2
fi

# Install and removal by dpkg in a scratch root with a database of its own,
# which knows the libraries the programs and the library depend on as the
# machine has them.
root="$unpacked/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/available"
libraries=$(echo "$depends, $shared_depends, python3" | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' |
  grep . | tr '\n' ' ')
# shellcheck disable=SC2086
dpkg-query -s $libraries 2>/dev/null >"$admin/status"
dpkg_root() {
  if [ "$(id -u)" -eq 0 ]; then
    dpkg --root="$root" "$@"
  else
    dpkg --root="$root" --force-not-root "$@"
  fi
}
if dpkg_root -i "$programs" "$shared" "$dev" "$python" >"$unpacked/dpkg.log" 2>&1; then
  for path in usr/bin/dunmark usr/bin/mbtool usr/lib/$multiarch/libmsgbase.a \
              usr/lib/$multiarch/libmsgbase.so.1 usr/include/msgbase.h \
              usr/lib/$multiarch/pkgconfig/msgbase.pc usr/share/man/man1/mbtool.1.gz; do
    [ -f "$root/$path" ] || problem "dpkg -i did not install /$path into the scratch root"
  done
  [ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' dunmark libmsgbase1 libmsgbase-dev \
        python3-msgbase)" = "ii ii ii ii " ] ||
    problem "the packages are not installed and configured in the scratch root"
  run_module "$root/usr/lib/python3/dist-packages" "$root/usr/lib/$multiarch" "installed by dpkg"
  if dpkg_root --purge dunmark libmsgbase-dev python3-msgbase libmsgbase1 \
       >>"$unpacked/dpkg.log" 2>&1; then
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
echo "$me: $programs, $shared, $dev and $python hold what they should; lintian is clean;" \
  "they install and remove cleanly"
