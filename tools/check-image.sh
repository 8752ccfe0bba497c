#!/bin/sh
# Checks a linked kernel image: boot_entry sits at the link address and the
# image segment is loaded at physical 0x1000000.
set -e
elf=$1
addr=$(nm "$elf" | awk '$3 == "boot_entry" { print $1 }')
[ "$addr" = "c1000000" ] || { echo "check-image: boot_entry at 0x$addr, not 0xc1000000" >&2; exit 1; }
readelf -lW "$elf" | awk '$1 == "LOAD" && $3 == "0xc1000000" && $4 == "0x01000000" { ok = 1 } END { exit !ok }' ||
  { echo "check-image: no segment linked at 0xc1000000 and loaded at 0x1000000" >&2; exit 1; }
