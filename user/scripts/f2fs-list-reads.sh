#!/bin/sh
# Reads that cold f2fs listings cost, counted in /sys/block/sda/stat, on a
# volume the host filled (tools/f2fs-list-reads-test.sh): /small holds 400
# names and /big 10 000.  ls takes an lstat of each name: the listing reads
# the inode node pages of a directory block ahead under one plug, so the
# contiguous ones go out as one request; with readdir_ra 0 a listing that
# takes no lstat reads the directory blocks alone.  Each listing follows a
# fresh mount.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
# Read requests completed so far.
reads() { set -- $(cat /sys/block/sda/stat); echo "$1"; }
cold() {
  umount /mnt 2> /dev/null
  mount -t f2fs -o ro /dev/sda /mnt || echo "mount failed"
}
cold
echo "mount=$?"
for dir in small big; do
  cold
  before=$(reads)
  names=$(ls -l /mnt/$dir | grep -c '^-rw-r--r-- *1 0 *0 *5 ')
  echo "ls-$dir names=$names reads=$(($(reads) - before))"
done
# Without the setting: the listing (a shell pattern, no lstat) reads no node page.
cold
echo 0 > /sys/fs/f2fs/sda/readdir_ra
before=$(reads)
set -- /mnt/big/*
echo "glob-big names=$# reads=$(($(reads) - before))"
umount /mnt
echo "umount=$?"
echo "list-reads-done"
