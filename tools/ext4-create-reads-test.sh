#!/bin/sh
# The reads of ext4 creates judged by the guest's disk statistics and the
# host's e2fsprogs: for ext4 in ordered and journalled data and for ext2
# (no journal), a fresh image (256-byte inodes, 16 per 4 KiB table block)
# boots with user/scripts/ext4-create-reads.sh; creates and a chmod whose
# table blocks hold no other inode in use must read nothing, and then
# e2fsck -fn must find nothing, and debugfs must show the file whose
# record was rebuilt from memory with its mode, size and data.
# Usage: tools/ext4-create-reads-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work/tree/keep"
printf 'kept by the host\n' > "$work/tree/keep/a"
printf 'also kept\n' > "$work/tree/keep/b"
for run in ext4:ordered ext4:journal ext2:; do
  kind=${run%%:*}
  name=$kind${run#*:}
  img=$work/$name.img
  rm -f "$img"
  E2FSPROGS_FAKE_TIME=1700000000 mkfs."$kind" -q -F -E root_owner=0:0 -b 4096 -I 256 -N 1024 \
      -d "$work/tree" "$img" 32M > /dev/null
  python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 240 \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-create-reads.sh $run" \
      --expect "^mount=0 $kind$" --expect "^fresh-creates=100 reads=0 sectors=0$" \
      --expect "^lone-first-of-block=1$" --expect "^lone-block-taken=15$" --expect "^far-beyond-lone=1$" --expect "^lone-chmod reads=0 sectors=0$" --expect "^umount=0$" \
      --expect "^after-beside-lone=1$" --expect "^lone=600 29 a record rebuilt from memory$" \
      --expect "^names=[0-9]+$" --expect "^umount=0$" --expect "^create-reads-done$" \
      > "$work/$name.log" || { cat "$work/$name.log"; exit 1; }
  grep -E "^[a-z-]+[= ]" "$work/$name.log" | tr -d '\r'
  e2fsck -fn "$img" > "$work/$name.fsck" 2>&1 || { echo "$name: e2fsck -fn failed"; cat "$work/$name.fsck"; exit 1; }
  echo "$name: e2fsck -fn clean"
  debugfs -R "cat /lone" "$img" 2>/dev/null | grep -q '^a record rebuilt from memory$' ||
    { echo "$name: /lone lost its data"; exit 1; }
  debugfs -R "stat /lone" "$img" 2>/dev/null | grep -q 'Mode:  0600' || { echo "$name: /lone lost its mode"; exit 1; }
  debugfs -R "cat /keep/a" "$img" 2>/dev/null | grep -q '^kept by the host$' || { echo "$name: /keep/a lost"; exit 1; }
  echo "$name: debugfs finds /lone and the host's files"
done
rm -rf "$work"
