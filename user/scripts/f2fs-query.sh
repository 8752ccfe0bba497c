#!/bin/sh
# The guest half of the f2fs query test (tools/f2fs-query-test.sh), on the volume of /dev/sda.
# "map": Debian's filefrag -v on a written file and on an inline one; every block of the file
# through the bmap ioctl against the extent map, also of a file whose pages wait for blocks; the
# extent map of one byte, of part of an inline file and of the xattr storage (f2fs_bmap).
# "swap": a file pinned while empty (f2fs_io pinfile set), then written, made a swap area and
# switched on; a patterned hog of more than the guest's memory must read back intact with swap in
# use; swapoff; a sparse file is refused with the holes message.
# "files": every file under /sys/fs/f2fs/sda, /sys/fs/f2fs/features, /proc/fs/f2fs/sda and the
# debugfs report f2fs/status read; writes of values out of range refused, in-range ones kept; the
# I/O statistics of a buffered and a direct write (f2fs_io write ... dio) and of the sync after them.
export PATH=/bin:/sbin:/usr/sbin
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "mount=$?"
case $1 in
map)
  dd if=/dev/urandom of=/mnt/frag bs=4096 count=300 2>/dev/null
  sync
  filefrag -v /mnt/frag
  echo "filefrag=$?"
  echo hello > /mnt/small
  sync
  filefrag -v /mnt/small
  /t/f2fs_bmap map /mnt/frag
  /t/f2fs_bmap short /mnt/frag
  /t/f2fs_bmap inline /mnt/small
  /t/f2fs_bmap xattr /mnt/small
  # Pages written but not yet given blocks: the bmap ioctl writes them back first.
  dd if=/dev/urandom of=/mnt/dirty bs=4096 count=8 2>/dev/null
  /t/f2fs_bmap map /mnt/dirty
  ;;
swap)
  : > /mnt/swapfile
  f2fs_io pinfile set /mnt/swapfile
  echo "pin=$?"
  dd if=/dev/zero of=/mnt/swapfile bs=1M count=128 2>/dev/null
  sync
  mkswap /mnt/swapfile > /dev/null
  echo "mkswap=$?"
  swapon /mnt/swapfile
  echo "swapon=$?"
  cat /proc/swaps
  # tmpfs data that the hog pushes out to the swap file must read back the same while swap is in use.
  mkdir -p /tmpfs
  mount -t tmpfs -o size=24m tmpfs /tmpfs
  dd if=/dev/urandom of=/tmpfs/data bs=1M count=16 2>/dev/null
  before=$(sha256sum /tmpfs/data | cut -d' ' -f1)
  /t/swap_hog 96
  echo "hog-status=$?"
  used=$(grep '^/mnt/swapfile' /proc/swaps | tr -s ' \t' ' ' | cut -d' ' -f4)
  [ "${used:-0}" -gt 0 ] && echo "swap in use"
  [ "$before" = "$(sha256sum /tmpfs/data | cut -d' ' -f1)" ] && echo "tmpfs data intact"
  swapoff /mnt/swapfile
  echo "swapoff=$?"
  [ "$before" = "$(sha256sum /tmpfs/data | cut -d' ' -f1)" ] && echo "tmpfs data intact after swapoff"
  umount /tmpfs
  truncate -s 8M /mnt/holes
  mkswap /mnt/holes > /dev/null
  /t/extent_probe -s /mnt/holes
  dmesg | grep -c 'swapon: swapfile has holes' | sed 's/^/holes-messages=/'
  ;;
files)
  n=0
  bad=0
  for f in /sys/fs/f2fs/sda/* /sys/fs/f2fs/features/* /proc/fs/f2fs/sda/*; do
    if cat "$f" > /tmp/out; then n=$((n + 1)); else bad=$((bad + 1)); echo "unreadable $f"; fi
  done
  echo "read=$n unreadable=$bad"
  echo "features: $(cat /sys/fs/f2fs/sda/features)"
  echo "supported: $(cat /sys/fs/f2fs/features/atomic_write)"
  head -3 /proc/fs/f2fs/sda/segment_info
  echo "iostat-off-bytes=$(wc -c < /proc/fs/f2fs/sda/iostat_info)"
  mkdir -p /sys/kernel/debug
  mount -t debugfs debugfs /sys/kernel/debug
  echo "debugfs=$?"
  cat /sys/kernel/debug/f2fs/status > /tmp/status
  echo "status=$?"
  grep -E 'partition info|^Utilization|^GC calls|^BDF|^Memory' /tmp/status
  s=/sys/fs/f2fs/sda
  try() {
    # try FILE VALUE: the write's result and the value read back.
    if echo "$2" > "$s/$1" 2>/dev/null; then r=ok; else r=refused; fi
    echo "$1 $2 $r $(cat "$s/$1" | head -1)"
  }
  try discard_granularity 0
  try discard_granularity 513
  try discard_granularity 512
  try iostat_period_ms 99
  try iostat_period_ms 8640001
  try iostat_period_ms 100
  try iostat_period_ms 8640000
  try gc_idle 3
  try gc_idle 7
  try gc_urgent 3
  try gc_urgent 1
  # The cleaner woken by urgent mode counts a background call. The call counters in sysfs are the
  # status record's own: the totals the status file prints, read before and after it.
  i=0
  while [ "$(cat $s/gc_background_calls)" = 0 ] && [ $i -lt 600 ]; do sleep 1; i=$((i + 1)); done
  echo "gc-bg-calls=$(cat $s/gc_background_calls | sed 's/^0$/none/; s/^[1-9][0-9]*$/some/')"
  gc0=$(cat $s/gc_foreground_calls) cp0=$(cat $s/cp_foreground_calls)
  cat /sys/kernel/debug/f2fs/status > /tmp/status
  gc1=$(cat $s/gc_foreground_calls) cp1=$(cat $s/cp_foreground_calls)
  gc=$(sed -n 's/^GC calls: \([0-9]*\) .*/\1/p' /tmp/status)
  cp=$(sed -n 's/^CP calls: \([0-9]*\) .*/\1/p' /tmp/status)
  if [ "$gc0" -le "$gc" ] && [ "$gc" -le "$gc1" ] && [ "$cp0" -le "$cp" ] && [ "$cp" -le "$cp1" ]; then
    echo "calls-match=yes"
  else
    echo "calls-match=no gc $gc0 $gc $gc1 cp $cp0 $cp $cp1"
  fi
  try gc_urgent 0
  try migration_granularity 0
  try batched_trim_sections 1
  try reserved_blocks 4000000000
  try reserved_blocks 100
  try ram_thresh 0x20
  try dir_level junk
  try extension_list '[x]abc'
  try extension_list '[c]abcdefgh'
  echo '[h]mp9' > $s/extension_list && echo "hot-added=$(grep -c '^mp9$' $s/extension_list)"
  echo '[h]!mp9' > $s/extension_list && echo "hot-removed=$(grep -c '^mp9$' $s/extension_list)"
  echo 1 > $s/iostat_enable
  dd if=/dev/zero of=/mnt/io bs=4096 count=4 2>/dev/null
  grep -c ':' /proc/fs/f2fs/sda/iostat_info | sed 's/^/iostat-lines=/'
  grep -m1 '^app buffered' /proc/fs/f2fs/sda/iostat_info
  # A direct write into a new file goes to the blocks it allocates, not through the page cache.
  f2fs_io write 1 0 4 zero dio /mnt/dio > /dev/null
  echo "dio-write=$?"
  grep -m1 '^app direct' /proc/fs/f2fs/sda/iostat_info
  # The sync's write-back and checkpoint are charged to the filesystem's own kinds.  The
  # node pages go out through the node inode's write-back ("fs node") or the checkpoint's
  # ("fs cp node"), whichever reaches them first: their sum counts.
  sync
  kinds=$(sed -n '/^\[WRITE\]/,/^\[READ\]/p' /proc/fs/f2fs/sda/iostat_info | grep -E '^fs (data|node|cp node|cp meta):' |
    while read -r line; do echo "${line%%:*} ${line##*[!0-9]}"; done)
  echo "$kinds"
  nodes=0
  for n in $(echo "$kinds" | sed -n 's/^fs \(cp \)\{0,1\}node //p'); do nodes=$((nodes + n)); done
  echo "fs nodes $nodes"
  echo 0 > $s/iostat_enable
  echo "iostat-off-bytes=$(wc -c < /proc/fs/f2fs/sda/iostat_info)"
  ;;
esac
umount /mnt
echo "umount=$?"
echo "f2fs-query-done"
