#!/bin/sh
# The guest half of the discard test (tools/f2fs-trim-test.sh). "fill OPTIONS": 64 MiB of the pattern
# on /dev/sdb written as sixteen files, a background checkpoint awaited, and unmounted. "trim
# OPTIONS": the files deleted, synced (a checkpoint that turns their blocks into discard commands),
# FITRIM's refusals (user/tests/f2fsio.cpp), then busybox fstrim -v, and unmounted.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs -o "$2" /dev/sda /mnt
echo "mount=$?"
# The kilobytes under write-back, from /proc/meminfo.
writeback_kb() {
  while read -r k v _; do
    if [ "$k" = Writeback: ]; then echo "$v"; return; fi
  done < /proc/meminfo
}
if [ "$1" = fill ]; then
  # The cleaning thread's sleep times, written before its first wake (gc_min_sleep_time, 30 s after
  # the mount): a time written applies from the thread's next sleep on, and a wake that finds the
  # volume idle (a fill stalled on a loaded host's disk) with nothing to clean sleeps
  # gc_no_gc_sleep_time, 300 s unless set, past the poll below.
  f=/sys/fs/f2fs/sda
  echo 100 > $f/gc_min_sleep_time; echo 200 > $f/gc_max_sleep_time; echo 200 > $f/gc_no_gc_sleep_time
  i=0
  while [ $i -lt 16 ]; do
    dd if=/dev/sdb of=/mnt/f$i bs=65536 count=64 skip=$((i % 4 * 64)) 2>/dev/null || break
    i=$((i + 1))
  done
  echo "filled=$i"
  # Left unsynced, the files go out with the cleaning thread's checkpoint once cp_interval (1 s
  # here) has passed with no I/O in flight; the thread is polled for up to 180 s in which no page
  # is under write-back. 64 MiB is past the background dirty limit, so write-back starts at once
  # and holds the checkpoint off until it ends; while a busy host finishes those writes, the waiting
  # guest's clock goes on at the host's pace, so seconds of write-back are not counted (up to 3600
  # of them). Past its first sleep the thread wakes at least every 200 ms.
  echo 1 > $f/cp_interval; echo 1 > $f/idle_interval; echo 1 > $f/gc_idle_interval
  echo new > /mnt/bgcp
  n=0
  w=0
  while [ "$(cat $f/cp_background_calls)" = 0 ] && [ $n -lt 180 ] && [ $w -lt 3600 ]; do
    sleep 1
    if [ "$(writeback_kb)" = 0 ]; then n=$((n + 1)); else w=$((w + 1)); fi
  done
  [ "$(cat $f/cp_background_calls)" = 0 ] && echo "bg-cp=none" || echo "bg-cp=done"
else
  rm -f /mnt/f*
  sync
  echo "deleted=$?"
  /t/f2fsio trim /mnt
  fstrim -v /mnt
  echo "fstrim=$?"
fi
umount /mnt
echo "umount=$?"
echo "f2fs-trim-done"
