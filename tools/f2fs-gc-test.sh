#!/bin/sh
# Cleaning: a 256 MiB volume from the host's mkfs.f2fs is filled, half emptied and refilled by the guest
# (user/scripts/f2fs-gc.sh, the data from a random pattern on a second disk) under mode=lfs, once with the background
# cleaner running and once without it;
# the host's fsck.f2fs must accept the volume, and its dump.f2fs must show the emptied volume's segments
# free again.  Then the cleaning ioctls on a half-emptied volume.  PART picks one of the three
# runs, each a test of its own: "background" (the cleaner running), "foreground" (without it) or
# "ioctls".
# Usage: tools/f2fs-gc-test.sh WORKDIR INITRD PART -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
part=$3
shift 4
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
truncate -s 256M "$work/base.img"
head -c 4194304 /dev/urandom > "$work/pattern"
mkfs.f2fs -q -f -O extra_attr,inode_checksum "$work/base.img"
free_segs() { dump.f2fs -d 1 "$1" 2>/dev/null | sed -n 's/^free_segment_count .*: *\([0-9]*\)\]$/\1/p'; }
main_segs() { dump.f2fs -d 1 "$1" 2>/dev/null | sed -n 's/^segment_count_main .*: *\([0-9]*\)\]$/\1/p'; }
before=$(free_segs "$work/base.img")
case $part in
background) runs=mode=lfs,background_gc=on ;;
foreground) runs=mode=lfs,background_gc=off ;;
ioctls) runs= ;;
*) echo "f2fs-gc-test: PART is background, foreground or ioctls"; exit 2 ;;
esac
for opts in $runs; do
  cp "$work/base.img" "$work/gc.img"
  # shellcheck disable=SC2086
  python3 "$@" --initrd "$initrd" --memory 256M --reject "Oops|BUG:|WARNING:|general protection|Inconsistent" \
    --qemu-args "-drive file=$work/gc.img,format=raw,if=ide,index=0 -drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-gc.sh $opts" \
    --expect '^mount=0$' --expect '^filled=1$' --expect '^deleted=0$' --expect '^refill=0$' --expect '^sync=0$' \
    --expect '^kept=0$' --expect '^emptied=0$' --expect '^umount=0$' --expect '^f2fs-gc-done$'
  fsck.f2fs --dry-run "$work/gc.img" > "$work/fsck.out" 2>&1 || { cat "$work/fsck.out"; exit 1; }
  after=$(free_segs "$work/gc.img")
  echo "$opts: free segments $before before, $after after, of $(main_segs "$work/gc.img")"
  # Only the six logs' segments may stay in use once every file is gone.
  [ "$after" -ge $((before - 6)) ] || { echo "segments not freed"; exit 1; }
done
if [ "$part" != ioctls ]; then
  rm -rf "$work"
  exit 0
fi
# The cleaning ioctls on the half-emptied volume: without cleaning every segment the files used stays
# half valid; 64 synchronous passes must free at least a dozen more.
main_blk=$(dump.f2fs -d 1 "$work/base.img" 2>/dev/null | sed -n 's/^main_blkaddr .*: *\([0-9]*\)\]$/\1/p')
main=$(main_segs "$work/base.img")
user=$(dump.f2fs -d 1 "$work/base.img" 2>/dev/null | sed -n 's/^user_block_count .*: *\([0-9]*\)\]$/\1/p')
cp "$work/base.img" "$work/gc.img"
# shellcheck disable=SC2086
python3 "$@" --initrd "$initrd" --memory 256M --reject "Oops|BUG:|WARNING:|general protection|Inconsistent" \
  --qemu-args "-drive file=$work/gc.img,format=raw,if=ide,index=0 -drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-gc.sh mode=lfs,background_gc=off clean $main_blk $((main * 512))" \
  --expect '^mount=0$' --expect '^filled=1$' --expect '^deleted=0$' --expect '^open=0$' --expect '^checkpoint=0$' \
  --expect '^unknown=-25$' --expect '^gc-fault=-14$' --expect '^range-below-main=-22$' --expect '^range-past-end=-22$' \
  --expect '^range-wraps=-22$' --expect '^gc-passes=64$' --expect '^gc-range=0$' --expect '^checkpoint-after=0$' \
  --expect '^bg-calls=0$' --expect '^umount=0$' --expect '^f2fs-gc-done$'
fsck.f2fs --dry-run "$work/gc.img" > "$work/fsck.out" 2>&1 || { cat "$work/fsck.out"; exit 1; }
after=$(free_segs "$work/gc.img")
floor=$((main - user / 512 + 12))
echo "cleaning ioctls: free segments $after after, at least $floor wanted"
[ "$after" -ge "$floor" ] || { echo "cleaning ioctls freed too little"; exit 1; }
rm -rf "$work"
