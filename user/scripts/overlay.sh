#!/bin/sh
# The overlay filesystem through busybox: a tmpfs upper over a squashfs
# lower on loop (reads, links, a whiteout, an opaque directory, a redirect,
# writes to upper files, a lower file refusing writes), device and inode
# numbers on two filesystems and on one, the shown options and statfs
# type, a read-only overlay of two squashfs lowers, and the refused mounts.
mkdir -p /proc /sys /dev /sq /sq2 /w /m /m2 /m3 /m4
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
losetup -r /dev/loop0 /t/ov/lower.img
mount -t squashfs /dev/loop0 /sq
losetup -r /dev/loop1 /t/ov/lower2.img
mount -t squashfs /dev/loop1 /sq2
mount -t tmpfs w /w
mkdir -p /w/u /w/w
# The upper layer, prepared before mounting.
mknod /w/u/gone.txt c 0 0
mkdir /w/u/opq /w/u/moved /w/u/sub /w/u/sub/moved2
/t/attrset /w/u/opq trusted.overlay.opaque y
/t/attrset /w/u/moved trusted.overlay.redirect orig
/t/attrset /w/u/sub/moved2 trusted.overlay.redirect /d
echo "upper only" > /w/u/up.txt
echo "upper shadow" > /w/u/shadow.txt
mount -t overlay o -o lowerdir=/sq,upperdir=/w/u,workdir=/w/w /m
echo "mount=$?"
echo "a=$(cat /m/a.txt) link=$(readlink /m/link) via-link=$(cat /m/link)"
echo "stat-a=$(stat -c '%s %a %h' /m/a.txt) lower=$(stat -c '%s %a %h' /sq/a.txt)"
echo "d/x=$(cat /m/d/x)"
cat /m/gone.txt 2>/dev/null || echo "whiteout hides gone.txt"
cat /m/opq/inner 2>/dev/null || echo "opaque hides opq/inner"
echo "redirect=$(cat /m/moved/inside) absolute=$(cat /m/sub/moved2/x)"
echo "shadow=$(cat /m/shadow.txt)"
echo "appended" >> /m/up.txt
echo "upper-write=$(cat /w/u/up.txt | tr '\n' '+')"
echo "x" >> /m/a.txt 2>/dev/null || echo "lower write refused"
echo "lower-after=$(cat /sq/a.txt)"
# Two filesystems: lower files keep their inode numbers on a device of their own.
mdev=$(stat -c %d /m)
echo "ino-lower=$([ "$(stat -c %i /m/a.txt)" = "$(stat -c %i /sq/a.txt)" ] && echo same)"
echo "dev-lower=$([ "$(stat -c %d /m/a.txt)" != "$mdev" ] && [ "$(stat -c %d /m/a.txt)" != "$(stat -c %d /sq)" ] && echo own)"
echo "dev-dir=$([ "$(stat -c %d /m/d)" = "$mdev" ] && echo overlay)"
grep ' /m ' /proc/mounts
echo "statfs-type=$(stat -f -c %t /m)"
# One filesystem: the real numbers on the overlay's device.
mkdir -p /w/l1/sub /w/u1 /w/w1
echo one > /w/l1/f
mount -t overlay o1 -o lowerdir=/w/l1,upperdir=/w/u1,workdir=/w/w1 /m2
echo "one-fs: ino=$([ "$(stat -c %i /m2/f)" = "$(stat -c %i /w/l1/f)" ] && echo same) dev=$([ "$(stat -c %d /m2/f)" = "$(stat -c %d /m2)" ] && echo overlay) dir-ino=$([ "$(stat -c %i /m2/sub)" = "$(stat -c %i /w/l1/sub)" ] && echo same)"
# Read-only: two squashfs lowers, the upper of them first.
mount -t overlay o2 -o lowerdir=/sq:/sq2 /m3
echo "two-lowers: a=$(cat /m3/a.txt) b=$(cat /m3/b.txt) d/y=$(cat /m3/d/y) d/x=$(cat /m3/d/x)"
grep ' /m3 ' /proc/mounts | cut -d' ' -f4
touch /m3/new 2>/dev/null || echo "read-only overlay refuses writes"
mount -o remount,rw /m3 2>/dev/null
echo "remount-rw=$? $(grep ' /m3 ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
# The same upper and work directories again (index off): a warning, and xino falls back on 32 bits.
mount -t overlay o3 -o lowerdir=/w/l1,upperdir=/w/u1,workdir=/w/w1,xino=on /m4
echo "shared-upper=$? $(grep ' /m4 ' /proc/mounts | cut -d' ' -f4)"
umount /m4
# Private attributes are not settable through the overlay; others reach the upper file.
/t/attrset /m/up.txt trusted.overlay.opaque y 2>/dev/null
echo "private-set=$?"
/t/attrset /m/up.txt trusted.other y
echo "upper-set=$?"
/t/attrset /m/a.txt trusted.other y 2>/dev/null
echo "lower-set=$?"
# Stacked: an overlay over an overlay mounts, a third level does not.
mkdir -p /m5 /m6
mount -t overlay s1 -o lowerdir=/m3:/w/l1 /m5
echo "stacked=$? a=$(cat /m5/a.txt) f=$(cat /m5/f)"
mount -t overlay s2 -o lowerdir=/m5:/sq2 /m6 2>/dev/null
echo "refused-third=$?"
mkdir -p /w/s/w
mount -t overlay s3 -o lowerdir=/sq2,upperdir=/m/sub,workdir=/w/s/w /m6 2>/dev/null
echo "refused-overlay-upper=$?"
umount /m5
# Refused mounts.
mkdir -p /w/e/u/l /w/e/w
for opts in lowerdir=/sq lowerdir=/sq,upperdir=/w/e/u lowerdir=/none:/sq lowerdir=/sq:/sq2,redirect_dir=bogus \
    lowerdir=/sq,upperdir=/w/e/u,workdir=/w/e/u/l lowerdir=/sq2,upperdir=/sq,workdir=/sq/d \
    lowerdir=/w/e/u/l,upperdir=/w/e/u,workdir=/w/e/w lowerdir=/sq,upperdir=/w/e/u,workdir=/w/e/w,xino=maybe; do
  mount -t overlay e -o $opts /m4 2>/dev/null
  echo "refused=$? $opts"
done
umount /m3
umount /m2
umount /m
echo "unmounted: a=$(cat /sq/a.txt)"
echo overlay-done
