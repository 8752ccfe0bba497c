#!/bin/sh
# ext4 fast commits against a killed QEMU (tools/ext4-fc-test.sh):
#   crash:  a mount with a long commit interval makes one full commit
#           (sync), then fsyncs after an append of new blocks, (with
#           "truncate") a truncation and a preallocation past a's end, a create, two links and an unlink (of
#           a name whose inode keeps another), prints the fast-commit statistics and every file's
#           sum, and waits for the host to quit QEMU;
#   replay: the next mount replays the journal and the fast commits; the
#           files' sums are printed, a file in a new directory is fsynced
#           (ineligible: a full commit) and the volume unmounted;
#   refuse: a mount over a crafted fast-commit area: its result, then
#           (when it mounted) the sums and the unmount.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s

sums() {
  for f in a b k1 k1.link k2 k3 new new.link gone gone.keep; do
    if [ -e /mnt/$f ]; then echo "sum $f $(sha256sum /mnt/$f | cut -d' ' -f1)"; else echo "sum $f none"; fi
  done
}

case "$1" in
crash)
  mount -t ext4 -o rw,commit=600 /dev/sda /mnt
  echo "mount=$?"
  # A full commit first: fast commits need one since the journal was loaded.
  touch /mnt/b
  sync
  echo "appended" >> /mnt/a
  dd if=/dev/urandom bs=1024 count=20 >> /mnt/a 2>/dev/null
  sync /mnt/a
  echo "fsync-append=$?"
  if [ "$2" = truncate ]; then
    truncate -s 0 /mnt/b
    sync /mnt/b
    echo "fsync-truncate=$?"
    # Blocks preallocated past the end of a (a fast commit of their range).
    /t/ext4_write /mnt/a prealloc
  fi
  echo "created after the full commit" > /mnt/new
  sync /mnt/new
  echo "fsync-create=$?"
  ln /mnt/new /mnt/new.link
  ln /mnt/gone /mnt/gone.keep
  sync /mnt/new
  echo "fsync-link=$?"
  # The inode lives on under its other name, so the unlink is a fast commit too.
  rm /mnt/gone
  sync /mnt/a
  echo "fsync-unlink=$?"
  tr '\t' ' ' < /proc/fs/ext4/sda/fc_info
  sums
  echo "crash-ready"
  sleep 300
  ;;
replay)
  # A long commit interval, so that no periodic commit takes the new
  # directory's transaction before its fsync, however slow the host.
  mount -t ext4 -o commit=600 /dev/sda /mnt
  echo "mount=$?"
  sums
  # A new directory has no fast-commit record: this fsync is an ineligible one (a full commit).
  mkdir /mnt/d
  echo "in a new directory" > /mnt/d/f
  sync /mnt/d/f
  echo "fsync-mkdir=$?"
  grep ineligible /proc/fs/ext4/sda/fc_info
  umount /mnt
  echo "umount=$?"
  echo "fc-done"
  ;;
refuse)
  mount -t ext4 /dev/sda /mnt
  r=$?
  echo "mount=$r"
  if [ "$r" -eq 0 ]; then
    sums
    umount /mnt
    echo "umount=$?"
  fi
  echo "fc-done"
  ;;
esac
