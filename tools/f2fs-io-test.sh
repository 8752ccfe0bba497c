#!/bin/sh
# Debian's i386 f2fs_io (tools/debian-f2fs-io.sh) against the kernel's f2fs (user/scripts/f2fs-io.sh),
# on fresh 64 MiB mkfs.f2fs volumes: atomic_commit, atomic_abort and pinfile set/get on one volume,
# whose committed file must read the same after the abort and after the next boot; then shutdown
# with each level 0-4 on a fresh volume; then fallocate, defrag_file, setflags/getflags and the
# compression and verity commands (refused: the volume has neither feature) on a sparse 17 GiB volume,
# large enough that data is not rewritten in place (which leaves defragmentation nothing to do). The
# host's fsck.f2fs must accept the volume after every boot.
# Usage: tools/f2fs-io-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
. "$(dirname "$0")/f2fs-test-common.sh"
img=$work/io.img
fresh() { fresh_volume "$img" 64M; }
disk="-drive file=$img,format=raw,if=ide,index=0"
common="--initrd $initrd --memory 256M --timeout 120"
fresh
python3 "$@" $common --reject "$reject" --qemu-args "$disk" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-io.sh atomic" \
  --expect '^mount=0$' --expect '^commit=0$' --expect '^committed [0-9a-f]* 16384$' --expect '^nonzero=[1-9]' \
  --expect '^abort=0$' --expect '^after-abort [0-9a-f]* 16384$' --expect '^set_pin_file: [0-9]* blocks moved in /mnt/pinned' --expect '^pin-set=0$' \
  --expect '^get_pin_file: pinned with 0 blocks moved in /mnt/pinned$' --expect '^pin-get=0$' \
  --expect '^umount=0$' --expect '^f2fs-io-done$' > "$work/atomic.log" 2>&1 || { cat "$work/atomic.log"; exit 1; }
fsck_ok "$img" "$work/fsck-atomic"
committed=$(tr -d '\r' < "$work/atomic.log" | sed -n 's/^committed \([0-9a-f]*\) .*/\1/p')
aborted=$(tr -d '\r' < "$work/atomic.log" | sed -n 's/^after-abort \([0-9a-f]*\) .*/\1/p')
[ -n "$committed" ] && [ "$committed" = "$aborted" ] || {
  echo "the aborted atomic write changed the file: $committed -> $aborted"; exit 1; }
python3 "$@" $common --reject "$reject" --qemu-args "$disk" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-io.sh check" \
  --expect '^mount=0$' --expect "^committed $committed 16384\$" --expect '^umount=0$' --expect '^f2fs-io-done$' \
  > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
fsck_ok "$img" "$work/fsck-check"
echo "atomic_commit, atomic_abort, pinfile: the committed file survives the abort and the next boot; fsck.f2fs passes"
for level in 0 1 2 3 4; do
  fresh
  python3 "$@" $common --reject "$reject" --qemu-args "$disk" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-io.sh down $level" \
    --expect '^mount=0$' --expect '^kept=0$' --expect "^Shutdown /mnt with level=$level" --expect '^shutdown=0$' \
    --expect '^umount=0$' --expect '^f2fs-io-done$' > "$work/down.log" 2>&1 || { cat "$work/down.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-down"
  echo "shutdown $level: fsck.f2fs passes"
done
rm -f "$img"
truncate -s 17G "$img"
mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
python3 "$@" $common --reject "$reject" --qemu-args "$disk" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-io.sh range" \
  --expect '^mount=0$' --expect '^fallocate=0 size=24576$' --expect '^fallocate-keep=0 size=24576$' \
  --expect '^defrag /mnt/frag in region\[0, 32768\]$' --expect '^defrag=0$' --expect '^defrag-same=0$' \
  --expect '^setflags=0$' --expect '^get a flag on /mnt/f ret=0, flags=none$' --expect '^getflags=0$' \
  --expect '^F2FS_IOC_GET_COMPRESS_BLOCKS failed: Operation not supported$' --expect '^get_cblocks=1$' \
  --expect '^F2FS_IOC_RELEASE_COMPRESS_BLOCKS failed: Operation not supported$' --expect '^release_cblocks=1$' \
  --expect '^F2FS_IOC_RESERVE_COMPRESS_BLOCKS failed: Operation not supported$' --expect '^reserve_cblocks=1$' \
  --expect '^FS_IOC_ENABLE_VERITY: Operation not supported$' --expect '^set_verity=1$' \
  --expect '^umount=0$' --expect '^f2fs-io-done$' > "$work/range.log" 2>&1 || { cat "$work/range.log"; exit 1; }
fsck_ok "$img" "$work/fsck-range"
echo "fallocate, defrag_file, setflags, getflags; get/release/reserve_cblocks and set_verity refused; fsck.f2fs passes"
[ -n "$KEEP" ] || rm -rf "$work"
