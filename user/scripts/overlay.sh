#!/bin/sh
# The overlay filesystem through busybox: a tmpfs upper over a squashfs
# lower on loop (reads, links, a whiteout, an opaque directory, a redirect,
# writes to upper files, copy-up of lower files and their ancestors), device and inode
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
mknod /w/u/ldir c 0 0
# A renamed directory's old name is whited out, as a rename through the overlay leaves it.
mknod /w/u/orig c 0 0
mkdir /w/u/opq /w/u/moved /w/u/sub /w/u/sub/moved2
/t/attrset /w/u/opq trusted.overlay.opaque y
/t/attrset /w/u/moved trusted.overlay.redirect orig
/t/attrset /w/u/sub/moved2 trusted.overlay.redirect /ldir
echo "upper only" > /w/u/up.txt
echo "upper shadow" > /w/u/shadow.txt
mount -t overlay o -o lowerdir=/sq,upperdir=/w/u,workdir=/w/w /m
echo "mount=$?"
echo "a=$(cat /m/a.txt) link=$(readlink /m/link) via-link=$(cat /m/link)"
echo "stat-a=$(stat -c '%s %a %h' /m/a.txt) lower=$(stat -c '%s %a %h' /sq/a.txt)"
echo "d/x=$(cat /m/d/x)"
cat /m/gone.txt 2>/dev/null || echo "whiteout hides gone.txt"
cat /m/opq/inner 2>/dev/null || echo "opaque hides opq/inner"
echo "redirect=$(cat /m/moved/inside) absolute=$(cat /m/sub/moved2/f)"
echo "shadow=$(cat /m/shadow.txt)"
echo "appended" >> /m/up.txt
echo "upper-write=$(cat /w/u/up.txt | tr '\n' '+')"
# Copy-up: an append copies the lower file up first; the lower stays as it was.
echo "x" >> /m/a.txt
echo "append=$? upper=$(cat /w/u/a.txt | tr '\n' '+') mode=$(stat -c '%a %u %g' /w/u/a.txt)"
echo "lower-after=$(cat /sq/a.txt)"
# The copy records its lower origin as a handle record (squashfs decodes handles).
# Header: version 0, magic fb, length, no flags, type 1 (inode and generation), nil uuid.
h=$(printf %08x "$(stat -c %i /sq/a.txt)")
le=$(echo $h | cut -c7-8)$(echo $h | cut -c5-6)$(echo $h | cut -c3-4)$(echo $h | cut -c1-2)
o=$(/t/attrset -g /w/u/a.txt trusted.overlay.origin)
[ "$o" = "len=29 00fb1d0001$(printf %032d 0)${le}00000000" ] && echo "origin-sq: lower handle" || echo "origin-sq: $o"
# chmod three levels down copies the ancestors first, each with the lower's times.
chmod 600 /m/deep/a/b/f
echo "deep: rc=$? mode=$(stat -c %a /w/u/deep/a/b/f) data=$(cat /w/u/deep/a/b/f) lower=$(stat -c %a /sq/deep/a/b/f)"
for p in deep deep/a deep/a/b deep/a/b/f; do
  [ "$(stat -c %Y /w/u/$p)" = "$(stat -c %Y /sq/$p)" ] || echo "time differs: $p"
done
# An open with truncation copies an empty file; a symbolic link is copied as a link.
: > /m/trunc.txt
echo "trunc: size=$(stat -c %s /w/u/trunc.txt) lower=$(cat /sq/trunc.txt)"
chown -h 0:0 /m/link
echo "link-up=$(readlink /w/u/link) via=$(cat /m/link | head -1)"
echo "work-left=$(ls -A /w/w/work | wc -l)"
# Name operations: removals of names a lower layer shows leave whiteouts.
rm -f /m/trunc.txt /m/rmme.txt
echo "rm=$? $(stat -c '%F %t %T' /w/u/trunc.txt) $(stat -c '%F %t %T' /w/u/rmme.txt)"
cat /m/rmme.txt 2>/dev/null || echo "removed rmme.txt hidden"
# Whiteouts are links of one whiteout kept in "work".
wa=$(stat -c %i /w/u/trunc.txt) wb=$(stat -c %i /w/u/rmme.txt)
ws=$(for f in /w/w/work/*; do stat -c %i "$f"; done)
[ "$wa" = "$wb" ] && [ "$ws" = "$wa" ] && echo "whiteouts shared: links=$(stat -c %h /w/u/rmme.txt)"
echo "back" > /m/gone.txt
echo "over-whiteout=$(cat /m/gone.txt) $(stat -c %F /w/u/gone.txt)"
echo "new" > /m/newfile
ln -s a.txt /m/sl
mkdir /m/nd
echo "made: $(cat /w/u/newfile) $(readlink /w/u/sl) $(stat -c %F /w/u/nd)"
rmdir /m/nd
echo "rmdir-upper=$? $([ -e /w/u/nd ] || echo gone)"
mkdir /m/ldir
echo "mkdir-over-whiteout=$?"
cat /m/ldir/f 2>/dev/null || echo "opaque mkdir hides ldir/f"
mknod /m/wh c 0 0 2>/dev/null || echo "whiteout mknod refused"
mv /m/mvme.txt /m/moved.txt
echo "mv=$? $(cat /m/moved.txt) $(stat -c '%F %t %T' /w/u/mvme.txt)"
rmdir /m/deep/a/b 2>/dev/null || echo "lower directory not empty"
echo "work-left2=$(ls -A /w/w/work | wc -l)"
# Two filesystems: lower files keep their inode numbers on a device of their own.
mdev=$(stat -c %d /m)
echo "ino-lower=$([ "$(stat -c %i /m/moved/inside)" = "$(stat -c %i /sq/orig/inside)" ] && echo same)"
echo "dev-lower=$([ "$(stat -c %d /m/moved/inside)" != "$mdev" ] && [ "$(stat -c %d /m/moved/inside)" != "$(stat -c %d /sq)" ] && echo own)"
echo "dev-dir=$([ "$(stat -c %d /m/d)" = "$mdev" ] && echo overlay)"
grep ' /m ' /proc/mounts
echo "statfs-type=$(stat -f -c %t /m)"
# One filesystem: the real numbers on the overlay's device.
mkdir -p /w/l1/sub /w/u1 /w/w1
echo one > /w/l1/f
dd if=/dev/zero of=/w/l1/sparse bs=1048576 seek=50 count=1 2>/dev/null
dd if=/dev/zero of=/w/l1/sparse bs=1048576 seek=100 count=0 2>/dev/null
echo "owned" > /w/l1/owned
chown 1000:1001 /w/l1/owned
chmod 640 /w/l1/owned
touch -t 202001020304 /w/l1/owned
mount -t overlay o1 -o lowerdir=/w/l1,upperdir=/w/u1,workdir=/w/w1 /m2
# Copy-up keeps owner, mode and times, and a sparse lower stays sparse.
chmod 660 /m2/owned
echo "owned: $(stat -c '%u %g %a %y' /w/u1/owned | cut -d. -f1) data=$(cat /w/u1/owned)"
echo "origin-tmpfs: $(/t/attrset -g /w/u1/owned trusted.overlay.origin | cut -c1-15)"
dd if=/dev/null of=/m2/sparse conv=notrunc 2>/dev/null
echo "sparse: size=$(stat -c %s /w/u1/sparse) small=$([ "$(stat -c %b /w/u1/sparse)" -le 4096 ] && echo yes) same=$(cmp /w/u1/sparse /w/l1/sparse && echo yes)"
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
/t/attrset /m/d/x trusted.other y
echo "lower-set=$? up=$(cat /w/u/d/x)"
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
# Mounted anew, a copied-up file keeps its origin record, but squashfs has
# no uuid: without the index the record names no lower filesystem, so the
# file reports its own inode number.
mount -t overlay o -o lowerdir=/sq,upperdir=/w/u,workdir=/w/w /m
echo "origin-ino: $([ "$(stat -c %i /m/a.txt)" = "$(stat -c %i /sq/a.txt)" ] && echo lower || echo own) upper=$([ "$(stat -c %i /w/u/a.txt)" != "$(stat -c %i /sq/a.txt)" ] && echo differs) data=$(cat /m/a.txt | tr '\n' '+')"
umount /m
echo overlay-done
