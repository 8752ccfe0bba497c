#!/bin/sh
# The shutdown command, once per mode (0 full sync, 1 metadata sync, 2 no sync, 3 metadata flush,
# 4 need fsck) on a fresh 64 MiB mkfs.f2fs volume (user/scripts/f2fs-shutdown.sh): a synced file, the
# maintenance ioctls' refusals, the file pinned, then the shutdown; modes 0-3 refuse new files afterwards, mode 4 only
# marks the volume for fsck. The host's fsck.f2fs must accept the volume after the shutdown, the next
# boot must find the synced file intact, and fsck.f2fs must accept the volume again.
# Usage: tools/f2fs-shutdown-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
. "$(dirname "$0")/f2fs-test-common.sh"
head -c 1048576 /dev/urandom > "$work/pattern"
want=$(head -c 262144 "$work/pattern" | sha256sum | cut -d' ' -f1)
pattern_disk="-drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on"
for mode in 0 1 2 3 4; do
  if [ "$mode" = 4 ]; then after=made; else after=refused; fi
  img=$work/down.img
  rm -f "$img"
  truncate -s 64M "$img"
  mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
    --qemu-args "-drive file=$img,format=raw,if=ide,index=0 $pattern_disk" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-shutdown.sh down $mode" \
    --expect '^mount=0$' --expect '^kept=0$' --expect '^open=0$' --expect '^precache=0$' \
    --expect '^precache-dir=-95$' --expect '^flush-device=-22$' --expect '^flush-fault=-14$' \
    --expect '^shutdown-bad-mode=-22$' --expect '^shutdown-fault=-14$' --expect '^pin-dir=-22$' \
    --expect '^pin-fault=-14$' --expect '^pin=0$' --expect '^pin-get=0$' --expect '^unpin=0$' --expect '^pin-again=0$' \
    --expect '^kept-ino=[0-9]*$' --expect '^shutdown=0$' \
    --expect "^write-after=$after\$" --expect '^umount=0$' --expect '^f2fs-shutdown-done$' \
    > "$work/down.log" 2>&1 || { cat "$work/down.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-down"
  # Modes that write a checkpoint at the shutdown carry the kept file's pin mark (inline flag 0x40) to disk.
  if [ "$mode" = 0 ] || [ "$mode" = 1 ] || [ "$mode" = 4 ]; then
    ino=$(tr -d '\r' < "$work/down.log" | sed -n 's/^kept-ino=//p')
    flags=$(dump.f2fs -i "$ino" "$img" 2>/dev/null | sed -n 's/^i_inline .*\[0x *\([0-9a-f]*\) :.*/\1/p')
    if [ $(( 0x${flags:-0} & 0x40 )) -eq 0 ]; then
      echo "mode $mode: inode $ino not pinned on disk (i_inline 0x$flags)"
      exit 1
    fi
  fi
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
    --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-shutdown.sh check" \
    --expect '^mount=0$' --expect "^kept $want\$" --expect '^umount=0$' --expect '^f2fs-shutdown-done$' \
    > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-check"
  echo "shutdown mode $mode: new files $after; fsck.f2fs passes after the shutdown and after the next mount"
done
[ -n "$KEEP" ] || rm -rf "$work"
