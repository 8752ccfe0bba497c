#!/bin/sh
# Checks a linked kernel image: boot_entry sits at the link address and the
# image segment is loaded at physical 0x1000000.  With a second argument, a
# size in MiB, also checks that the image (up to the end of its
# early-allocation area) fits in that many MiB.
set -e
elf=$1
addr=$(nm "$elf" | awk '$3 == "boot_entry" { print $1 }')
[ "$addr" = "c1000000" ] || { echo "check-image: boot_entry at 0x$addr, not 0xc1000000" >&2; exit 1; }
readelf -lW "$elf" | awk '$1 == "LOAD" && $3 == "0xc1000000" && $4 == "0x01000000" { ok = 1 } END { exit !ok }' ||
  { echo "check-image: no segment linked at 0xc1000000 and loaded at 0x1000000" >&2; exit 1; }
if [ -n "$2" ]; then
  end=$(nm "$elf" | awk '$3 == "_end" { print $1 }')
  size=$((0x$end - 0xc1000000))
  [ "$size" -le $(($2 * 1048576)) ] ||
    { echo "check-image: $elf takes $((size / 1024)) KiB, more than $2 MiB (see its .map for what keeps it large)" >&2; exit 1; }
fi
exit 0
