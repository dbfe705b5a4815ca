#!/bin/sh
# Installs the Debian packages of the given lists that are not installed yet:
#   sh packaging/install-deps.sh packaging/packages-build.txt [LIST...]
# A list holds one package a line; "#" starts a comment. When everything is
# installed it prints nothing and takes a single dpkg-query. Otherwise it says
# what it installs and runs apt-get update (once) and apt-get install, as root
# directly or through sudo: sudo asks for the password only when run from a
# terminal. Without root or a usable sudo it prints the command to run as
# root and fails. When an install fails it names
# the packages still missing and apt-get's reason, and fails: nothing has been
# configured yet, so the next run tries again.
# When something looks missing while another apt-get or dpkg holds the
# package manager's lock, it waits for that (up to 15 minutes), saying so,
# then looks again before it installs.
# Without dpkg-query (not a Debian system) it only says what the build needs.
set -uf

me="install-deps.sh"

if [ $# -eq 0 ]; then
  echo "usage: sh packaging/install-deps.sh LIST..." >&2
  exit 2
fi
for list in "$@"; do
  if [ ! -f "$list" ] || [ ! -r "$list" ]; then
    echo "$me: can't read the package list $list" >&2
    exit 1
  fi
done

# The packages of all lists, in order, each once.
wanted=$(sed -e 's/#.*//' "$@" | tr -s ' \t\r' '\n\n\n' | awk 'NF && !seen[$1]++ { print $1 }')
if [ -z "$wanted" ]; then
  exit 0
fi
wanted=$(echo $wanted)

# Prints the packages of $wanted that are not installed, on one line.
not_installed() {
  # Status "ii" (or "hi", held): installed and configured. Unknown packages
  # print nothing on standard output, so they count as missing too.
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $wanted 2>/dev/null |
              awk 'length($2) == 2 && substr($2, 2, 1) == "i" { print $1 }')
  missing=
  for package in $wanted; do
    case " $(echo $installed) " in
      *" $package "*) ;;
      *) missing="$missing $package" ;;
    esac
  done
  echo $missing
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$me: no dpkg-query, so the packages are not checked; make sure these are installed" \
       "(Debian names, listed in $*): $wanted" >&2
  exit 0
fi

# The package manager's locks (apt-get and dpkg take fcntl locks on these
# files) and the kernel's table of held locks. Overridable for the tests.
locks=${INSTALL_DEPS_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
lock_table=${INSTALL_DEPS_LOCK_TABLE:-/proc/locks}
lock_wait=${INSTALL_DEPS_LOCK_WAIT:-900}

# Prints "FILE PID" for the first lock file another process holds, else
# nothing. A lock is matched by the file's inode in the lock table (the
# sixth field, MAJOR:MINOR:INODE); waiters ("->") hold nothing.
lock_holder() {
  [ -r "$lock_table" ] || return 0
  for file in $locks; do
    [ -e "$file" ] || continue
    inode=$(ls -di "$file" 2>/dev/null | awk '{ print $1 }')
    [ -n "$inode" ] || continue
    pid=$(awk -v inode="$inode" '$2 != "->" { n = split($6, id, ":"); if (n == 3 && id[3] == inode) { print $5; exit } }' "$lock_table")
    if [ -n "$pid" ]; then
      echo "$file $pid"
      return 0
    fi
  done
}

# Waits while another apt-get or dpkg holds the package manager's locks (its
# packages would look half-installed, and apt-get would find the lock
# taken), saying so once and every minute; fails after $lock_wait seconds.
wait_for_package_manager() {
  waited=0
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    file=${holder% *}
    pid=${holder#* }
    if [ $((waited % 60)) -eq 0 ]; then
      name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "another program")
      echo "$me: $name (process $pid) holds $file: waiting for it to finish" \
           "(${waited} of ${lock_wait} seconds)" >&2
    fi
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "$me: $file was still held after $lock_wait seconds; run make again when the" \
           "other installation is done" >&2
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# What looks missing may be what another installation is unpacking right
# now: once it is done, look again.
missing=$(not_installed)
if [ -n "$missing" ]; then
  wait_for_package_manager
  missing=$(not_installed)
fi
if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
  as_root="sudo -n"
elif command -v sudo >/dev/null 2>&1 && [ -t 0 ] &&
     echo "Installing the Debian packages $missing needs root: sudo asks for your password." >&2 &&
     sudo -v; then
  as_root="sudo"
else
  {
    echo "$me: these Debian packages are needed and not installed: $missing"
    echo "Installing them needs root, and sudo is not there or can't be used here. As root, run"
    echo "    apt-get update && apt-get install $missing"
    echo "then run make again."
  } >&2
  exit 1
fi

echo "Installing the missing Debian packages: $missing"

log=$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX") || exit 1
trap 'rm -f "$log" "$log.status"' EXIT
trap 'exit 1' HUP INT TERM

# Runs apt-get as root with the given arguments; its output goes to the
# terminal and to $log. Returns apt-get's exit status.
apt() {
  { $as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 "$@" \
      </dev/null 2>&1; echo "exit $?" >>"$log.status"; } | tee -a "$log"
  status=$(tail -n 1 "$log.status" | sed 's/^exit //')
  rm -f "$log.status"
  return "$status"
}

wait_for_package_manager
apt update
update_status=$?
wait_for_package_manager
apt install -y --no-install-recommends $missing
install_status=$?

still=$(not_installed)
if [ -n "$still" ]; then
  # apt-get's errors (and its warnings about package lists it couldn't fetch)
  # say why.
  reasons=$(grep -E '^(E: |W: Failed to fetch|W: Some index files failed)' "$log" | awk '!seen[$0]++')
  {
    echo
    echo "$me: could not install: $still"
    if [ -n "$reasons" ]; then
      echo "apt-get said:"
      echo "$reasons" | sed 's/^/    /'
    else
      echo "apt-get update exited with status $update_status, apt-get install with status $install_status."
    fi
    echo "Nothing has been configured; run make again once the package archive can be reached,"
    echo "or install the packages by hand: apt-get install $still"
  } >&2
  exit 1
fi
echo "Installed: $missing"
exit 0
