#!/bin/sh
# Unpacks Debian's i386 acpid (the ACPI event daemon, which reads the
# "acpi_event" netlink family, and its client acpi_listen) and the i386
# libraries they load into the directory given: DIR/usr/sbin/acpid,
# DIR/usr/bin/acpi_listen and DIR/libs/ with one file per shared object
# under its soname (Debian's program loader among them; libraries found as
# tools/debian-closure.sh describes).  Packages are fetched with apt-get
# download and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-acpid.sh DIR}
who=debian-acpid
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/acpi_listen

fetch acpid
closure_place acpid usr/sbin/acpid usr/sbin/acpid sbin/acpid
[ -n "$placed" ] || { echo "$who: the package has no acpid" >&2; exit 1; }
closure_place acpid usr/bin/acpi_listen usr/bin/acpi_listen bin/acpi_listen
[ -n "$placed" ] || { echo "$who: the package has no acpi_listen" >&2; exit 1; }
closure_finish
