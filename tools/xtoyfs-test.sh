#!/bin/sh
# The xtoyfs boot test: an image made by tools/mkxtoyfs.py on QEMU pc's
# first IDE channel, the runner, then the host's cmp of what the guest
# wrote: the direct read copied to the scratch area at 896 KiB must equal
# the file's expected bytes, and the file's first block must now hold the
# first page of swap_one.
# Usage: tools/xtoyfs-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
here=$(dirname "$0")
rm -rf "$work"
mkdir -p "$work"
python3 "$here/mkxtoyfs.py" "$work/xtoy.img" "$work/expected"
cp "$work/xtoy.img" "$work/before.img"
python3 "$@" --qemu-args "-machine pc -drive file=$work/xtoy.img,format=raw,if=ide,index=0"
dd if="$work/xtoy.img" of="$work/copied" bs=1024 skip=896 count=40 status=none
cmp "$work/copied" "$work/expected/data"
dd if="$work/xtoy.img" of="$work/block0" bs=1024 skip=64 count=4 status=none
dd if="$work/before.img" of="$work/swap0" bs=1024 skip=256 count=4 status=none
cmp "$work/block0" "$work/swap0"
echo "xtoyfs image: direct read and direct write byte-exact"
rm -rf "$work"
