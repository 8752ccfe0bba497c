#!/bin/sh
# Overlay copy-up over an ext4 lower: the origin record carries the lower
# filesystem's uuid; single-link files and directories record an origin,
# hard-linked files do not; regular files are built as temporary files (a
# work directory full of leftover names stops only the copy-up of a
# directory, which says so); handles of a lower-only overlay of ext4
# directories decode after a remount, and so do those of an overlay with an
# ext4 upper and the index.
mkdir -p /proc /sys /dev /w /m /l
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t tmpfs tmpfs /w
mkdir -p /w/u /w/w
losetup /dev/loop0 /t/ov/lower-ext4.img
mount -t ext4 -o ro /dev/loop0 /l
mount -t overlay overlay -o lowerdir=/l,upperdir=/w/u,workdir=/w/w /m
echo "mount=$?"
# The obsolete module option reads as off and says so when set.
echo "check_copy_up=$(cat /sys/module/overlay/parameters/check_copy_up)"
echo 1 > /sys/module/overlay/parameters/check_copy_up
echo more >> /m/single.txt
o=$(/t/attrset -g /w/u/single.txt trusted.overlay.origin)
# "len=N " then version, magic, length, flags and type (10 digits), then the uuid.
echo "origin-uuid=$(echo "$o" | cut -d' ' -f2 | cut -c11-42)"
echo more >> /m/linked1
/t/attrset -g /w/u/linked1 trusted.overlay.origin > /dev/null
echo "linked-origin=$? data=$(cat /m/linked1 | tr '\n' '+')"
touch /m/dir/new
/t/attrset -g /w/u/dir trusted.overlay.origin > /dev/null && echo "dir-origin=yes"
i=1
while [ $i -le 300 ]; do
  touch "/w/w/work/#$(printf %x $i)"
  i=$((i + 1))
done
echo more >> /m/single2.txt
echo "tmpfile-road=$? data=$(cat /m/single2.txt | tr '\n' '+')"
touch /m/dir2/new 2>/dev/null
echo "dir-copy=$? leftovers=$(ls /w/w/work | grep -c '^#')"
umount /m
# File handles of a lower-only overlay of two ext4 directories (the lower
# filesystem has a uuid), opened again after a remount.
o="lowerdir=/l/dir:/l/dir2,nfs_export=on,redirect_dir=nofollow"
mount -t overlay h -o $o /m
echo "ext4-enc: $(/t/ovlhandle enc /m/inside /w/h-inside)"
umount /m
mount -t overlay h -o $o /m
echo "ext4-handle: $(/t/ovlhandle dec /m /w/h-inside)"
umount /m
# Both layers on ext4 with the index and export: a lower file's handle
# opens its copy after copy-up and after a remount; the two names of a
# lower file keep one inode after copy-up.
losetup /dev/loop1 /t/ov/upper-ext4.img
mkdir -p /e
mount -t ext4 /dev/loop1 /e
o="lowerdir=/l,upperdir=/e/u,workdir=/e/w,index=on,nfs_export=on"
mount -t overlay x -o $o /m
echo "ext4-upper=$?"
/t/ovlhandle enc /m/dir/inside /w/h-x >/dev/null
echo changed > /m/dir/inside
i=$(stat -c %i /m/linked2)
echo again >> /m/linked2
same() { [ "$(stat -c %i /m/linked1)" = "$i" ] && [ "$(stat -c %i /m/linked2)" = "$i" ] && echo yes; }
echo "ext4-copied: $(/t/ovlhandle dec /m /w/h-x) linked1=$(cat /m/linked1 | tr '\n' '+') same=$(same)"
umount /m
mount -t overlay x -o $o /m
echo "ext4-remounted: $(/t/ovlhandle dec /m /w/h-x) linked1=$(cat /m/linked1 | tr '\n' '+') same=$(same) links=$(stat -c %h /m/linked1)"
# An O_DIRECT open of an overlay file is allowed: the real file reads directly.
dd if=/m/dir/inside of=/w/direct bs=4096 count=1 iflag=direct 2>/dev/null
echo "direct-read=$? data=$(cat /w/direct | tr '\n' '+')"
# Native asynchronous direct I/O on an overlay file: the real file gets a
# request of its own, completed into the caller's.
echo aio > /m/aio.bin
/t/aio file /m/aio.bin
# The flag ioctls: chattr copies the lower file up and sets the flag on
# the upper copy; the overlay file then refuses a truncating open.
if [ -x /usr/bin/chattr ]; then
  chattr +a /m/single.txt
  c=$?
  a=$(lsattr /m/single.txt | cut -d' ' -f1 | grep -c a)
  u=$(lsattr /e/u/single.txt | cut -d' ' -f1 | grep -c a)
  (echo x > /m/single.txt) 2>/dev/null
  echo "ovl-chattr=$c append=$a upper-append=$u truncate=$?"
  chattr -a /m/single.txt
  f=$(filefrag /m/dir/inside 2>/dev/null)
  echo "ovl-filefrag=$? extents=$(echo "$f" | cut -d' ' -f2)"
fi
umount /m
# A metadata-only copy of a hard-linked file made through the index: after
# a remount its other name finds the index entry, and still reads the lower data.
mkdir -p /w/u6 /w/w6
o="lowerdir=/l,upperdir=/w/u6,workdir=/w/w6,index=on,redirect_dir=on,metacopy=on"
mount -t overlay mi -o $o /m
chmod 600 /m/linked1
umount /m
mount -t overlay mi -o $o /m
echo "metacopy-index: mode=$(stat -c %a /m/linked2) data=$(cat /m/linked2)"
umount /m
# A metadata-only upper file whose origin is unknown (an empty record) has
# no origin to look up in the index, where an export mount left a whiteout
# (the index entry of a removed file) under its lower file's name.
mkdir -p /e/u7 /e/w7
mount -t overlay mx -o lowerdir=/l,upperdir=/e/u7,workdir=/e/w7,index=on,nfs_export=on /m
echo more >> /m/single2.txt
rm /m/single2.txt
umount /m
rm /e/u7/single2.txt
touch /e/u7/single2.txt
/t/attrset /e/u7/single2.txt trusted.overlay.metacopy y
/t/attrset /e/u7/single2.txt trusted.overlay.origin ""
mount -t overlay mx -o lowerdir=/l,upperdir=/e/u7,workdir=/e/w7,index=on,redirect_dir=on,metacopy=on /m
d=$(cat /m/single2.txt)
echo "metacopy-no-origin=$? data=$d"
umount /m
echo overlay-copyup-done
