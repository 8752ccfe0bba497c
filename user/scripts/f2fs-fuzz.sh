#!/bin/sh
# Damaged f2fs volumes: each line of /t/fz/variants names a base volume
# (csum or plain) and bytes to write into it; the lines of the base given
# as the argument are run on its disk, /dev/sda.  The bytes
# there are saved, the new ones written, the disk mounted read-only, walked
# (find, ls -l, cat of every file, readlink) and unmounted, and the saved
# bytes put back.  The line printed says how it ended: refused with an error
# number, or mounted with "F2FS-fs" reports besides the mount's own line, or
# silently.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s

# HEX: the bytes, as one printf of \x escapes.
bytes() {
  h=$1; f=
  while [ -n "$h" ]; do
    f="$f\\x${h%${h#??}}"
    h=${h#??}
  done
  printf "$f"
}

# DEV OFFSET HEX...: writes each run, saving what it replaces as /tmp/save.N.
damage() {
  dev=$1; shift; i=0
  while [ $# -ge 2 ]; do
    n=$((${#2} / 2))
    dd if=$dev of=/tmp/save.$i bs=1 skip=$1 count=$n 2>/dev/null
    echo "$1" > /tmp/at.$i
    bytes $2 | dd of=$dev bs=1 seek=$1 conv=notrunc,fsync 2>/dev/null
    i=$((i + 1)); shift 2
  done
  echo $i > /tmp/runs
}

repair() {
  i=0; runs=$(cat /tmp/runs)
  while [ $i -lt $runs ]; do
    dd if=/tmp/save.$i of=$1 bs=1 seek=$(cat /tmp/at.$i) conv=notrunc,fsync 2>/dev/null
    i=$((i + 1))
  done
}

dev=/dev/sda
while read name base rest; do
  [ "$base" = "$1" ] || continue
  damage $dev $rest
  dmesg -c > /dev/null
  if err=$(mount -t f2fs -o ro $dev /mnt 2>&1); then
    ls -lR /mnt > /dev/null 2>&1
    find /mnt -type f -exec cat {} + > /dev/null 2>&1
    find /mnt -type l -exec readlink {} + > /dev/null 2>&1
    umount /mnt || echo "fuzz-$name: umount failed"
    if dmesg | grep 'F2FS-fs' | grep -v 'Mounted with checkpoint version' | grep -qv 'Found nat_bits'; then result=reported; else result=silent; fi
  else
    case "$err" in
      *"Structure needs cleaning"*) result=refused-117 ;;
      *"Bad message"*) result=refused-74 ;;
      *"Invalid argument"*) result=refused-22 ;;
      *"I/O error"*) result=refused-5 ;;
      *"Bad address"*) result=refused-14 ;;
      *) result="refused-other ${err##*: }" ;;
    esac
    dmesg | grep -q 'F2FS-fs' || result="$result-unreported"
  fi
  repair $dev
  echo "fuzz-$name=$result"
done < /t/fz/variants
# The slot an inline file's block 0 takes at conversion holding an address
# outside the main area ("inline-addr", its checksum recomputed on the csum
# volume) makes the record fail the read's checks: the file cannot be opened.
v=$1-inline-addr
grep -q "^$v-sealed " /t/fz/variants && v=$v-sealed
set -- $1 $(grep "^$v " /t/fz/variants)
base=$1
shift 3
damage $dev "$@"
mount -t f2fs -o ro $dev /mnt
if out=$(cat /mnt/inline 2>&1); then
  result="read $(echo "$out" | head -c 17)"
else
  case "$out" in
    *"Structure needs cleaning"*) result=refused-117 ;;
    *) result="refused-other ${out##*: }" ;;
  esac
fi
umount /mnt
repair $dev
echo "inline-addr=$result"
set -- $base
# A node address leading to another file's inode block ("nat-alias": the empty
# file's to the inline file's) is refused when the file is read cold, and as
# well once a listing of its directory has read its node page ahead.
set -- $(grep "^$1-nat-alias " /t/fz/variants)
shift 2
damage $dev "$@"
for step in cold listed; do
  dmesg -c > /dev/null
  mount -t f2fs -o ro $dev /mnt
  [ $step = listed ] && ls /mnt > /dev/null
  if out=$(cat /mnt/empty 2>&1); then
    result="read $(echo "$out" | head -c 17)"
  else
    case "$out" in
      *"Invalid argument"*) result=refused-22 ;;
      *) result="refused-other ${out##*: }" ;;
    esac
  fi
  dmesg | grep -q 'inconsistent node block' || result="$result-unreported"
  umount /mnt
  echo "alias-$step=$result"
done
repair $dev
# The disk is whole again: it mounts and reads.
mount -t f2fs -o ro $dev /mnt
echo "whole=$(cat /mnt/dir/name-07)"
umount /mnt
echo "f2fs-fuzz-done"
