#!/bin/sh
# File-handle export of overlays (nfs_export=on) through /t/ovlhandle: a
# lower-only overlay of two directories of one squashfs image
# (redirect_dir=nofollow) encodes lower handles that open again, also in
# the older form and after a remount, a directory's among them; a short
# buffer learns the length; an unknown type is refused (as stale).  With a
# tmpfs upper and the index, upper and copied-up objects.  An overlay that
# cannot export: two squashfs lowers (no uuid).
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
# The kinds of the index entries (temporary names aside), counted.
index_types() {
  for e in $(ls /w/w/index | grep -v '^#'); do stat -c %F "/w/w/index/$e"; done | sort | uniq -c | tr -s ' ' | tr '\n' ','
}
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
# The root's handle names the first lower root, which the mount keeps as a trap.
$H enc /m /w/h-root >/dev/null
d=$($H dec /m /w/h-root)
[ "$d" = "dec ino=$(stat -c %i /m) data=dir" ] && echo "root-ino=same"
$H enc /m/a/b/f /w/h-deep
umount /m
mount -t overlay o -o lowerdir=/sq/deep:/sq/d,nfs_export=on,redirect_dir=nofollow /m
echo "remounted=$?"
$H dec /m /w/h-deep
d=$($H dec /m /w/h-dir)
[ "$d" = "dec ino=$(stat -c %i /m/a/b) data=dir" ] && echo "dir-ino-again=same"
# With a tmpfs upper over the squashfs lower (index=on,nfs_export=on): a
# lower file's handle opens its copy once copied up, a pure upper file's
# handle goes stale when it is removed, a directory's handle opens, and all
# of them again after a remount, a copied-up directory's through its index
# entry; the two links of a lower file keep one inode after copy-up.
U="lowerdir=/sq,upperdir=/w/u,workdir=/w/w,index=on,nfs_export=on"
mount -t overlay u -o $U /m2
$H enc /m2 /w/h-uroot >/dev/null
d=$($H dec /m2 /w/h-uroot)
[ "$d" = "dec ino=$(stat -c %i /m2) data=dir" ] && echo "upper-root-ino=same"
echo "upper-mount=$? index=$(ls -d /w/w/index)"
$H enc /m2/shadow.txt /w/h-low >/dev/null
echo changed > /m2/shadow.txt
echo "low-copied: $($H dec /m2 /w/h-low) ino=$(stat -c %i /m2/shadow.txt)"
echo "new" > /m2/new.txt
echo "fresh" > /m2/fresh.txt
echo "gone" > /m2/gone.txt
$H enc /m2/new.txt /w/h-new >/dev/null
$H enc /m2/fresh.txt /w/h-fresh >/dev/null
$H enc /m2/gone.txt /w/h-gone >/dev/null
rm /m2/fresh.txt /m2/gone.txt
echo "upper-file: $($H dec /m2 /w/h-new) ino=$(stat -c %i /m2/new.txt)"
echo "removed: upper $($H dec /m2 /w/h-fresh), copied $($H dec /m2 /w/h-gone) index:$(index_types)"
$H enc /m2/deep/a/b /w/h-udir >/dev/null
echo "upper-dir: $($H dec /m2 /w/h-udir) ino=$(stat -c %i /m2/deep/a/b)"
$H enc /m2/d /w/h-cdir >/dev/null
touch /m2/d/new
echo "copied-dir: $($H dec /m2 /w/h-cdir) ino=$(stat -c %i /m2/d) index:$(stat -c %F /w/w/index/$(/t/attrset -g /w/u/d trusted.overlay.origin | cut -d' ' -f2))"
$H small /m2/shadow.txt
i1=$(stat -c %i /m2/hl1)
echo more >> /m2/hl1
echo "hardlink: same=$([ "$(stat -c %i /m2/hl1)" = "$(stat -c %i /m2/hl2)" ] && echo yes) kept=$([ "$(stat -c %i /m2/hl1)" = "$i1" ] && echo yes) hl2=$(cat /m2/hl2 | tr '\n' '+') links=$(stat -c %h /m2/hl1) upper-links=$(stat -c %h /w/u/hl1) index:$(index_types)"
$H enc /m2/a.txt /w/h-a >/dev/null
umount /m2
# An upper directory whose origin is not the lower one is not merged with it.
mkdir /w/u/rd
/t/attrset /w/u/rd trusted.overlay.origin bogus
mount -t overlay u -o $U /m2
echo "upper-remounted=$?"
echo "unverified-dir: $(ls -A /m2/rd | wc -l) lower=$(ls -A /sq/rd | wc -l)"
echo "low-again: $($H dec /m2 /w/h-low) ino=$(stat -c %i /m2/shadow.txt)"
echo "upper-again: $($H dec /m2 /w/h-new) ino=$(stat -c %i /m2/new.txt)"
echo "removed-again: upper $($H dec /m2 /w/h-fresh), copied $($H dec /m2 /w/h-gone)"
echo "dir-again: $($H dec /m2 /w/h-udir) ino=$(stat -c %i /m2/deep/a/b)"
echo "copied-dir-again: $($H dec /m2 /w/h-cdir) ino=$(stat -c %i /m2/d)"
echo "hardlink-again: same=$([ "$(stat -c %i /m2/hl1)" = "$(stat -c %i /m2/hl2)" ] && echo yes) kept=$([ "$(stat -c %i /m2/hl1)" = "$i1" ] && echo yes) hl2=$(cat /m2/hl2 | tr '\n' '+') links=$(stat -c %h /m2/hl2)"
ln /m2/hl2 /m2/hl3
echo "linked: links=$(stat -c %h /m2/hl1) same=$([ "$(stat -c %i /m2/hl3)" = "$i1" ] && echo yes)"
rm /m2/hl1
echo "unlinked: hl2=$(cat /m2/hl2 | tr '\n' '+') links=$(stat -c %h /m2/hl2) hl1=$(stat -c %F /w/u/hl1)"
mv /m2/new.txt /m2/hl2
l3=$(stat -c %h /m2/hl3)
rm /m2/hl3
echo "overwritten: hl2=$(cat /m2/hl2) hl3-links=$l3 index:$(index_types)"
# A lower file's handle opened for writing after a remount (no name known)
# copies the file to the index alone; its name then finds the copy there.
echo "disconnected-write: $($H dec /m2 /w/h-a append) name=$(cat /m2/a.txt | tr '\n' '+')"
umount /m2
# Two lower layers of one filesystem under the upper: encoding a directory
# that only the second layer holds, below one that both hold, copies its
# ancestors up first, so that it is found again through the index.
mkdir -p /w/u2 /w/w2
U2="lowerdir=/sq/l1:/sq/l2,upperdir=/w/u2,workdir=/w/w2,index=on,nfs_export=on"
mount -t overlay c -o $U2 /m2
$H enc /m2/top/mid/leaf /w/h-leaf >/dev/null
echo "connect: top=$(stat -c %F /w/u2/top) mid=$(stat -c %F /w/u2/top/mid) leaf=$([ -e /w/u2/top/mid/leaf ] && echo copied || echo lower)"
umount /m2
mount -t overlay c -o $U2 /m2
echo "connect-again: $($H dec /m2 /w/h-leaf) ino=$(stat -c %i /m2/top/mid/leaf) f=$(cat /m2/top/mid/leaf/f)"
umount /m2
# Export refused: two null uuids.
mount -t overlay n -o lowerdir=/sq:/sq2,nfs_export=on,redirect_dir=nofollow /m3
echo "null-uuid-export: $($H enc /m3/b.txt /w/h-null)"
echo overlay-handles-done
