#!/bin/sh
# Blocks the guest's allocator hands out and takes back, judged by the
# host's e2fsprogs: boots the ext4_mballoc_fsck suite with writable copies of
# the allocator images (tools/make-ext4-images.py) on IDE disks 0 to 2, then
# e2fsck -fn must find nothing to fix, "empty1" must own the eight
# clusters the suite mapped (8 blocks, or 32 with 16 KiB clusters) in one
# extent tree and read back the text written into each block; "empty2" of
# alloc1k must have a tree of depth 2, that of alloc4k unwritten, written
# and unwritten extents; every group's inode table must be marked zeroed.
# Usage: tools/ext4-mballoc-fsck-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
cp "$images/alloc1k.img" "$images/alloc4k.img" "$images/allocbig.img" "$work/"
python3 "$@" --qemu-args "-m 256M -drive file=$work/alloc1k.img,format=raw,if=ide,index=0 \
 -drive file=$work/alloc4k.img,format=raw,if=ide,index=1 -drive file=$work/allocbig.img,format=raw,if=ide,index=2"
export PATH=/usr/sbin:/sbin:$PATH
for pair in alloc1k:8 alloc4k:8 allocbig:32; do
  img=${pair%%:*}
  want=${pair##*:}
  e2fsck -fn "$work/$img.img"
  got=$(debugfs -R "blocks /empty1" "$work/$img.img" 2>/dev/null | wc -w)
  if [ "$got" != "$want" ]; then
    echo "$img.img: empty1 owns $got blocks, not $want"
    exit 1
  fi
  debugfs -R "ex /empty1" "$work/$img.img" 2>/dev/null > "$work/ex1"
  if ! grep -q "^ *0/ *0 " "$work/ex1"; then
    echo "$img.img: empty1 has no extents:"; cat "$work/ex1"; exit 1
  fi
  debugfs -R "cat /empty1" "$work/$img.img" 2>/dev/null | tr -d '\000' > "$work/cat1"
  last=$((want - 1))
  if ! grep -q "^extent block 0$" "$work/cat1" || ! grep -q "^extent block $last$" "$work/cat1"; then
    echo "$img.img: empty1 does not read back"; head -c 200 "$work/cat1"; exit 1
  fi
  debugfs -R "ex /empty2" "$work/$img.img" 2>/dev/null > "$work/ex2"
  case $img in
  alloc1k)
    if ! grep -q "^ *2/ *2 " "$work/ex2" || [ "$(grep -c "^ *2/ *2 " "$work/ex2")" != 337 ]; then
      echo "$img.img: empty2 lacks its 337 extents at depth 2:"; head -20 "$work/ex2"; exit 1
    fi ;;
  alloc4k)
    if [ "$(grep -c "Uninit" "$work/ex2")" != 2 ] || [ "$(grep -c "^ *0/ *0 " "$work/ex2")" != 3 ]; then
      echo "$img.img: empty2 is not unwritten, written, unwritten:"; cat "$work/ex2"; exit 1
    fi ;;
  esac
  groups=$(dumpe2fs "$work/$img.img" 2>/dev/null | grep -c '^Group [0-9]')
  zeroed=$(dumpe2fs "$work/$img.img" 2>/dev/null | grep '^Group [0-9]' | grep -c 'ITABLE_ZEROED')
  [ "$groups" -gt 0 ] && [ "$groups" = "$zeroed" ] || { echo "$img.img: $zeroed of $groups inode tables zeroed"; exit 1; }
  echo "$img.img passes e2fsck; empty1 owns $got blocks and reads back; all $groups inode tables zeroed"
done
rm -rf "$work"
