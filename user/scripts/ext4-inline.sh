#!/bin/sh
# ext4 files and directories kept inside their inodes, on an IDE disk the
# host made with mkfs.ext4 -O inline_data -d (tools/ext4-inline-test.sh):
# read the host's small files and directories, append to them until some
# leave the inode, write new small files, fill small directories until they
# become block directories, remove and move names, truncate, append to a
# small file on a full disk, then unmount,
# mount again and read everything back.  OPTS (optional) are the mount
# options, e.g. data=journal or nodelalloc.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
m=/mnt
opts=
[ -n "$1" ] && opts="-o $1"
sum() { echo "$(wc -c < "$1" | tr -d ' ') $(md5sum < "$1" | cut -c1-32)"; }
zs() { dd if=/dev/zero bs="$1" count=1 2>/dev/null | tr '\0' "$2"; }
mount -t ext4 $opts /dev/sda $m
echo "mount=$?"
for f in f0 f60 f61 f150 f200; do echo "read-$f=$(sum $m/$f)"; done
echo "ls-small=$(ls $m/small | tr '\n' ' ')"
echo "cat-small=$(cat $m/small/a $m/small/b | tr '\n' ' ')"
echo "ls-empty=$(ls -a $m/emptydir | tr '\n' ' ')"
# Appends: within the inode, into the attribute value, and past it.
printf hello >> $m/f0
zs 10 a >> $m/f60
zs 300 b >> $m/f61
zs 100 c >> $m/f150
zs 4000 d >> $m/f200
for f in f0 f60 f61 f150 f200; do echo "append-$f=$(sum $m/$f)"; done
# New files: small ones stay in the inode.
printf 'new small file\n' > $m/new1
zs 100 e > $m/new100
zs 5000 f > $m/new5000
echo "new=$(sum $m/new1) $(sum $m/new100) $(sum $m/new5000)"
# A host directory and a new one filled past the inode.
i=0
while [ $i -lt 40 ]; do echo "s$i" > $m/small/name-$i; i=$((i + 1)); done
echo "small-count=$(ls $m/small | wc -l)"
mkdir $m/gdir
echo "gdir-empty=$(ls -a $m/gdir | tr '\n' ' ')"
echo one > $m/gdir/one
echo two > $m/gdir/two
echo "gdir=$(ls $m/gdir | tr '\n' ' ')"
mkdir $m/grow
i=0
while [ $i -lt 6 ]; do echo "g$i" > $m/grow/entry-$i; i=$((i + 1)); done
echo "grow6=$(ls $m/grow | wc -l)"
while [ $i -lt 30 ]; do echo "g$i" > $m/grow/entry-$i; i=$((i + 1)); done
echo "grow30=$(ls $m/grow | wc -l) $(cat $m/grow/entry-0 $m/grow/entry-29 | tr '\n' ' ')"
# Removing and moving names.
rm $m/gdir/two $m/small/name-3 $m/grow/entry-5
echo "rm=$? $(ls $m/gdir | tr '\n' ' ')$(ls $m/small | wc -l) $(ls $m/grow | wc -l)"
mkdir $m/gdir/sub
echo inner > $m/gdir/sub/inner
mv $m/gdir/sub $m/small/sub
echo "mv-dir=$? $(cat $m/small/sub/../sub/inner) $(ls $m/gdir | tr '\n' ' ')"
mkdir $m/gone
rmdir $m/gone
echo "rmdir-empty=$?"
rmdir $m/gdir 2>/dev/null
echo "rmdir-full=$?"
echo over > $m/gdir/src
mv $m/gdir/src $m/gdir/one
echo "mv-over=$? $(cat $m/gdir/one) $(ls $m/gdir | tr '\n' ' ')"
# A symbolic link too long for the block map is written like a small file.
ln -s "$(zs 90 t)" $m/longlink
echo "symlink=$(readlink $m/longlink | wc -c)"
# Truncating a file kept in the inode.
truncate -s 10 $m/new100
echo "truncate=$? $(sum $m/new100)"
# A store through a shared mapping needs a block too.
zs 30 h > $m/mapped
/t/ext4_mapwrite $m/mapped
echo "mapped=$(sum $m/mapped)"
# Preallocation needs blocks: the inline bytes move first.
zs 20 g > $m/falloc
fallocate -l 8192 $m/falloc
echo "fallocate=$? $(sum $m/falloc)"
# A full disk: a file kept in the inode that cannot get its block keeps its bytes.
zs 30 k > $m/full
dd if=/dev/zero of=$m/filler bs=1024 2>/dev/null
sync
dd if=/dev/zero of=$m/filler2 bs=1024 2>/dev/null
zs 1000 q >> $m/full 2>/dev/null
umount $m
echo "umount=$?"
mount -t ext4 $opts /dev/sda $m
echo "remount=$?"
for f in f0 f60 f61 f150 f200; do echo "again-$f=$(sum $m/$f)"; done
echo "again-new=$(sum $m/new1) $(sum $m/new100) $(sum $m/new5000)"
echo "again-symlink=$(readlink $m/longlink | wc -c) $(sum $m/falloc) $(sum $m/mapped)"
echo "again-dirs=$(ls $m/gdir | tr '\n' ' ')$(ls $m/small | wc -l) $(ls $m/grow | wc -l) $(cat $m/small/sub/inner)"
echo "again-full=$(sum $m/full)"
umount $m
echo "umount2=$?"
echo "oops=$(dmesg | grep -c 'Oops\|BUG:\|WARNING:\|bad entry\|corrupted')"
echo "inline-done"
