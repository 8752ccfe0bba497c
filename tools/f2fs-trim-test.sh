#!/bin/sh
# Discards (user/scripts/f2fs-trim.sh): a 256 MiB mkfs.f2fs volume on an IDE disk with discard=unmap,
# so that a discard punches a hole in the image file. 64 MiB of files are written, the cleaning
# thread's checkpoint after cp_interval awaited, and the volume unmounted; the next boot deletes them and runs busybox fstrim -v. Under nodiscard fstrim itself
# discards the freed blocks and reports them; under discard the checkpoint's commands go out through
# the discard thread and the unmount, and fstrim reports 0 bytes. Either way the image's allocated
# size (du) must drop by most of the 64 MiB, the host's fsck.f2fs must accept the volume after
# every boot, and under discard the unmount's last checkpoint must be marked trimmed.
# The boots run on CLOCK (QEMU's clock options, the build's counted work clock): the 64 MiB go out
# by PIO, and the checkpoint waits for no I/O in flight, so on the host's clock a loaded host,
# which slows the writes, let the poll's 180 guest seconds pass before the write-back ended.
# Usage: tools/f2fs-trim-test.sh WORKDIR INITRD CLOCK -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
clock=$3
shift 4
. "$(dirname "$0")/f2fs-test-common.sh"
head -c 16777216 /dev/urandom > "$work/pattern"
img=$work/trim.img
# The volume's disk passes discards through: each one punches a hole in the image file.
trim_disk="-drive file=$img,format=raw,if=none,id=d0,discard=unmap -device ide-hd,drive=d0,bus=ide.0,unit=0"
pattern_disk="-drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on"
for opts in nodiscard discard; do
  rm -f "$img"
  truncate -s 256M "$img"
  mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 300 \
    --qemu-args "$clock $trim_disk $pattern_disk" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-trim.sh fill $opts" \
    --expect '^mount=0$' --expect '^filled=16$' --expect '^bg-cp=done$' --expect '^umount=0$' --expect '^f2fs-trim-done$' \
    > "$work/fill.log" 2>&1 || { cat "$work/fill.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-fill"
  full=$(du -k "$img" | cut -f1)
  if [ "$opts" = nodiscard ]; then trimmed='^/mnt: [1-9][0-9]* bytes trimmed'; else trimmed='^/mnt: 0 bytes trimmed'; fi
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 300 \
    --qemu-args "$clock $trim_disk" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-trim.sh trim $opts" \
    --expect '^mount=0$' --expect '^deleted=0$' --expect '^trim-short=-22$' \
    --expect '^trim-fault=-14$' --expect "$trimmed" --expect '^fstrim=0$' --expect '^umount=0$' \
    --expect '^f2fs-trim-done$' > "$work/trim.log" 2>&1 || { cat "$work/trim.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-trim"
  state=$(dump.f2fs -d 1 "$img" 2>&1 | grep 'checkpoint state' || true)
  echo "$opts: $state"
  # Under discard every free block went out by the unmount, whose last checkpoint says so.
  if [ "$opts" = discard ] && ! echo "$state" | grep -q ' trimmed'; then
    echo "the last checkpoint is not marked trimmed"
    exit 1
  fi
  empty=$(du -k "$img" | cut -f1)
  echo "$opts: image $full KiB after the writes, $empty KiB after the deletes and fstrim"
  if [ $((full - empty)) -lt 49152 ]; then
    grep -a "trimmed" "$work/trim.log"
    echo "the image did not shrink"
    exit 1
  fi
done
[ -n "$KEEP" ] || rm -rf "$work"
