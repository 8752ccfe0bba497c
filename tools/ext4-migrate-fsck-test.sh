#!/bin/sh
# Migration and extent moves judged by the host's e2fsprogs: boots the
# ext4_migrate suite with a writable copy of migrate.img (mkfs.ext3, then
# tune2fs -O extent; tools/make-ext4-images.py), then e2fsck -fn must find
# nothing to fix, "big" (moved onto the donor's blocks) and "holes" must be
# extent-mapped and read back their numbered blocks, "small" too.
# Usage: tools/ext4-migrate-fsck-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
cp "$images/migrate.img" "$work/"
python3 "$@" --qemu-args "-m 256M -drive file=$work/migrate.img,format=raw,if=ide,index=0"
export PATH=/usr/sbin:/sbin:$PATH
img=$work/migrate.img
e2fsck -fn "$img"
for pair in big:0,1,12,267,268,299 holes:0,1,20,300 small:0,7; do
  name=${pair%%:*}
  debugfs -R "stat /$name" "$img" 2>/dev/null | grep -q "Flags: 0x80000" ||
    { echo "$name is not extent-mapped"; exit 1; }
  debugfs -R "cat /$name" "$img" 2>/dev/null > "$work/$name"
  for b in $(echo "${pair##*:}" | tr , ' '); do
    want=$(printf 'blk %08d ' "$b")
    got=$(dd if="$work/$name" bs=1024 skip="$b" count=1 2>/dev/null | head -c 13)
    [ "$got" = "$want" ] || { echo "$name block $b reads '$got'"; exit 1; }
  done
done
echo "migrate.img passes e2fsck; big, holes and small are extent-mapped and read back"
rm -rf "$work"
