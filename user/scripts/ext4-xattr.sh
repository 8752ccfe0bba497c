#!/bin/sh
# ext4's extended attributes on an IDE disk the host made
# (tools/ext4-xattr-test.sh): /t/ext4_xattr sets, reads, lists and removes
# attributes under MODE, then the disk is unmounted for the host's checks.
# "nouser" mounts without user attributes, "journal" runs "basic" with
# data=journal; "corrupt" reads an image with
# damaged attribute areas and must see EUCLEAN without an oops; "expand"
# changes the mode of /x, whose record then grows its extra fields.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mode=$1
opts=
run=$mode
[ "$mode" = nouser ] && opts=-onouser_xattr
[ "$mode" = journal ] && opts=-odata=journal && run=basic
mount -t ext4 $opts /dev/sda /mnt
echo "mount=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f3)"
if [ "$mode" = expand ]; then
  chmod 640 /mnt/x
  rc=$?
else
  /t/ext4_xattr /mnt "$run"
  rc=$?
fi
if [ "$mode" = corrupt ]; then
  echo "reports=$(dmesg | grep -c 'corrupted in-inode xattr') $(dmesg | grep -c 'corrupted xattr block')"
  echo "oops=$(dmesg | grep -c 'Oops\|BUG:\|WARNING:')"
fi
echo "run=$rc"
umount /mnt
echo "umount=$?"
echo "xattr-done"
