#!/bin/sh
# The reads of cold f2fs listings judged by the guest's disk statistics: a
# volume that mkfs.f2fs made and sload.f2fs filled with a directory of 400
# and one of 10 000 five-byte files boots with
# user/scripts/f2fs-list-reads.sh.  ls of the 400 names reads their node
# pages ahead in a few merged requests (one read per name without the
# read-ahead), ls of the 10 000 in fewer requests than names, and with
# readdir_ra 0 a listing without lstat reads only the directory blocks.
# Usage: tools/f2fs-list-reads-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
. "$(dirname "$0")/f2fs-test-common.sh"
mkdir -p "$work/tree/small" "$work/tree/big"
python3 - "$work/tree" <<'PY'
import os, sys
for d, n in (("small", 400), ("big", 10000)):
    for i in range(n):
        with open(os.path.join(sys.argv[1], d, "f%d" % i), "w") as f:
            f.write("data\n")
PY
img=$work/list.img
fresh_volume "$img" 256M
sload.f2fs -f "$work/tree" -T 1700000000 "$img" > /dev/null
python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0,snapshot=on" --timeout 300 \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-list-reads.sh" \
    --expect "^mount=0$" --expect "^ls-small names=400 reads=([0-9]|[1-3][0-9])$" \
    --expect "^ls-big names=10000 reads=[0-9]{1,4}$" --expect "^glob-big names=10000 reads=[0-9]{1,2}$" \
    --expect "^umount=0$" --expect "^list-reads-done$" --reject "$reject" \
    > "$work/list.log" || { cat "$work/list.log"; exit 1; }
grep -E "^[a-z-]+[= ]" "$work/list.log" | tr -d '\r'
rm -rf "$work"
