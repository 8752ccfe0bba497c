#!/bin/sh
# The Fusion MPT disk boot test: boots with a fresh zeroed 32 MiB image as
# a scsi-hd behind QEMU's SAS1068, then checks on the host what the guest
# wrote: the pattern (the first MiB of `seq 1 200000`) at sector 2048 and
# the line written after the hard reset at sector 4096.
# Usage: tools/mpt-disk-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
rm -rf "$work"
mkdir -p "$work"
dd if=/dev/zero of="$work/disk.img" bs=1M count=32 status=none
python3 "$@" --qemu-args "-device mptsas1068,id=s0 \
 -drive file=$work/disk.img,format=raw,if=none,id=d0 -device scsi-hd,bus=s0.0,drive=d0"
seq 1 200000 | head -c 1048576 >"$work/pat"
dd if="$work/disk.img" of="$work/back" bs=512 skip=2048 count=2048 status=none
cmp "$work/pat" "$work/back"
echo "the pattern matches at sector 2048"
dd if="$work/disk.img" bs=512 skip=4096 count=1 status=none | head -c 16 | grep -q "^mpt-after-reset$"
echo "the line written after the hard reset is there"
rm -rf "$work"
