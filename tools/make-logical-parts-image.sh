#!/bin/sh
# A disk image whose extended partition holds as many logical partitions
# as sfdisk makes (56, slots 5 to 60), 16 sectors each, for the partition
# release tests.
# Usage: tools/make-logical-parts-image.sh OUT.img
set -e
out=$1
rm -f "$out"
truncate -s 4M "$out"
{
  echo "label: dos"
  echo "start=2048, size=6144, type=5"
  i=0
  while [ $i -lt 56 ]; do
    echo "start=$((2050 + i * 24)), size=16, type=83"
    i=$((i + 1))
  done
} | sfdisk -q "$out"
