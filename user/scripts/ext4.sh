#!/bin/sh
# Host-made ext2/3/4 images on loop devices and an IDE disk through
# busybox: each mounts read-only, statfs equals what the host's dumpe2fs
# read, the mount table shows its options, a journalled image mounts
# read-write and remounts (its journal thread at the journal_ioprio=
# priority), an image without a journal records its clean state at a
# remount read-only, a revision-0 one is upgraded when its recovery flag is
# set; a backup superblock mounts with sb=; the refused features and
# the damaged copies are turned away, and a corrupt root inode leaves its
# error record in the superblock.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s

# NAME TYPE [OPTIONS]: mount read-only, compare statfs, show the options.
check() {
  losetup /dev/loop0 /t/e4/$1.img
  mount -t $2 -o ro${3:+,$3} /dev/loop0 /mnt
  echo "mount-$1-$2=$?"
  got=$(stat -f -c '%b %f %a %c %d' /mnt)
  want=$(cat /t/e4/$1.df)
  if [ "$got" = "$want" ]; then echo "df-$1-$2=ok"; else echo "df-$1-$2=$got want $want"; fi
  echo "opts-$1-$2=$(grep ' /mnt ' /proc/mounts | cut -d' ' -f3,4)"
  umount /mnt
  losetup -d /dev/loop0
}
# NAME TYPE OPTIONS: a mount that must fail.
refuse() {
  losetup /dev/loop1 /t/e4/$1.img
  err=$(mount -t $2 -o $3 /dev/loop1 /mnt 2>&1)
  echo "refused-$1-$3=$? ${err##*: }"
  grep -q ' /mnt ' /proc/mounts && umount /mnt
  losetup -d /dev/loop1
}

for img in j1k b4k csum uninit bigalloc quota project; do check $img ext4; done
check ext3 ext3
check ext3 ext4
check ext2 ext2
check ext2 ext4
check backup ext4 sb=8193
check mntopts ext4
check csum ext4 errors=remount-ro,nodelalloc
# Options on 4 KiB blocks (where dioread_nolock is on by default) bring
# no warning meant for smaller blocks.
check b4k ext4 nodelalloc
losetup /dev/loop0 /t/e4/redundant.img
mount -t ext4 -o ro /dev/loop0 /mnt
echo "mount-redundant=$?"
umount /mnt
losetup -d /dev/loop0
echo "type=$(losetup /dev/loop0 /t/e4/csum.img; mount -t ext4 -o ro /dev/loop0 /mnt; stat -f -c %t /mnt; umount /mnt; losetup -d /dev/loop0)"

# An intact journalled image mounts read-write, and remounts read-only and
# back; the journal thread runs at the journal_ioprio= priority, which a
# remount keeps unless it names another.
losetup /dev/loop0 /t/e4/csum.img
mount -t ext4 -o journal_ioprio=5 /dev/loop0 /mnt 2>/dev/null
echo "rw-request=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
echo "journal-ioprio=$(ionice -p $(cat /sys/fs/ext4/loop0/journal_task))"
mount -o remount,ro /mnt 2>/dev/null
echo "remount-ro=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
echo "journal-ioprio-kept=$(ionice -p $(cat /sys/fs/ext4/loop0/journal_task))"
mount -o remount,rw,journal_ioprio=1 /mnt 2>/dev/null
echo "remount-rw=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
echo "journal-ioprio-remount=$(ionice -p $(cat /sys/fs/ext4/loop0/journal_task))"
umount /mnt
losetup -d /dev/loop0
# Without a journal a remount read-only writes the record's clean state
# (s_state, 1 = valid) at once: the read-write mount had cleared it.
losetup /dev/loop0 /t/e4/j1k.img
mount -t ext4 /dev/loop0 /mnt
echo "rw-state=$(od -A n -t u2 -j 1082 -N 2 /t/e4/j1k.img | tr -d ' ')"
mount -o remount,ro /mnt
echo "remount-ro-state=$(od -A n -t u2 -j 1082 -N 2 /t/e4/j1k.img | tr -d ' ')"
# and remounts read-write again: there is no journal error to clear.
mount -o remount,rw /mnt 2>/dev/null
echo "remount-rw-nojournal=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
umount /mnt
losetup -d /dev/loop0
# A revision-0 record becomes revision 1 (first inode 11, 128-byte inodes)
# when a read-write mount sets its journal's recovery flag.
losetup /dev/loop0 /t/e4/rev0.img
mount -t ext4 /dev/loop0 /mnt
echo "rev0-mount=$? revision=$(od -A n -t u4 -j 1100 -N 4 /t/e4/rev0.img | tr -d ' ') first-ino=$(od -A n -t u4 -j 1108 -N 4 /t/e4/rev0.img | tr -d ' ') inode-size=$(od -A n -t u2 -j 1112 -N 2 /t/e4/rev0.img | tr -d ' ')"
umount /mnt
losetup -d /dev/loop0

refuse casefold ext4 ro
refuse quota ext4 rw
refuse project ext4 rw
refuse verity ext4 ro
refuse ext2 ext3 ro
refuse backup ext4 ro
refuse csum ext4 ro,sb=8193x
refuse badcsum ext4 ro
refuse logbs ext4 ro
refuse bbsuper ext4 rw
refuse gdcsum ext4 rw
refuse rootreg ext4 ro
refuse isize ext4 ro
# A journal that needs recovery: refused on a read-only device, replayed by
# a read-only mount of a writable one.
losetup -r /dev/loop1 /t/e4/recover.img
err=$(mount -t ext4 -o ro /dev/loop1 /mnt 2>&1)
echo "refused-recover-ro=$? ${err##*: }"
grep -q ' /mnt ' /proc/mounts && umount /mnt
losetup -d /dev/loop1
losetup /dev/loop1 /t/e4/recover.img
mount -t ext4 -o ro /dev/loop1 /mnt
echo "replayed-recover=$?"
umount /mnt
losetup -d /dev/loop1
# Remounting read-write checks the descriptors first; the orphan list was
# already processed by the read-only mount.
for img in gdcsum orphan; do
  losetup /dev/loop0 /t/e4/$img.img
  mount -t ext4 -o ro /dev/loop0 /mnt
  err=$(mount -o remount,rw /mnt 2>&1)
  echo "remount-$img=$? ${err##*: }"
  umount /mnt
  losetup -d /dev/loop0
done
# Overlaps and bad descriptor checksums only stop a read-write mount (the
# overlap still stops the system zone unless block validity is off).
refuse bbsuper ext4 ro
# An inode table that starts before other metadata and runs over it.
refuse zoneover ext4 ro
for opts in bbsuper:ro,noblock_validity gdcsum:ro; do
  losetup /dev/loop0 /t/e4/${opts%%:*}.img
  mount -t ext4 -o ${opts#*:} /dev/loop0 /mnt
  echo "ro-${opts%%:*}=$?"
  umount /mnt
  losetup -d /dev/loop0
done
# The error record of the corrupt root inode: count and last function.
echo "error-record count=$(od -A n -t u4 -j 1428 -N 4 /t/e4/isize.img | tr -d ' ') function=$(dd if=/t/e4/isize.img bs=1 skip=1504 count=32 2>/dev/null | tr -d '\000')"

# The IDE disk carries a copy of the csum image.
mount -t ext4 -o ro /dev/sda /mnt
echo "ide-mount=$?"
got=$(stat -f -c '%b %f %a %c %d' /mnt)
[ "$got" = "$(cat /t/e4/csum.df)" ] && echo "ide-df=ok" || echo "ide-df=$got"
umount /mnt
echo ext4-done
