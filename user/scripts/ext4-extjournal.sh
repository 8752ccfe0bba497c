#!/bin/sh
# An external journal made in the guest by Debian's mke2fs: a journal
# device on the second disk, a filesystem on the first naming it; mounted
# read-write through journal_path= and then by the device number the
# filesystem stores (where the space map reports the journal's device), and
# checked by Debian's e2fsck with that journal.
# The programs are called by path (busybox would run its own applets of
# the same names); "-r 1" since mke2fs takes this kernel's release number
# for one too old for dynamic-revision filesystems.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
opts() { grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1; }
/sbin/mke2fs -q -F -r 1 -O journal_dev -b 1024 /dev/sdb
echo "mkjournal=$?"
/sbin/mke2fs -q -F -r 1 -t ext4 -b 1024 -I 256 -J device=/dev/sdb /dev/sda
echo "mkfs=$?"
mount -t ext4 -o rw,strictatime,journal_path=/dev/sdb /dev/sda /mnt
echo "mount-path=$? $(opts)"
ls /mnt >/dev/null
echo "ls=$?"
umount /mnt
echo "umount=$?"
mount -t ext4 -o ro /dev/sda /mnt
echo "mount-devnum=$? $(opts)"
/t/ext4_ioctl fsmap-log /mnt
umount /mnt
/sbin/e2fsck -fn -j /dev/sdb /dev/sda >/dev/null 2>&1
echo "fsck=$?"
echo "extjournal-done"
