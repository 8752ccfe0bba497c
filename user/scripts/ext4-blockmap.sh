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
#           block more than is free: ENOSPC (or, with delayed allocation,
#           the indirect block taken from the reserved pool), the volume
#           stays writable, and after a second mount the synced file and
#           what write() took read back;
#   nopool  the reserved pool emptied ("reserved_clusters" 0) on a
#           "nodelalloc" mount: a 12-block file, a full volume and one free
#           block; then on a delayed-allocation mount one block appended to
#           the file, whose write-back needs that block for the indirect
#           block and another for the data: the write-back gives up on it
#           with its report, the file's fsync fails, sync returns, the
#           volume stays writable, and after a second mount the synced
#           file and the 12 blocks read back;
#   pending the same with no block free and a 2-block file removed on the
#           delayed-allocation mount just before the append: its blocks
#           come back only at the commit, which the write-back forces
#           before it tries again, and then all 13 blocks read back.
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
nopool() { echo 0 > /sys/fs/ext4/sda/reserved_clusters && cat /sys/fs/ext4/sda/reserved_clusters; }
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
  echo "write=$? $(nospc) took=$(($(stat -c %s /mnt/r) / bs))"
  sync
  took=$(stat -c %s /mnt/r)
  echo "state=$(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
  touch /mnt/after
  echo "touch=$?"
  umount /mnt
  mount -t "$type" -o "$opts" /dev/sda /mnt
  echo "remount=$?"
  [ "$(sha256sum < /mnt/keep)" = "$keep" ] && echo "keep=intact"
  size=$(stat -c %s /mnt/r)
  [ "$size" = "$took" ] && [ "$(sha256sum < /mnt/r)" = "$(head -c "$size" /tmp/r | sha256sum)" ] &&
    echo "r=$((size / bs)) blocks intact"
  ;;
nopool | pending)
  dd if=/dev/urandom of=/mnt/keep bs="$bs" count=20 2>/dev/null
  dd if=/dev/urandom of=/tmp/r bs="$bs" count=13 2>/dev/null
  head -c $((12 * bs)) /tmp/r > /mnt/r
  n=1
  [ "$seq" = pending ] && n=2
  dd if=/dev/zero of=/mnt/s bs="$bs" count=$n 2>/dev/null
  sync
  keep=$(sha256sum < /mnt/keep)
  echo "pool=$(nopool)"
  dd if=/dev/zero of=/mnt/z bs=64k 2>/tmp/err
  echo "fill=$? $(nospc)"
  dd if=/dev/zero of=/mnt/z2 bs="$bs" 2>/tmp/err
  echo "fill2=$? $(nospc)"
  [ "$seq" = nopool ] && rm /mnt/s
  sync
  echo "free=$(stat -f -c %f /mnt)"
  umount /mnt
  mount -t "$type" -o delalloc /dev/sda /mnt
  echo "delalloc=$? pool=$(nopool)"
  [ "$seq" = pending ] && rm /mnt/s
  tail -c "$bs" /tmp/r | dd of=/mnt/r bs="$bs" seek=12 conv=notrunc 2>/dev/null
  echo "append=$?"
  sync /mnt/r
  echo "fsync=$?"
  sync
  echo "state=$(grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
  touch /mnt/after
  echo "touch=$?"
  umount /mnt
  mount -t "$type" -o delalloc /dev/sda /mnt
  echo "remount=$?"
  [ "$(sha256sum < /mnt/keep)" = "$keep" ] && echo "keep=intact"
  size=$(stat -c %s /mnt/r)
  [ "$(sha256sum < /mnt/r)" = "$(head -c "$size" /tmp/r | sha256sum)" ] && echo "r=$((size / bs)) blocks intact"
  ;;
esac
umount /mnt
echo "umount=$?"
echo "blockmap-done"
