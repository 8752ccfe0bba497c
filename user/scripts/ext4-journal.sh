#!/bin/sh
# ext4's journal on host-made images (tools/ext4-journal-test.sh):
#   crash:  a read-write, strictatime mount reads /mnt/f, waits past the
#           5 s commit until the journal counts it and says so; the host
#           then quits QEMU;
#   replay: the next boot's read-only mount replays the journal;
#   errors: stat of an inode the host corrupted, with errors=continue
#           (the mount stays read-write) and errors=remount-ro;
#   extcrash, extreplay: the same crash and replay with the journal on a
#           device of its own (/dev/sdb): a file written and synced.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
opts() { grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1; }
# The number of transactions the journal committed (its "info" file's first word).
commits() {
  n=0
  for f in /proc/fs/jbd2/*/info; do [ -r "$f" ] && read -r n rest < "$f"; done
  echo "$n"
}

case "$1" in
crash)
  mount -t ext4 -o rw,strictatime /dev/sda /mnt
  echo "mount-rw=$? $(opts)"
  before=$(commits)
  cat /mnt/f >/dev/null
  echo "atime=$(stat -c %X /mnt/f)"
  sleep 7
  # A loaded host can delay the 5 s commit and its writes: wait until one
  # more transaction was committed (60 s at most).
  i=0
  while [ "$(commits)" -le "$before" ] && [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done
  echo "crash-ready"
  sleep 120
  ;;
replay)
  mount -t ext4 -o ro /dev/sda /mnt
  echo "mount-replay=$? $(opts)"
  echo "atime=$(stat -c %X /mnt/f)"
  umount /mnt
  echo "replay-done"
  ;;
extcrash)
  mount -t ext4 -o rw,journal_path=/dev/sdb /dev/sda /mnt
  echo "mount-ext=$? $(opts)"
  echo "external journal" > /mnt/g
  sync
  echo "sync=$?"
  echo "crash-ready"
  sleep 120
  ;;
extreplay)
  mount -t ext4 -o ro,journal_path=/dev/sdb /dev/sda /mnt
  echo "mount-extreplay=$? $(opts)"
  echo "g=$(cat /mnt/g)"
  umount /mnt
  echo "extreplay-done"
  ;;
errors)
  for policy in continue remount-ro; do
    mount -t ext4 -o rw,errors=$policy /dev/sda /mnt
    echo "mount-$policy=$?"
    stat /mnt/bad >/dev/null 2>&1
    echo "stat-$policy=$? $(opts)"
    umount /mnt
  done
  echo "errors-done"
  ;;
esac
