#!/bin/sh
# Atomic and volatile writes on a fresh 64 MiB mkfs.f2fs volume (user/scripts/f2fs-atomic.sh and
# `f2fsio atomic`): a committed transaction is read back and survives the next mount, an aborted one
# leaves the committed data even across a checkpoint, and the volatile commands answer as they must (the
# release punches block 0).
# The host's fsck.f2fs must accept the volume after each boot.
# Usage: tools/f2fs-atomic-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
. "$(dirname "$0")/f2fs-test-common.sh"
want=$( (head -c 4096 /dev/zero; head -c 12288 /dev/zero | tr '\0' B; head -c 4096 /dev/zero | tr '\0' C) | sha256sum |
  cut -d' ' -f1)
img=$work/atomic.img
truncate -s 64M "$img"
mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
  --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-atomic.sh run" \
  --expect '^mount=0$' --expect '^open=0$' --expect '^base=0$' --expect '^start-dir=-22$' \
  --expect 'Unexpected flush for atomic writes: ino=[0-9]*, npages=4' --expect '^start=0$' \
  --expect '^start-again=0$' --expect '^write=0$' --expect '^held-read=1$' --expect '^commit=0$' \
  --expect '^commit-read=1$' --expect '^start-cut=0$' --expect '^write-cut=0$' --expect '^truncate=0$' \
  --expect '^commit-cut=0$' --expect '^size-cut=20480$' --expect '^start-close=0$' --expect '^write-close=0$' \
  --expect '^close-read=1$' --expect '^start2=0$' --expect '^write2=0$' --expect '^checkpoint=0$' \
  --expect '^abort=0$' --expect '^abort-read=1$' --expect '^commit-plain=0$' --expect '^volatile=0$' \
  --expect '^volatile-again=0$' --expect '^commit-volatile=-22$' --expect '^volatile-dir=-22$' \
  --expect '^write-volatile=0$' --expect '^release=0$' --expect '^release-read=1$' \
  --expect '^abort-volatile=0$' --expect '^release-plain=0$' --expect "^tx $want\$" --expect '^umount=0$' \
  --expect '^f2fs-atomic-done$' > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
fsck_ok "$img" "$work/fsck-run"
python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
  --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-atomic.sh check" \
  --expect '^mount=0$' --expect "^tx $want\$" --expect '^umount=0$' --expect '^f2fs-atomic-done$' \
  > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
fsck_ok "$img" "$work/fsck-check"
echo "atomic writes: commit kept, abort dropped; fsck.f2fs passes after both boots"
[ -n "$KEEP" ] || rm -rf "$work"
