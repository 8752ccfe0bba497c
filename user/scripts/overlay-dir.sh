#!/bin/sh
# Overlay directories through busybox: the merged listing of an upper and
# two squashfs lowers (order, names shown once, whiteouts hidden but kept
# in positions), a listing rewound after its directory was copied up, the
# numbers readdir reports, rmdir of a directory showing only whiteouts,
# and the leftovers a volatile mount leaves in its work directory.
mkdir -p /proc /sys /dev /sq /sq2 /w /m /m2
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
losetup -r /dev/loop0 /t/ov/lower.img
mount -t squashfs /dev/loop0 /sq
losetup -r /dev/loop1 /t/ov/lower2.img
mount -t squashfs /dev/loop1 /sq2
mount -t tmpfs w /w
mkdir -p /w/u/rd /w/w
echo "upper x" > /w/u/rd/x
mknod /w/u/rd/y c 0 0
mknod /w/u/gone.txt c 0 0
mount -t overlay o -o lowerdir=/sq:/sq2,upperdir=/w/u,workdir=/w/w /m
echo "mount=$?"
# A copied-up file keeps the device and inode number it showed before.
before=$(stat -c '%d %i' /m/a.txt)
echo x >> /m/a.txt
echo "keep-ino: $([ "$(stat -c '%d %i' /m/a.txt)" = "$before" ] && echo same) lower=$([ "$(stat -c %i /m/a.txt)" = "$(stat -c %i /sq/a.txt)" ] && echo yes)"
# The lowest layer's names first (w, y), then the rest as first seen from the top (x, z); y is whited out.
echo "merged: $(/t/dirlist /m/rd)"
echo "seek4: $(/t/dirlist /m/rd -s 4)"
echo "seek3: $(/t/dirlist /m/rd -s 3)"
echo "ls: $(ls /m/rd | tr '\n' ' ')"
echo "root-hides: $(ls -a /m | grep -c -e '^gone.txt$')"
# A directory of one layer is read straight; after a copy-up the rewound handle merges.
echo "rewound: $(/t/dirlist /m/deep -c newf)"
echo "after-rm: $(rm /m/rd/x && /t/dirlist /m/rd)"
# A lower directory holding only whited-out names can be removed.
rm /m/rmd/f
rmdir /m/rmd
echo "rmdir-whiteouts=$? $(stat -c '%F %t %T' /w/u/rmd) $([ -e /m/rmd ] || echo gone)"
rmdir /m/rd 2>/dev/null || echo "rd not empty"
rm /m/rd/z /m/rd/w
rmdir /m/rd
echo "rmdir-merged=$? $(stat -c '%F' /w/u/rd) work-left=$(ls -A /w/w/work | wc -l)"
mkdir /m/rd
echo "recreated: $(/t/dirlist /m/rd)"
# Renames: a file moves in the upper layer and leaves a whiteout where a lower layer shows its name.
mv /m/b.txt /m/a.txt
echo "mv-over: $? a=$(cat /m/a.txt) b=$([ -e /m/b.txt ] || echo gone) $(stat -c %F /w/u/b.txt)"
mkdir /m/nd2
mv /m/nd2 /m/gone.txt
echo "dir-over-whiteout: $? $(stat -c %F /w/u/gone.txt) work-left=$(ls -A /w/w/work | wc -l)"
# Without redirects a lower directory cannot move: busybox copies it.
mv /m/ldir /m/ldir2
echo "mv-dir: $? f=$(cat /m/ldir2/f | cut -c1-9) copied=$(stat -c %F /w/u/ldir2/f) old=$(stat -c %F /w/u/ldir)"
# Hard links: the lower file is copied up once and both names reach it.
ln /m/shadow.txt /m/hl
echo "link: $? n=$(stat -c %h /m/hl) same=$([ "$(stat -c %i /w/u/hl)" = "$(stat -c %i /w/u/shadow.txt)" ] && echo yes) data=$(cat /m/hl)"
echo more >> /m/hl
echo "link-write: $(cat /m/shadow.txt | tr '\n' '+')"
# Exchanging two names: files swap in the upper layer; a lower directory
# cannot move without redirects; a missing name is refused.
echo "exchange: $(/t/renamex /m/a.txt /m/shadow.txt) a=$(head -1 /m/a.txt) shadow=$(head -1 /m/shadow.txt) dir=$(/t/renamex /m/deep /m/a.txt) missing=$(/t/renamex /m/a.txt /m/nothing)"
# Range calls between overlay files go to the real files: a copy from a lower
# file, no clone across the squashfs and tmpfs files, no deduplication that
# would need a copy-up, and none on tmpfs.
echo "range: copy=$(/t/rangecopy copy /m/d/x /m/xcopy) data=$(cat /w/u/xcopy) clone=$(/t/rangecopy clone /m/d/x /m/xcopy) dedupe-lower=$(/t/rangecopy dedupe /m/d/x /m/xcopy 8) dedupe-upper=$(/t/rangecopy dedupe /m/hl /m/xcopy 8)"
umount /m
# With redirects a lower directory moves with its name recorded; the lower entries follow it.
mkdir -p /w/u3 /w/w3
mount -t overlay o3 -o lowerdir=/sq:/sq2,upperdir=/w/u3,workdir=/w/w3,redirect_dir=on /m
mv /m/d /m/dd
echo "redirect: $? x=$(cat /m/dd/x) y=$(cat /m/dd/y) copied=$([ -e /w/u3/dd/x ] && echo yes || echo no) old=$(stat -c %F /w/u3/d) $([ -e /m/d ] || echo gone)"
mkdir /m/sub
mv /m/dd /m/sub/d3
echo "redirect-abs: $? x=$(cat /m/sub/d3/x) listing=$(/t/dirlist /m/sub/d3)"
umount /m
mount -t overlay o3 -o lowerdir=/sq:/sq2,upperdir=/w/u3,workdir=/w/w3,redirect_dir=on /m
echo "redirect-kept: x=$(cat /m/sub/d3/x) d=$([ -e /m/d ] || echo gone) dd=$([ -e /m/dd ] || echo gone)"
umount /m
# Metadata-only copies: a mode change copies no data; reads reach the lower data until a write copies it.
mkdir -p /w/u5 /w/w5
mount -t overlay o5 -o lowerdir=/sq:/sq2,upperdir=/w/u5,workdir=/w/w5,redirect_dir=on,metacopy=on /m
chmod 600 /m/trunc.txt /m/shadow.txt
echo "metacopy: mode=$(stat -c %a /w/u5/trunc.txt) size=$(stat -c %s /w/u5/trunc.txt) blocks=$(stat -c %b /w/u5/trunc.txt) data=$(cat /m/trunc.txt)"
echo more >> /m/trunc.txt
echo "metacopy-data: $(cat /w/u5/trunc.txt | tr '\n' '+') blocks=$([ "$(stat -c %b /w/u5/trunc.txt)" -gt 0 ] && echo some)"
umount /m
mount -t overlay o5 -o lowerdir=/sq:/sq2,upperdir=/w/u5,workdir=/w/w5,redirect_dir=on,metacopy=on /m
echo "metacopy-remount: mode=$(stat -c %a /m/shadow.txt) data=$(cat /m/shadow.txt)"
umount /m
# An absolute redirect walks on through a lower directory that is opaque in
# its layer: the renamed directory shows that layer's a/b, and nothing below.
mkdir -p /w/ra/a/b /w/rb/a/b /w/ru/c /w/rw
echo mid > /w/ra/a/b/mid
echo other > /w/ra/a/other
echo bottom > /w/rb/a/b/bottom
/t/attrset /w/ra/a trusted.overlay.opaque y
/t/attrset /w/ru/c trusted.overlay.redirect /a/b
mount -t overlay or -o lowerdir=/w/ra:/w/rb,upperdir=/w/ru,workdir=/w/rw,redirect_dir=on /m
echo "redirect-opaque: $(ls /m/c | tr '\n' ' ')"
umount /m
# With metacopy off an upper file marked metadata-only does not take its data from below.
mkdir -p /w/ma /w/mu /w/mw
echo lowerdata > /w/ma/f
: > /w/mu/f
/t/attrset /w/mu/f trusted.overlay.metacopy ""
mount -t overlay om -o lowerdir=/w/ma,upperdir=/w/mu,workdir=/w/mw /m
echo "metacopy-off: $(cat /m/f 2>&1)"
umount /m
# An absolute redirect longer than 256 characters is refused: busybox copies instead.
n=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
mkdir -p /w/l4/$n/$n/$n/d /w/u4 /w/w4
echo far > /w/l4/$n/$n/$n/d/f
mount -t overlay o4 -o lowerdir=/w/l4,upperdir=/w/u4,workdir=/w/w4,redirect_dir=on /m
mv /m/$n/$n/$n/d /m/near
echo "redirect-max: $? f=$(cat /m/near/f) copied=$(stat -c %F /w/u4/near/f)"
umount /m
# One filesystem: readdir reports the numbers stat reports.
mkdir -p /w/l1/sub /w/u1 /w/w1
echo "one" > /w/l1/f1
mount -t overlay o1 -o lowerdir=/w/l1,upperdir=/w/u1,workdir=/w/w1 /m2
mkdir /m2/sub/new
echo x >> /m2/f1
echo "keep-ino-one-fs: stat=$([ "$(stat -c %i /m2/f1)" = "$(stat -c %i /w/l1/f1)" ] && echo lower) dirent=$([ "$(/t/dirlist /m2 -i f1)" = "$(stat -c %i /w/l1/f1)" ] && echo lower) upper=$([ "$(stat -c %i /w/u1/f1)" != "$(stat -c %i /w/l1/f1)" ] && echo own)"
echo "dino: dot=$([ "$(/t/dirlist /m2/sub -i .)" = "$(stat -c %i /m2/sub)" ] && echo same) dotdot=$([ "$(/t/dirlist /m2/sub/new -i ..)" = "$(stat -c %i /m2/sub)" ] && echo same) sub=$([ "$(/t/dirlist /m2 -i sub)" = "$(stat -c %i /m2/sub)" ] && echo same)"
umount /m2
# Mounting and unmounting leaves the layer directories in place, even empty ones.
mkdir -p /w/xu /w/xw
mount -t overlay x -o lowerdir=/sq2,upperdir=/w/xu,workdir=/w/xw /m2
umount /m2
echo "layers-kept: $(ls -d /w/xu /w/xw | tr '\n' ' ')"
# A volatile mount marks its work directory; the next mount over it is refused.
mkdir -p /w/vu /w/vw
mount -t overlay v -o lowerdir=/sq2,upperdir=/w/vu,workdir=/w/vw,volatile /m2
echo "volatile=$? marker=$(stat -c %F /w/vw/work/incompat/volatile/dirty)"
umount /m2
mount -t overlay v -o lowerdir=/sq2,upperdir=/w/vu,workdir=/w/vw /m2 2>/dev/null
echo "after-volatile=$?"
# Leftovers of an earlier mount (a temporary directory with its contents) are removed.
mkdir -p /w/cw/work/a/b /w/cu
echo left > /w/cw/work/a/f
mount -t overlay c -o lowerdir=/sq2,upperdir=/w/cu,workdir=/w/cw /m2
echo "cleaned=$? left=$(ls -A /w/cw/work | wc -l)"
umount /m2
echo overlay-dir-done
