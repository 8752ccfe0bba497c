#!/bin/sh
# Name operations on a read-write f2fs volume the host made (tools/f2fs-names-test.sh): many creates
# and renames in one directory, mv, ln, ln -s, rm -r, truncate, chmod and chown, small inline
# directories, a large file, and half of everything deleted again; the check phase reads it back.
# Usage: f2fs-names.sh write [COUNT] | check
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
n=${2:-10000}
if [ "$1" = write ]; then
  mount -t f2fs /dev/sda /mnt
  echo "mount=$?"
  mkdir /mnt/many
  echo "mkdir=$?"
  i=0
  while [ $i -lt $n ]; do
    : > /mnt/many/file-$i
    i=$((i + 1))
  done
  echo "created=$(ls /mnt/many | wc -l)"
  mv /mnt/many /mnt/moved
  echo "mv-dir=$?"
  mkdir /mnt/other
  mv /mnt/moved/file-0 /mnt/other/x
  echo "mv-across=$?"
  mv /mnt/moved/file-1 /mnt/other/x
  echo "mv-replace=$?"
  i=2
  while [ $i -lt $n ]; do
    mv /mnt/moved/file-$i /mnt/moved/renamed-$i || break
    i=$((i + 1))
  done
  echo "renamed=$i"
  echo "renamed-ls=$(ls /mnt/moved | grep -c '^renamed-')"
  echo "left=$(ls /mnt/moved | wc -l) other=$(ls /mnt/other)"
  echo hello > /mnt/other/x
  ln /mnt/other/x /mnt/other/y
  echo "ln=$? links=$(stat -c %h /mnt/other/x) y=$(cat /mnt/other/y)"
  ln -s ../other/x /mnt/moved/sym
  echo "symlink=$? target=$(readlink /mnt/moved/sym) via=$(cat /mnt/moved/sym)"
  mkdir -p /mnt/small/a/b /mnt/small/c
  echo small-file > /mnt/small/a/f
  mknod /mnt/small/fifo p
  echo "mknod=$?"
  rmdir /mnt/small/c
  echo "rmdir=$?"
  echo "inline-inos=$(stat -c %i /mnt/small) $(stat -c %i /mnt/small/a) $(stat -c %i /mnt/small/a/b)"
  rmdir /mnt/small/a 2>/dev/null
  echo "rmdir-nonempty=$?"
  dd if=/dev/urandom of=/mnt/big bs=1048576 count=20 2>/dev/null
  echo "big=$?"
  sha256sum /mnt/big | cut -d' ' -f1 > /mnt/big.sum
  truncate -s 5000 /mnt/big
  echo "truncate=$? size=$(stat -c %s /mnt/big)"
  head -c 5000 /mnt/big | sha256sum | cut -d' ' -f1 > /mnt/big.sum
  truncate -s 100000 /mnt/other/x
  echo "truncate-grow=$? size=$(stat -c %s /mnt/other/x)"
  chmod 640 /mnt/other/y
  echo "chmod=$? mode=$(stat -c %a /mnt/other/x)"
  chown 12:34 /mnt/other/y
  echo "chown=$? owner=$(stat -c %u:%g /mnt/other/x)"
  # Attributes, handles, direct I/O and a shared mapping, from a user program.
  echo "xattr-ino=$(stat -c %i /mnt/other/y)"
  /t/f2fsio xattr /mnt/other/y
  /t/f2fsio handle /mnt /mnt/other/y
  dd if=/dev/zero of=/mnt/direct bs=4096 count=4 2>/dev/null
  /t/f2fsio direct /mnt/direct
  head -c 6000 /dev/zero > /mnt/mapped
  # From a cold cache the mapping's first fault (a write) counts as mapped reading.
  sync
  echo 3 > /proc/sys/vm/drop_caches
  echo 1 > /sys/fs/f2fs/sda/iostat_enable
  /t/f2fsio mmap /mnt/mapped
  echo "mapped-io=$(sed -n 's/^app mapped:[[:space:]]*\([0-9]*\).*/\1/p' /proc/fs/f2fs/sda/iostat_info | tr '\n' ' ')"
  echo 0 > /sys/fs/f2fs/sda/iostat_enable
  # renameat2: no-replace, exchange of a file and a directory in two parents, whiteout; O_TMPFILE.
  mkdir -p /mnt/x1 /mnt/x2/d
  echo one > /mnt/x1/f
  echo two > /mnt/x1/g
  /t/f2fsio rename 1 /mnt/x1/f /mnt/x1/g
  /t/f2fsio rename 2 /mnt/x1/f /mnt/x2/d
  echo "exchanged=$(stat -c %F /mnt/x1/f):$(cat /mnt/x2/d) links=$(stat -c %h /mnt/x1):$(stat -c %h /mnt/x2)"
  echo "dotdot=$([ "$(stat -c %i /mnt/x1/f/..)" = "$(stat -c %i /mnt/x1)" ] && echo ok)"
  /t/f2fsio rename 4 /mnt/x1/g /mnt/x1/h
  echo "whiteout=$(stat -c %F:%t,%T /mnt/x1/g) moved=$(cat /mnt/x1/h)"
  /t/f2fsio tmpfile /mnt/x1 /mnt/x1/t
  echo "tmp=$(cat /mnt/x1/t) links=$(stat -c %h /mnt/x1/t)"
  mkdir /mnt/thousand
  i=0
  while [ $i -lt 1000 ]; do
    echo "file $i" > /mnt/thousand/t$i
    i=$((i + 1))
  done
  i=0
  while [ $i -lt 1000 ]; do
    rm /mnt/thousand/t$i
    i=$((i + 2))
  done
  echo "thousand=$(ls /mnt/thousand | wc -l)"
  rm -r /mnt/moved
  echo "rm-r=$? gone=$(ls /mnt | grep -c moved)"
  sync
  echo "sync=$?"
  umount /mnt
  echo "umount=$?"
else
  mount -t f2fs /dev/sda /mnt
  echo "mount=$?"
  echo "thousand=$(ls /mnt/thousand | wc -l) t999=$(cat /mnt/thousand/t999)"
  echo "small=$(ls /mnt/small | tr '\n' ' ') f=$(cat /mnt/small/a/f)"
  echo "y=$(head -c 5 /mnt/other/y) size=$(stat -c %s /mnt/other/y) owner=$(stat -c %u:%g /mnt/other/y)"
  echo "mode=$(stat -c %a /mnt/other/y) links=$(stat -c %h /mnt/other/y)"
  /t/f2fsio xattr /mnt/other/y | grep -E '^(get-small|get-big|advise|list)='
  echo "mapped=$(od -A n -c -j 10 -N 1 /mnt/mapped | tr -d ' ')$(od -A n -c -j 5000 -N 1 /mnt/mapped | tr -d ' ')"
  if [ "$(sha256sum /mnt/big | cut -d' ' -f1)" = "$(cat /mnt/big.sum)" ]; then echo big-sum=ok; fi
  echo "x1=$(ls /mnt/x1 | tr '\n' ' ')"
  rm -r /mnt/thousand /mnt/other/x /mnt/x1
  echo "rm=$?"
  umount /mnt
  echo "umount=$?"
fi
echo "f2fs-names-done"
