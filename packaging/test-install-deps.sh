#!/bin/sh
# Tests of install-deps.sh against stand-ins for dpkg-query, apt-get, sudo and
# id, on a PATH that holds only those and the few tools the script uses, so
# nothing is installed for real:
#   sh packaging/test-install-deps.sh
# The stand-ins keep the "installed" packages in a state directory; apt-get
# records each call there.
set -u

script="$(cd "$(dirname "$0")" && pwd)/install-deps.sh"
top=$(mktemp -d "${TMPDIR:-/tmp}/test-install-deps.XXXXXX") || exit 1
trap 'rm -rf "$top"' EXIT
failures=0

fail() {
  echo "FAIL [$case]: $*"
  echo "  stdout:"; sed 's/^/    /' "$dir/out"
  echo "  stderr:"; sed 's/^/    /' "$dir/err"
  echo "  calls:";  sed 's/^/    /' "$dir/calls"
  failures=$((failures + 1))
}

# A fresh machine for one case: installed packages are given as arguments.
machine() {
  case=$1; shift
  dir="$top/$case"
  mkdir -p "$dir/bin" "$dir/state"
  : >"$dir/calls"
  for package in "$@"; do echo "$package" >>"$dir/state/installed"; done
  touch "$dir/state/installed"
  for tool in sh sed tr awk tail tee grep mktemp rm cat env ls sleep; do
    ln -s "$(command -v "$tool")" "$dir/bin/$tool"
  done
  cat >"$dir/bin/dpkg-query" <<EOF
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE...
shift 2
status=0
for p in "\$@"; do
  if grep -qx "\$p" "$dir/state/installed"; then echo "\$p ii "
  elif grep -qx "\$p" "$dir/state/removed" 2>/dev/null; then echo "\$p rc "
  else echo "dpkg-query: no packages found matching \$p" >&2; status=1
  fi
done
exit \$status
EOF
  cat >"$dir/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$* [DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}]" >>"$dir/calls"
for arg in "\$@"; do
  case \$arg in
    update)
      if [ -e "$dir/state/offline" ]; then
        echo "W: Failed to fetch http://archive.invalid/dists/stable/InRelease  Temporary failure resolving 'archive.invalid'"
        echo "W: Some index files failed to download. They have been ignored, or old ones used instead."
      fi
      exit 0 ;;
    install) break ;;
  esac
done
status=0
for p in "\$@"; do
  case \$p in -*|*::*|install) continue ;; esac
  if grep -qx "\$p" "$dir/state/unavailable" 2>/dev/null; then
    echo "E: Unable to locate package \$p" >&2; status=100
  fi
done
[ \$status -eq 0 ] || exit \$status
for p in "\$@"; do
  case \$p in -*|*::*|install) continue ;; esac
  echo "\$p" >>"$dir/state/installed"
done
EOF
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/true"
  cat >"$dir/bin/id" <<EOF
#!/bin/sh
cat "$dir/state/uid" 2>/dev/null || echo 0
EOF
  chmod +x "$dir/bin/dpkg-query" "$dir/bin/apt-get" "$dir/bin/id" "$dir/bin/true"
}

# A sudo that runs the command (as the caller: enough for the stand-ins).
# With "password" it refuses -n the way sudo does without a cached password,
# and -v (asking for the password) succeeds only on a terminal; after that it
# runs commands without -n too. With "refused" the caller may not use sudo.
with_sudo() {
  cat >"$dir/bin/sudo" <<EOF
#!/bin/sh
echo "sudo \$*" >>"$dir/calls.sudo"
mode="${1:-}"
if [ "\$mode" = refused ]; then echo "sudo: you are not in the sudoers file" >&2; exit 1; fi
if [ "\$1" = -v ]; then
  [ -t 0 ] || { echo "sudo: a terminal is required to read the password" >&2; exit 1; }
  : >"$dir/state/sudo-validated"
  exit 0
fi
if [ "\$1" = -n ]; then
  shift
  if [ "\$mode" = password ]; then echo "sudo: a password is required" >&2; exit 1; fi
elif [ "\$mode" = password ] && [ ! -e "$dir/state/sudo-validated" ]; then
  echo "sudo: the password was not asked for first" >&2; exit 1
fi
exec "\$@"
EOF
  chmod +x "$dir/bin/sudo"
}

# Runs the script with the machine's PATH; exit status in $status. The
# package manager's locks are the machine's own (none held unless a case
# holds one).
run() {
  status=0
  : >>"$dir/state/lock-table"
  PATH="$dir/bin" TMPDIR="$dir" INSTALL_DEPS_LOCKS="$dir/state/lock" \
    INSTALL_DEPS_LOCK_TABLE="$dir/state/lock-table" \
    "$dir/bin/sh" "$script" "$@" >"$dir/out" 2>"$dir/err" || status=$?
}

# Another program holds the lock file, as the kernel's lock table lists it.
hold_lock() {
  : >"$dir/state/lock"
  inode=$(ls -di "$dir/state/lock" | awk '{ print $1 }')
  echo "1: POSIX  ADVISORY  WRITE $$ fe:01:$inode 0 EOF" >"$dir/state/lock-table"
}

# The same with standard input a terminal (through script(1)), as when make
# is run by hand.
run_on_terminal() {
  printf 'PATH="%s" TMPDIR="%s" "%s" "%s"' "$dir/bin" "$dir" "$dir/bin/sh" "$script" >"$dir/command"
  for arg in "$@"; do printf ' "%s"' "$arg" >>"$dir/command"; done
  printf ' >"%s" 2>"%s"; echo $? >"%s"\n' "$dir/out" "$dir/err" "$dir/status" >>"$dir/command"
  script -qec "sh $dir/command" /dev/null </dev/null >/dev/null 2>&1
  status=$(cat "$dir/status" 2>/dev/null || echo "none (script(1) failed)")
}

list() {
  file="$dir/$1"; shift
  printf '%s\n' "$@" >"$file"
  echo "$file"
}

calls_matching() { grep -c -- "$1" "$dir/calls" || true; }

# Everything installed: silent, one look, no apt-get.
machine all-installed cmake g++ libgtest-dev
build=$(list build.txt "# the build" cmake "g++   # compiler" "" "  libgtest-dev")
run "$build"
[ $status -eq 0 ] || fail "exit status $status, expected 0"
[ -s "$dir/out" ] || [ -s "$dir/err" ] && fail "printed something"
[ -s "$dir/calls" ] && fail "ran apt-get"

# As root, two missing packages of two lists (one already installed, one
# removed with its configuration files left): announced, one update, one
# install of just those, the packages that are there are left alone.
machine root-installs cmake
echo nlohmann-json3-dev >"$dir/state/removed"
build=$(list build.txt cmake nlohmann-json3-dev)
bench=$(list bench.txt cmake strace)
run "$build" "$bench"
[ $status -eq 0 ] || fail "exit status $status, expected 0"
grep -q "^Installing the missing Debian packages: nlohmann-json3-dev strace$" "$dir/out" ||
  fail "no announcement of what it installs"
[ "$(calls_matching ' update ')" -eq 1 ] || fail "apt-get update not run exactly once"
grep -q "^apt-get -q .* update \[DEBIAN_FRONTEND=noninteractive\]$" "$dir/calls" ||
  fail "apt-get update not run non-interactively"
grep -q "^apt-get .* install -y --no-install-recommends nlohmann-json3-dev strace \[DEBIAN_FRONTEND=noninteractive\]$" \
  "$dir/calls" || fail "apt-get install not run for exactly the missing packages"
[ "$(sed -n 1p "$dir/calls" | grep -c update)" -eq 1 ] || fail "install ran before update"
# A second run finds everything and is silent.
: >"$dir/calls"
run "$build" "$bench"
[ $status -eq 0 ] && [ ! -s "$dir/out" ] && [ ! -s "$dir/calls" ] || fail "second run not silent"

# Not root, sudo without a password: apt-get through sudo -n.
machine sudo-installs cmake
echo 1000 >"$dir/state/uid"
with_sudo
run "$(list build.txt cmake g++)"
[ $status -eq 0 ] || fail "exit status $status, expected 0"
grep -q "^sudo -n env DEBIAN_FRONTEND=noninteractive apt-get .* install -y --no-install-recommends g++$" \
  "$dir/calls.sudo" || fail "install not run through sudo -n"
grep -qx "g++" "$dir/state/installed" || fail "g++ not installed"

# Not root, sudo wants a password and make runs on a terminal: sudo asks for
# it once (sudo -v), then apt-get runs through sudo.
machine sudo-asks-password cmake
echo 1000 >"$dir/state/uid"
with_sudo password
run_on_terminal "$(list build.txt cmake g++)"
[ "$status" = 0 ] || fail "exit status $status, expected 0"
grep -q "sudo asks for your password" "$dir/err" || fail "does not say that sudo will ask for the password"
grep -qx "sudo -v" "$dir/calls.sudo" || fail "sudo not asked to take the password"
grep -q "^sudo env DEBIAN_FRONTEND=noninteractive apt-get .* install -y --no-install-recommends g++$" \
  "$dir/calls.sudo" || fail "install not run through sudo"
grep -qx "g++" "$dir/state/installed" || fail "g++ not installed"

# Not root, and sudo wants a password with no terminal to ask on, or the
# caller may not use sudo (even on a terminal), or there is no sudo at all:
# one message with the command to run, exit 1, nothing run.
for variant in password refused no-sudo; do
  machine "not-root-$variant" cmake
  echo 1000 >"$dir/state/uid"
  [ $variant != no-sudo ] && with_sudo $variant
  if [ $variant = refused ]; then
    run_on_terminal "$(list build.txt cmake nlohmann-json3-dev libgtest-dev)"
  else
    run "$(list build.txt cmake nlohmann-json3-dev libgtest-dev)"
  fi
  [ $status -eq 1 ] || fail "exit status $status, expected 1"
  grep -q "^    apt-get update && apt-get install nlohmann-json3-dev libgtest-dev$" "$dir/err" ||
    fail "no apt-get install command for the missing packages"
  grep -q "needed and not installed: nlohmann-json3-dev libgtest-dev$" "$dir/err" ||
    fail "the missing packages are not named"
  [ -s "$dir/calls" ] && fail "ran apt-get"
  [ -e "$dir/calls.sudo" ] && grep -q apt-get "$dir/calls.sudo" && fail "ran apt-get through sudo"
done

# The archive can't be reached: the package and the reason are named, exit 1;
# the next run (archive back) tries again and succeeds.
machine offline cmake
touch "$dir/state/offline"
echo libgtest-dev >"$dir/state/unavailable"
build=$(list build.txt cmake libgtest-dev)
run "$build"
[ $status -eq 1 ] || fail "exit status $status, expected 1"
grep -q "could not install: libgtest-dev$" "$dir/err" || fail "the package is not named"
grep -q "E: Unable to locate package libgtest-dev" "$dir/err" || fail "apt-get's reason is not repeated"
grep -q "Temporary failure resolving" "$dir/err" || fail "the fetch failure is not repeated"
rm "$dir/state/offline" "$dir/state/unavailable"
: >"$dir/calls"
run "$build"
[ $status -eq 0 ] || fail "retry: exit status $status, expected 0"
[ "$(calls_matching ' install ')" -eq 1 ] || fail "retry did not install"

# apt-get reports success but the package is still not there: a failure.
machine silent-failure
cat >"$dir/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$dir/calls"
exit 0
EOF
run "$(list build.txt hello)"
[ $status -eq 1 ] || fail "exit status $status, expected 1"
grep -q "could not install: hello$" "$dir/err" || fail "the package is not named"
grep -q "apt-get install with status 0" "$dir/err" || fail "no reason given"

# A list that can't be read is named; nothing is installed.
machine unreadable-list
run "$dir/no-such-list.txt"
[ $status -eq 1 ] || fail "exit status $status, expected 1"
grep -q "can't read the package list $dir/no-such-list.txt" "$dir/err" || fail "the list is not named"
[ -s "$dir/calls" ] && fail "ran apt-get"

# Another installation holds the lock while it unpacks a package the list
# names: the script says so, waits, looks again and finds it installed.
machine lock-held cmake
hold_lock
build=$(list build.txt cmake g++)
( sleep 2; echo g++ >>"$dir/state/installed"; : >"$dir/state/lock-table" ) &
run "$build"
wait
[ $status -eq 0 ] || fail "exit status $status, expected 0"
grep -q "holds $dir/state/lock: waiting for it to finish" "$dir/err" || fail "no word of the wait"
[ -s "$dir/calls" ] && fail "ran apt-get although the other installation installed g++"
# Everything installed: no wait and no word, even while the lock is held.
hold_lock
run "$build"
[ $status -eq 0 ] && [ ! -s "$dir/err" ] && [ ! -s "$dir/calls" ] || fail "waited with nothing missing"

# A lock that stays held: the script gives up after the time given, names
# the lock, and installs nothing.
machine lock-stays cmake
hold_lock
status=0
PATH="$dir/bin" TMPDIR="$dir" INSTALL_DEPS_LOCKS="$dir/state/lock" \
  INSTALL_DEPS_LOCK_TABLE="$dir/state/lock-table" INSTALL_DEPS_LOCK_WAIT=2 \
  "$dir/bin/sh" "$script" "$(list build.txt cmake g++)" >"$dir/out" 2>"$dir/err" || status=$?
[ $status -eq 1 ] || fail "exit status $status, expected 1"
grep -q "$dir/state/lock was still held after 2 seconds" "$dir/err" || fail "the lock is not named"
[ -s "$dir/calls" ] && fail "ran apt-get"

# No dpkg-query (not Debian): the packages are named, the build goes on.
machine no-dpkg
rm "$dir/bin/dpkg-query"
run "$(list build.txt cmake g++)"
[ $status -eq 0 ] || fail "exit status $status, expected 0"
grep -q "no dpkg-query.*: cmake g++$" "$dir/err" || fail "the packages are not named"
[ -s "$dir/calls" ] && fail "ran apt-get"

if [ $failures -ne 0 ]; then
  echo "$failures case(s) of install-deps.sh failed"
  exit 1
fi
echo "install-deps.sh: all cases passed"
