#!/bin/sh
# Builds the kernel and boots it under QEMU on the serial console
# (Ctrl-A X quits).  Arguments are added to the kernel command line.
# NOLVO_QEMU adds QEMU options (e.g. "-m 1G -s -S" for the gdb stub).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NOLVO_BUILD:-$top/build}
"$top/tools/setup.sh" "$build" || exit 1
cmake -S "$top" -B "$build" -G Ninja >/dev/null || exit 1
cmake --build "$build" || exit 1
exec qemu-system-i386 -kernel "$build/nolvo-boot.elf" \
  -append "earlyprintk=serial,ttyS0,115200 $*" -nographic -no-reboot -m 256M ${NOLVO_QEMU:-}
