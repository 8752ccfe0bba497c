#!/bin/sh
# The swap boot tests: a fresh swap image made by the host's mkswap on QEMU
# pc's first IDE channel, then the runner.
# Usage: tools/swap-ide-test.sh WORKDIR MIB -- RUNNER-ARGS...
set -e
work=$1
size=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
dd if=/dev/zero of="$work/swap.img" bs=1M count="$size" status=none
chmod 600 "$work/swap.img"
PATH=/usr/sbin:/sbin:$PATH mkswap "$work/swap.img" > /dev/null 2>&1
python3 "$@" --qemu-args "-machine pc -drive file=$work/swap.img,format=raw,if=ide,index=0"
rm -rf "$work"
