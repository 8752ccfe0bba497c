#!/bin/sh
# Partitioned disk images made by the host's partitioning tools for the
# partition tests: OUT/mbr.img (sfdisk: two primaries and an extended
# partition holding three logicals) and OUT/gpt.img (sgdisk: two named
# entries with fixed unique identifiers), 8 MiB each.
# Usage: tools/make-part-images.sh OUT
set -e
out=$1
mkdir -p "$out"
rm -f "$out/mbr.img" "$out/gpt.img"
truncate -s 8M "$out/mbr.img"
sfdisk -q "$out/mbr.img" <<'TABLE'
label: dos
label-id: 0x1234abcd
start=2048, size=2048, type=83
start=4096, size=2048, type=83
start=6144, size=8192, type=5
start=7168, size=1024, type=83
start=9216, size=1024, type=83
start=11264, size=1024, type=83
TABLE
truncate -s 8M "$out/gpt.img"
sgdisk -o "$out/gpt.img" >/dev/null
sgdisk -n 1:2048:4095 -c 1:boot -u 1:0fc63daf-8483-4772-8e79-3d69d8477de4 \
       -n 2:4096:8191 -c 2:rootfs -u 2:6a8b1f2e-3c4d-4e5f-8a9b-0c1d2e3f4a5b "$out/gpt.img" >/dev/null 2>&1
