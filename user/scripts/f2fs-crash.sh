#!/bin/sh
# The guest half of the crash test (tools/f2fs-crash-test.sh). "run SEED OPTIONS": a seeded loop of
# creates, writes, renames, unlinks and fsyncs on /dev/sda, printing "fsynced NAME SHA256" after each
# fsync, until the host pulls the plug. "check": mount (replaying what was fsynced), compare every
# file listed on /dev/sdb ("NAME SHA256" lines) and unmount. "looped": only the mount, which must fail.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
if [ "$1" = run ]; then
  seed=$2
  # OPTIONS ends in ",sleep=SECONDS": when the host pulls the plug.
  delay=${3##*,sleep=}
  mount -t f2fs -o "${3%,sleep=*}" /dev/sda /mnt
  echo "mount=$?"
  mkdir -p /mnt/d
  sync
  echo "crash-loop"
  (sleep "$delay"; echo "crash-now") &
  i=0
  while :; do
    n=$(( (seed * 31 + i * 17) % 23 + 1 ))
    case $(( (seed + i) % 4 )) in
      0|1)
        # Written in place and fsynced: the node chain carries it.
        dd if=/dev/urandom of=/mnt/d/f$i bs=1000 count=$n 2>/dev/null
        ;;
      2)
        # Written under a temporary name and renamed before the fsync.
        dd if=/dev/urandom of=/mnt/d/tmp$i bs=1000 count=$n 2>/dev/null
        mv /mnt/d/tmp$i /mnt/d/f$i
        ;;
      3)
        # Some scratch files never fsynced, some of them unlinked again.
        dd if=/dev/urandom of=/mnt/d/junk$i bs=4096 count=$n 2>/dev/null
        [ $((i % 8)) -eq 3 ] && rm -f /mnt/d/junk$((i - 4))
        dd if=/dev/urandom of=/mnt/d/f$i bs=512 count=$n 2>/dev/null
        ;;
    esac
    # Only a file whose fsync succeeded is promised to the check (a full volume refuses new files).
    if sync /mnt/d/f$i 2>/dev/null; then
      echo "fsynced f$i $(sha256sum /mnt/d/f$i | cut -d' ' -f1)"
    fi
    i=$((i + 1))
  done
elif [ "$1" = looped ]; then
  mount -t f2fs /dev/sda /mnt
  echo "mount=$?"
  echo "f2fs-crash-done"
else
  mount -t f2fs /dev/sda /mnt
  echo "mount=$?"
  bad=0
  good=0
  while read -r name sum; do
    [ -n "$name" ] || continue
    got=$(sha256sum /mnt/d/$name 2>/dev/null | cut -d' ' -f1)
    if [ "$got" = "$sum" ]; then good=$((good + 1)); else bad=$((bad + 1)); echo "lost $name"; fi
  done < /dev/sdb
  echo "intact=$good lost=$bad"
  umount /mnt
  echo "umount=$?"
  echo "f2fs-crash-done"
fi
