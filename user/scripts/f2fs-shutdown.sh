#!/bin/sh
# The guest half of the shutdown test (tools/f2fs-shutdown-test.sh). "down MODE": 256 KiB of the
# pattern on /dev/sdb written and synced as /mnt/kept, the maintenance ioctls' refusals
# (user/tests/f2fsio.cpp) with the kept file pinned, one more file left unsynced, then the shutdown
# command with MODE; a new file must then be refused (modes 0-3) or still be made (mode 4), and the
# volume is unmounted.
# "check": mount, print the kept file's sha256, unmount.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "mount=$?"
if [ "$1" = down ]; then
  dd if=/dev/sdb of=/mnt/kept bs=65536 count=4 2>/dev/null
  sync
  echo "kept=$?"
  /t/f2fsio maint /mnt/kept /mnt
  echo "kept-ino=$(stat -c %i /mnt/kept)"
  dd if=/dev/sdb of=/mnt/late bs=65536 count=2 skip=4 2>/dev/null
  /t/f2fsio shutdown /mnt "$2"
  if echo after > /mnt/after 2>/dev/null; then echo "write-after=made"; else echo "write-after=refused"; fi
else
  echo "kept $(sha256sum /mnt/kept | cut -d' ' -f1)"
fi
umount /mnt
echo "umount=$?"
echo "f2fs-shutdown-done"
