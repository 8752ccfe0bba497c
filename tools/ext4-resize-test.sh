#!/bin/sh
# Debian's resize2fs, chattr and e4defrag on mounted ext4 in the guest
# (user/scripts/ext4-resize.sh) on writable copies of grow.img, growmeta.img
# and migrate.img (tools/make-ext4-images.py); afterwards the host's
# e2fsck -fn must find nothing to fix on any of them, dumpe2fs must report
# 262144 blocks in 32 groups for both grown filesystems, and debugfs must
# see "small" and "big" extent-mapped and "grown" block-mapped again.
# Usage: tools/ext4-resize-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
cp --sparse=always "$images/grow.img" "$images/growmeta.img" "$images/migrate.img" "$work/"
python3 "$@" --qemu-args "-drive file=$work/grow.img,format=raw,if=ide,index=0 \
 -drive file=$work/growmeta.img,format=raw,if=ide,index=1 -drive file=$work/migrate.img,format=raw,if=ide,index=2" \
    --timeout 600 --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-resize.sh" \
    --expect "^mount-sda=0$" --expect "^resize-starts-sda=1$" --expect "^resize2fs-sda=0 1$" --expect "^df-sda=2[0-9]{5}$" \
    --expect "^read-sda=data on sda$" --expect "^umount-sda=0$" \
    --expect "^mount-sdb=0$" --expect "^resize-starts-sdb=1$" --expect "^resize2fs-sdb=0 1$" --expect "^df-sdb=2[0-9]{5}$" \
    --expect "^read-sdb=data on sdb$" --expect "^umount-sdb=0$" \
    --expect "^mount-sdc=0$" --expect "^lsattr-before=$" --expect "^chattr-e=0 e$" --expect "^chattr-e-big=0 e$" \
    --expect "^chattr-minus-e=0 $" --expect "^chattr-minus-e-big=1 e$" \
    --expect "^e4defrag=0 same=1 fewer=1$" --expect "^umount-sdc=0$" \
    --expect "^resize-script-done$" > "$work/run.log" || { cat "$work/run.log"; exit 1; }
grep -E "^[a-z0-9-]+=|^e4defrag:|^resize2fs-" "$work/run.log" | tr -d '\r'
for img in grow growmeta; do
  e2fsck -fn "$work/$img.img" > "$work/fsck" 2>&1 || { echo "$img.img: e2fsck -fn failed"; cat "$work/fsck"; exit 1; }
  blocks=$(dumpe2fs -h "$work/$img.img" 2>/dev/null | sed -n 's/^Block count: *//p')
  groups=$(dumpe2fs "$work/$img.img" 2>/dev/null | grep -c '^Group [0-9]')
  [ "$blocks" = 262144 ] && [ "$groups" = 32 ] || { echo "$img.img: $blocks blocks, $groups groups"; exit 1; }
  echo "$img.img: e2fsck -fn clean, $blocks blocks in $groups groups"
done
mig=$work/migrate.img
e2fsck -fn "$mig" > "$work/fsck" 2>&1 || { echo "migrate.img: e2fsck -fn failed"; cat "$work/fsck"; exit 1; }
for f in small big; do
  debugfs -R "stat /$f" "$mig" 2>/dev/null | grep -q "Flags: 0x80000" || { echo "$f not extent-mapped"; exit 1; }
done
debugfs -R "stat /grown" "$mig" 2>/dev/null | grep -q "Flags: 0x0" || { echo "grown is not block-mapped"; exit 1; }
echo "migrate.img: e2fsck -fn clean, small and big extent-mapped, grown block-mapped again"
rm -rf "$work"
