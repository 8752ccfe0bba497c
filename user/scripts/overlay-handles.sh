#!/bin/sh
# File-handle export of overlays (nfs_export=on) through /t/ovlhandle: a
# lower-only overlay of two directories of one squashfs image
# (redirect_dir=nofollow) encodes lower handles that open again, also in
# the older form and after a remount, a directory's among them; a short
# buffer learns the length; an unknown type is refused (as stale).  Overlays that
# cannot export: a tmpfs upper without an index, two squashfs lowers
# (no uuid).
mkdir -p /proc /sys /dev /sq /sq2 /w /m /m2 /m3
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
losetup -r /dev/loop0 /t/ov/lower.img
mount -t squashfs /dev/loop0 /sq
losetup -r /dev/loop1 /t/ov/lower2.img
mount -t squashfs /dev/loop1 /sq2
mount -t tmpfs w /w
mkdir -p /w/u /w/w
H=/t/ovlhandle
mount -t overlay o -o lowerdir=/sq/deep:/sq/d,nfs_export=on,redirect_dir=nofollow /m
echo "mount=$?"
$H enc /m/x /w/h-file
$H dec /m /w/h-file
$H dec /m /w/h-file old
$H dec /m /w/h-file badtype
$H small /m/x
$H enc /m/a/b /w/h-dir
d=$($H dec /m /w/h-dir)
echo "$d"
[ "$d" = "dec ino=$(stat -c %i /m/a/b) data=dir" ] && echo "dir-ino=same"
$H enc /m/a/b/f /w/h-deep
umount /m
mount -t overlay o -o lowerdir=/sq/deep:/sq/d,nfs_export=on,redirect_dir=nofollow /m
echo "remounted=$?"
$H dec /m /w/h-deep
d=$($H dec /m /w/h-dir)
[ "$d" = "dec ino=$(stat -c %i /m/a/b) data=dir" ] && echo "dir-ino-again=same"
# Export refused: an upper layer without the index, and two null uuids.
mount -t overlay u -o lowerdir=/sq,upperdir=/w/u,workdir=/w/w,nfs_export=on /m2
echo "upper-export: $($H enc /m2/a.txt /w/h-upper)"
mount -t overlay n -o lowerdir=/sq:/sq2,nfs_export=on,redirect_dir=nofollow /m3
echo "null-uuid-export: $($H enc /m3/b.txt /w/h-null)"
echo overlay-handles-done
