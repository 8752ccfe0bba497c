#!/bin/sh
# Unpacks Debian's i386 bpftool (lists, dumps and test-runs BPF programs,
# maps and type descriptions through the bpf() call) and the i386
# libraries it loads (libelf, zlib, libcap and the C library) into the
# directory given: DIR/sbin/bpftool, and DIR/libs/ with one file per shared
# object under its soname (the program loader among them).  The
# libraries are found from the NEEDED entries (tools/debian-closure.sh).
# Packages are fetched with apt-get download and unpacked with dpkg-deb,
# never installed.  Needs the i386 architecture added (tools/debian-libs.sh
# does).
set -e
dest=${1:?usage: debian-bpftool.sh DIR}
who=debian-bpftool
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch bpftool
closure_place bpftool sbin/bpftool usr/sbin/bpftool sbin/bpftool usr/bin/bpftool
[ -n "$placed" ] || { echo "debian-bpftool: bpftool has no bpftool program" >&2; exit 1; }
closure_finish
