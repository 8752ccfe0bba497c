#!/bin/sh
# The guest half of the atomic-write test (tools/f2fs-atomic-test.sh). "run": the atomic and volatile
# commands of user/tests/f2fsio.cpp on /mnt/tx, then the file's sha256 and an unmount.
# "check": mount, print the file's sha256, unmount.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "mount=$?"
if [ "$1" = run ]; then
  /t/f2fsio atomic /mnt/tx /mnt
fi
echo "tx $(sha256sum /mnt/tx | cut -d' ' -f1)"
umount /mnt
echo "umount=$?"
echo "f2fs-atomic-done"
