#!/bin/sh
# ext4's write paths judged by the host's e2fsprogs: for each data mode
# (ordered, writeback, journal), for ext3 and ext2 (block maps, 1 KiB blocks), for
# an ext4 without extents (block maps, 4 KiB blocks), for bigalloc, for a disk
# that fills up (ext4, and block-mapped as ext3 and as ext4 without extents)
# and for an ext3 whose block maps loop
# (each loop is reported once, and the truncations leave a clean
# filesystem), a fresh image made by
# tools/make-ext4-write-image.py boots with user/scripts/ext4-write.sh; then
# tools/ext4-write-check.py runs e2fsck -fn and reads every file back.
# Usage: tools/ext4-write-test.sh WORKDIR BUSYBOX [RUN...] -- RUNNER-ARGS...
# RUN is MODE:KIND as listed below (default: all of them, one after another).
set -e
work=$1
busybox=$2
shift 2
runs=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  runs="$runs $1"
  shift
done
shift
[ -n "$runs" ] || runs="ordered:ext4 writeback:ext4 journal:ext4 ext3:ext3 ext2:ext2 noextent:noextent bigalloc:bigalloc enospc:small
  enospc3:small3 enospc:smallnx loop:loop"
here=$(dirname "$0")
rm -rf "$work"
mkdir -p "$work"
for run in $runs; do
  mode=${run%%:*}
  kind=${run##*:}
  img=$work/$mode.img
  python3 "$here/make-ext4-write-image.py" "$img" "$kind"
  if [ "$mode" = loop ]; then
    python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 120 \
        --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-write.sh $mode" \
        --expect "^mount=0 " --expect "^truncate-loop1=0$" --expect "^truncate-loop2=0$" \
        --expect "^truncate-loop3=0$" --expect "^circular=3$" --expect "^sync=0$" --expect "^umount=0$" \
        --expect "^write-done$" > "$work/$mode.log" || { cat "$work/$mode.log"; exit 1; }
  elif [ "$mode" = enospc ] || [ "$mode" = enospc3 ]; then
    python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 120 \
        --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-write.sh $mode" \
        --expect "^mount=0 " --expect "^fill=[0-9]+$" --expect "^sync=0$" --expect "^umount=0$" \
        --expect "^write-done$" > "$work/$mode.log" || { cat "$work/$mode.log"; exit 1; }
  else
    python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 120 \
        --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-write.sh $mode" \
        --expect "^mount=0 " --expect "^cp=0$" --expect "^dd=0$" --expect "^truncate=0$" --expect "^sparse-truncate=0 blocks=0$" \
        --expect "^ext4-write-ops=0$" --expect "^ops=0$" --expect "^cmp-cp=ok$" --expect "^sync=0$" \
        --expect "^umount=0$" --expect "^write-done$" > "$work/$mode.log" || { cat "$work/$mode.log"; exit 1; }
  fi
  grep -E "^[a-z-]+=" "$work/$mode.log" | tr -d '\r'
  python3 "$here/ext4-write-check.py" "$img" "$mode" "$busybox"
done
rm -rf "$work"
