#!/bin/sh
# The guest half of the crash test (tools/crash-test.sh), FS = f2fs, ext4 or ext3. "run FS SEED OPTIONS":
# a seeded loop of creates, writes, renames, unlinks and fsyncs on /dev/sda, printing
# "fsynced NAME SHA256" after each fsync, until the host pulls the plug ("run FS SEED OPTIONS
# quiet": the loop ends on the fsync of a file written in place once the delay is over). "check FS": mount
# (replaying what was fsynced), compare every file listed on /dev/sdb ("NAME SHA256" lines) and
# unmount. "looped FS": only the mount (its recovery fails, the retry without it mounts). "links FS CASE": one link-count change
# (CASE mkdir, rmdir, unlink or rename), an fsync that checkpoints, and the plug pulled 3 s later.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
if [ "$1" = run ]; then
  fs=$2
  seed=$3
  # OPTIONS ends in ",sleep=SECONDS": when the host pulls the plug.
  delay=${4##*,sleep=}
  mount -t "$fs" -o "${4%,sleep=*}" /dev/sda /mnt
  echo "mount=$?"
  mkdir -p /mnt/d
  if [ "$fs" != f2fs ]; then
    # A file unlinked while open stays on the orphan list until the crash.
    : > /mnt/d/held
    exec 3< /mnt/d/held
    rm /mnt/d/held
  fi
  sync
  echo "crash-loop"
  # The plug is pulled once the delay is over and at least one file is
  # fsynced (a loaded host may give the loop little of the delay).  With
  # "quiet" (f2fs's looped-chain round) the loop itself asks for it once the
  # delay is over, right after the fsync of a file written in place, which
  # leaves an fsync chain behind the last checkpoint (a rename's fsync
  # checkpoints), and writes nothing more.
  if [ "$5" = quiet ]; then
    (sleep "$delay"; : > /tmp/stop) &
  else
    (sleep "$delay"; while [ ! -e /tmp/fsynced ]; do sleep 0.1; done; echo "crash-now") &
  fi
  i=0
  while :; do
    n=$(( (seed * 31 + i * 17) % 23 + 1 ))
    case $(( (seed + i) % 4 )) in
      0|1)
        # Written in place and fsynced.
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
      : > /tmp/fsynced
      if [ -e /tmp/stop ] && [ $(( (seed + i) % 4 )) -lt 2 ]; then
        echo "crash-now"
        while :; do sleep 60; done
      fi
    fi
    i=$((i + 1))
  done
elif [ "$1" = links ]; then
  # One change of link counts made durable by a checkpoint that an fsync forces, then the plug
  # pulled 3 s later: the checkpoint must carry the counts with the entries it writes.
  mount -t "$2" /dev/sda /mnt
  echo "mount=$?"
  case $3 in
    mkdir)
      # The parent of a new directory is not checkpointed: the fsync of a file in it checkpoints.
      mkdir /mnt/d
      dd if=/dev/zero of=/mnt/d/f bs=4096 count=1 conv=fsync 2>/dev/null
      ;;
    rmdir)
      # The fsync of a directory checkpoints.
      mkdir /mnt/d /mnt/e
      sync
      rmdir /mnt/e
      dd if=/dev/zero of=/mnt/d/f bs=4096 count=1 conv=fsync 2>/dev/null
      sync /mnt
      ;;
    unlink)
      # A file with two names loses one.
      mkdir /mnt/d
      : > /mnt/a
      ln /mnt/a /mnt/b
      sync
      rm /mnt/b
      dd if=/dev/zero of=/mnt/d/f bs=4096 count=1 conv=fsync 2>/dev/null
      sync /mnt
      ;;
    rename)
      # A directory moves to another parent.
      mkdir -p /mnt/a/s /mnt/d
      sync
      mv /mnt/a/s /mnt/d/s
      dd if=/dev/zero of=/mnt/d/f bs=4096 count=1 conv=fsync 2>/dev/null
      sync /mnt
      ;;
  esac
  echo "fsynced f $(sha256sum /mnt/d/f | cut -d' ' -f1)"
  sleep 3
  echo "crash-now"
  sleep 60
elif [ "$1" = looped ]; then
  mount -t "$2" /dev/sda /mnt
  echo "mount=$?"
  echo "crash-done"
else
  mount -t "$2" /dev/sda /mnt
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
  echo "crash-done"
fi
