#!/bin/sh
# Unpacks Debian's i386 hwclock and wdctl and the i386 libraries they load
# into the directory given: DIR/usr/sbin/hwclock, DIR/usr/bin/wdctl and
# DIR/libs/ with one file per shared object under its soname (Debian's
# program loader among them), the set a boot archive carries (libraries
# found as tools/debian-closure.sh describes).  The packages are the ones
# that own the host's hwclock and wdctl, so their names are never written
# here.  Packages are fetched with apt-get download and unpacked with
# dpkg-deb, never installed.  Needs the i386 architecture added
# (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-clock-tools.sh DIR}
who=debian-clock-tools
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/wdctl

# owner_of PROGRAM: the package owning the host's PROGRAM, under its path
# or, on a merged-/usr host, under the path without /usr.
owner_of() {
  path=$(readlink -f "$(command -v "$1" || echo "/usr/sbin/$1")")
  { dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null; } | sed -n '1s/:.*//p'
}

for program in hwclock wdctl; do
  package=$(owner_of $program)
  [ -n "$package" ] || { echo "$who: no host package owns $program" >&2; exit 1; }
  fetch "$package"
  case $program in
    hwclock) want=usr/sbin/hwclock ;;
    *) want=usr/bin/$program ;;
  esac
  closure_place "$package" "$want" usr/sbin/$program sbin/$program usr/bin/$program bin/$program
  [ -n "$placed" ] || { echo "$who: the package $package has no $program" >&2; exit 1; }
done
closure_finish
