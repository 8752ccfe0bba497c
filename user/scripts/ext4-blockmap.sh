#!/bin/sh
# Block-mapped ext4 and ext3 volumes at their edges, on an IDE disk the host
# made (tools/ext4-blockmap-test.sh).  "SEQ TYPE OPTIONS BLOCKSIZE":
#   trunc   13 blocks written and fsynced, the file grown to 100 blocks,
#           synced, then cut to 50 (the single indirect block keeps its
#           first entry);
#   fill    one file written until the volume is full, then cut back into
#           its double indirect tree and synced;
#   jtrunc  a 64000-block file that journals its data (chattr +j) cut into
#           its double indirect tree and then to nothing: each freed data
#           block is revoked, more than one transaction of the small journal
#           holds, so the truncation restarts its handle on the way;
#   enospc  thirteen one-block files, a synced file and a full volume; the
#           thirteen removed, then a 13-block write that needs an indirect
#           block more than is free: ENOSPC, the volume stays writable, and
#           after a second mount the synced file and the accepted part of
#           the write read back.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
seq=$1
type=$2
opts=$3
bs=$4
mount -t "$type" -o "$opts" /dev/sda /mnt
echo "mount=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f3,4)"
nospc() { grep -q 'No space left on device' /tmp/err && echo nospc; }
case $seq in
trunc)
  dd if=/dev/zero of=/mnt/f bs="$bs" count=13 conv=fsync 2>/dev/null
  echo "dd=$?"
  truncate -s $((100 * bs)) /mnt/f
  echo "grow=$?"
  sync
  truncate -s $((50 * bs)) /mnt/f
  echo "shrink=$? size=$(stat -c %s /mnt/f)"
  ;;
jtrunc)
  : > /mnt/j
  /usr/bin/chattr +j /mnt/j
  echo "chattr=$?"
  dd if=/dev/zero of=/mnt/j bs="$bs" count=64000 2>/dev/null
  echo "dd=$?"
  sync
  truncate -s $((5000 * bs)) /mnt/j
  echo "cut=$?"
  sync
  truncate -s 0 /mnt/j
  echo "empty=$?"
  ;;
fill)
  dd if=/dev/zero of=/mnt/z bs=64k 2>/tmp/err
  echo "fill=$? $(nospc)"
  sync
  echo "sync=$?"
  # Into the double indirect tree: the indirect block there keeps its head.
  truncate -s $(((12 + bs / 4 + 3 * (bs / 4) + 7) * bs)) /mnt/z
  echo "cut=$?"
  ;;
enospc)
  i=1
  while [ $i -le 13 ]; do
    dd if=/dev/urandom of=/mnt/s$i bs="$bs" count=1 2>/dev/null
    i=$((i + 1))
  done
  dd if=/dev/urandom of=/mnt/keep bs="$bs" count=20 2>/dev/null
  sync
  keep=$(sha256sum < /mnt/keep)
  dd if=/dev/zero of=/mnt/z bs=64k 2>/tmp/err
  echo "fill=$? $(nospc)"
  dd if=/dev/zero of=/mnt/z2 bs="$bs" 2>/tmp/err
  echo "fill2=$? $(nospc)"
  sync
  rm /mnt/s*
  sync
  dd if=/dev/urandom of=/tmp/r bs=$((13 * bs)) count=1 2>/dev/null
  dd if=/tmp/r of=/mnt/r bs=$((13 * bs)) count=1 2>/tmp/err
  echo "write=$? $(nospc)"
  sync
  echo "state=$(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
  touch /mnt/after
  echo "touch=$?"
  umount /mnt
  mount -t "$type" -o "$opts" /dev/sda /mnt
  echo "remount=$?"
  [ "$(sha256sum < /mnt/keep)" = "$keep" ] && echo "keep=intact"
  size=$(stat -c %s /mnt/r)
  [ "$size" -gt 0 ] && [ "$(sha256sum < /mnt/r)" = "$(head -c "$size" /tmp/r | sha256sum)" ] &&
    echo "r=$((size / bs)) blocks intact"
  ;;
esac
umount /mnt
echo "umount=$?"
echo "blockmap-done"
