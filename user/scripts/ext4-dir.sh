#!/bin/sh
# Large ext4 directories on four IDE disks made by the host: sda linear (as
# mkfs.ext4 -d writes it), sdb, sdc and sdd indexed by e2fsck -D with TEA,
# half-MD4 and legacy hashes.  Each is mounted read-only; the 20 000 names
# of "big" are listed (count, names, and the inode number of every name
# looked up, against what the host read), some looked up by name; the
# one-block directory "small" lists in hash order.  $1 names the block size.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
bs=$1

sum() { sha256sum | cut -d' ' -f1; }

for d in a:lin b:tea c:half_md4 d:legacy; do
  dev=/dev/sd${d%%:*}
  img=${d#*:}$bs
  tries=0
  while [ ! -b $dev ] && [ $tries -lt 50 ]; do sleep 0.2; mdev -s; tries=$((tries + 1)); done
  mount -t ext4 -o ro $dev /mnt
  echo "mount-$img=$?"
  echo "count-$img=$(ls -a /mnt/big | wc -l)"
  cd /mnt/big
  got=$(find . -mindepth 1 | sort | sum)
  [ "$got" = "$(cat /t/e4d/big.ls.sha256)" ] && echo "names-$img=ok" || echo "names-$img=$got"
  got=$(find . -mindepth 1 -exec stat -c '%i %n' {} + | sort -k2 | sum)
  cd /
  [ "$got" = "$(cat /t/e4d/big.ils.sha256)" ] && echo "inodes-$img=ok" || echo "inodes-$img=$got"
  found=0
  x74=$(printf '%074d' 0 | tr 0 x)
  for n in f00000-$x74 f19999-${x74}$(printf '%039d' 0 | tr 0 x) f00001-${x74}x \
           "$(printf 'caf\351-03-\377\200\377\200\377\200\377\200')"; do
    [ -e "/mnt/big/$n" ] && found=$((found + 1))
  done
  echo "lookup-$img=$found"  # of 4
  [ -e /mnt/big/f00000-missing ] && echo "missing-$img=found" || echo "missing-$img=absent"
  [ "$(stat -c %i /mnt/big/..)" = "$(stat -c %i /mnt)" ] && echo "dotdot-$img=ok" || echo "dotdot-$img=bad"
  got=$(ls -a /mnt/small | sum)
  [ "$got" = "$(printf '.\n..\none\nthree\ntwo\n' | sum)" ] && echo "small-$img=ok" || echo "small-$img=$got"
  umount /mnt
  echo "umount-$img=$?"
done
echo "ext4-dir-done"
