#!/bin/sh
# Unpacks Debian's i386 keyutils (keyctl and request-key) and the i386
# libraries they load (libkeyutils1, libc6) into the directory given:
# DIR/bin/keyctl, DIR/sbin/request-key and DIR/libs/ with one file per
# shared object under its soname, the program loader among them
# (tools/debian-closure.sh resolves them).  Packages are fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-keyutils.sh DIR}
who=debian-keyutils
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch keyutils
for prog in bin/keyctl sbin/request-key; do
  [ -x "$dest/$prog" ] || [ -x "$dest/usr/$prog" ] || { echo "$who: keyutils has no $prog" >&2; exit 1; }
  [ -x "$dest/$prog" ] || { mkdir -p "$(dirname "$dest/$prog")"; cp "$dest/usr/$prog" "$dest/$prog"; }
  resolve "$dest/$prog" keyutils
done
closure_finish
