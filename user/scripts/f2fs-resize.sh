#!/bin/sh
# The guest half of the shrink test (tools/f2fs-resize-test.sh). "run BLOCKS": 8 MiB of /dev/sdb kept
# as /mnt/kept, 8 MiB more written and deleted, the resize command's refusals and a shrink to BLOCKS
# (user/tests/f2fsio.cpp), the volume marked for fsck and one more shrink refused, the kept file's sha256,
# an unmount. "check": mount, sha256, unmount.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "mount=$?"
if [ "$1" = run ]; then
  dd if=/dev/sdb of=/mnt/kept bs=65536 count=128 2>/dev/null
  dd if=/dev/sdb of=/mnt/gone bs=65536 count=128 skip=128 2>/dev/null
  sync
  rm /mnt/gone
  sync
  /t/f2fsio resize /mnt "$2"
  # Marked for fsck (shutdown mode 4): a further shrink is refused until the volume is repaired.
  /t/f2fsio shutdown /mnt 4
  /t/f2fsio resize /mnt $(( $2 - 512 )) | grep '^resize=' | sed 's/^resize=/resize-need-fsck=/'
fi
echo "kept $(sha256sum /mnt/kept | cut -d' ' -f1)"
umount /mnt
echo "umount=$?"
echo "f2fs-resize-done"
