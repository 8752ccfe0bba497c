#!/bin/sh
# The f2fs write benchmark's disks: OUT/vol.img, a 256 MiB volume of
# mkfs.f2fs filled by sload.f2fs with one empty file "bench", and OUT/raw.img,
# a 64 MiB raw disk for the baseline.
# Usage: tools/make-f2fs-bench-images.sh OUT
set -e
out=$1
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$out"
mkdir -p "$out/tree"
: > "$out/tree/bench"
truncate -s 256M "$out/vol.img"
mkfs.f2fs -q -f "$out/vol.img"
sload.f2fs -f "$out/tree" "$out/vol.img" > /dev/null
truncate -s 64M "$out/raw.img"
rm -rf "$out/tree"
