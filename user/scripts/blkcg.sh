#!/bin/sh
# The io controller through busybox on QEMU pc's IDE disk (sda, 8:0):
# direct reads of a group limited by io.max take their time while the root
# group reads at once, a child is limited through its parent, io.stat
# agrees with /proc/diskstats, bad io.max lines are refused, and the
# version-1 blkio files limit on their own.
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /sys /dev /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
$B mknod /dev/sda b 8 0
# Milliseconds a direct read of N MiB of sda takes.
# (Seconds and hundredths added, not joined: "0.98" joined reads as octal.)
uptime_cs() { read u rest < /proc/uptime; echo $(( ${u%.*} * 100 + 1${u#*.} - 100 )); }
read_ms() {
  s=$(uptime_cs)
  $B dd if=/dev/sda of=/dev/null bs=1M count=$1 iflag=direct 2>/dev/null
  e=$(uptime_cs)
  echo $(( (e - s) * 10 ))
}
$B mount -t cgroup2 none /sys/fs/cgroup
cd /sys/fs/cgroup
echo "root-io-files=$($B ls -d io.* | $B tr '\n' ' ')"
echo +io > cgroup.subtree_control
$B mkdir g
echo "g-io-files=$($B ls -d g/io.* | $B sed 's|g/||' | $B tr '\n' ' ')"
echo "8:0 rbps=1048576" > g/io.max
echo "g-max=$(cat g/io.max)"
# The root group is not held by g's limit: with g held to 4 KiB a second,
# the root's direct read of 1 MiB, which that limit would hold 256 s, ends
# within 30 s, a budget a host a quarter as fast still keeps (no time of
# a loaded host's disk is compared with another).  "Held" is against the
# limit itself: g's 4 MiB at 1 MiB a second.
echo "8:0 rbps=4096" > g/io.max
root_t=$(read_ms 1)
echo "root-read-ms=$root_t"
[ $root_t -lt 30000 ] && echo "root-read-quick"
echo "8:0 rbps=1048576" > g/io.max
echo $$ > g/cgroup.procs
t=$(read_ms 4)
echo "g-read-ms=$t"
[ $t -ge 3000 ] && echo "g-read-held"
echo "g-stat=$(cat g/io.stat)"
# A child without limits is held through its parent.
echo +io > g/cgroup.subtree_control 2>/dev/null
$B mkdir g/c
echo $$ > g/c/cgroup.procs
t=$(read_ms 2)
echo "child-read-ms=$t"
[ $t -ge 1000 ] && echo "child-read-held"
echo $$ > cgroup.procs
# The root's io.stat is the disk's own count.
set -- $($B grep ' sda ' /proc/diskstats)
echo "diskstats-read-bytes=$(( $6 * 512 ))"
root_rbytes=$($B grep '^8:0 ' io.stat | $B sed 's/.*rbytes=\([0-9]*\).*/\1/')
echo "root-rbytes=$root_rbytes"
[ "$root_rbytes" = $(( $6 * 512 )) ] && echo "root-stat-agrees"
for line in "8:0 rbps=1" "8:0 rbps=0" "8:0 rbps" "8:0 idle=5" "8:0rbps=5" "8:1 rbps=4096" "7:1048576 rbps=4096" \
    "8:0 rbps=10M" "8:0 wbps=4096abc" "8:0 riops=2x"; do
  echo "$line" > g/io.max 2>/dev/null
  echo "bad-line=$? $line"
done
echo "8:0 rbps=max wiops=max" > g/io.max
echo "g-max-cleared=[$(cat g/io.max)]"
# Direct writes held by an operations limit: 20 writes at 10 per second.
echo "8:0 wiops=10" > g/io.max
echo $$ > g/cgroup.procs
s=$(uptime_cs)
$B dd if=/dev/zero of=/dev/sda bs=4k count=20 seek=1024 oflag=direct 2>&1 | $B tail -1
e=$(uptime_cs)
echo $$ > cgroup.procs
t=$(( (e - s) * 10 ))
echo "g-write-ms=$t"
[ $t -ge 1500 ] && echo "g-write-held"
echo "g-wios=$($B sed 's/.* wios=\([0-9]*\).*/\1/' g/io.stat)"
# Reads held by an operations limit below one per slice: 16 reads at 8 a
# second take 1.9 s (the 16th passes 190 ticks after the first), not 3.
# The same 16 reads unheld, just before, give the disk's own time, which a
# loaded host stretches; only the time beyond it is the limit's.
echo "8:0 wiops=max" > g/io.max
echo $$ > g/cgroup.procs
s=$(uptime_cs)
$B dd if=/dev/sda of=/dev/null bs=4k count=16 skip=2560 iflag=direct 2>/dev/null
e=$(uptime_cs)
free=$(( (e - s) * 10 ))
echo "8:0 riops=8" > g/io.max
s=$(uptime_cs)
$B dd if=/dev/sda of=/dev/null bs=4k count=16 skip=2048 iflag=direct 2>/dev/null
e=$(uptime_cs)
echo $$ > cgroup.procs
t=$(( (e - s) * 10 ))
echo "g-riops-read-ms=$t unheld-ms=$free"
[ $t -ge 1800 ] && [ $(( t - free )) -lt 2600 ] && echo "g-riops-8-held"
# Parallel readers of one block each, held by a limit: each held read is
# let through once and completed to its reader (16 reads at 8 a second
# take 2 s, at 64 KiB a second 1 s), and counted once in io.stat.
for lim in riops=8 rbps=65536; do
  for n in 2 16; do
    echo "8:0 riops=max rbps=max" > g/io.max
    before=$($B sed 's/.* rios=\([0-9]*\).*/\1/' g/io.stat)
    echo "8:0 $lim" > g/io.max
    echo $$ > g/cgroup.procs
    i=0
    while [ $i -lt $n ]; do
      $B dd if=/dev/sda of=/dev/null bs=4k count=1 iflag=direct skip=$((3072 + i)) 2>/dev/null &
      i=$((i + 1))
    done
    wait
    echo $$ > cgroup.procs
    rios=$(( $($B sed 's/.* rios=\([0-9]*\).*/\1/' g/io.stat) - before ))
    echo "g-parallel-reads=$lim $n rios=$rios"
  done
done
$B rmdir g/c g
# Buffered writes through ext4, written back per group: two groups with
# memory and io, a write limit on one.
/sbin/mke2fs -q -F -t ext4 /dev/sda >/dev/null 2>&1 && echo "mke2fs=0"
$B mkdir -p /mnt
$B mount -t ext4 /dev/sda /mnt && echo "ext4-mount=0"
echo "+memory +io" > cgroup.subtree_control
$B mkdir w1 w2
echo "8:0 wbps=1048576" > w1/io.max
# sda's written bytes in a group's io.stat (0 before its first write).
sda_wbytes() { w=$($B grep '^8:0 ' $1/io.stat | $B sed 's/.* wbytes=\([0-9]*\).*/\1/'); echo ${w:-0}; }
for g in w1 w2; do
  w1_before=$(sda_wbytes w1)
  g_before=$(sda_wbytes $g)
  echo $$ > $g/cgroup.procs
  s=$(uptime_cs)
  $B dd if=/dev/zero of=/mnt/$g bs=1M count=8 conv=fsync 2>&1 | $B tail -1
  e=$(uptime_cs)
  echo $$ > cgroup.procs
  t=$(( (e - s) * 10 ))
  echo "$g-fsync-ms=$t"
  [ $g = w1 ] && [ $t -ge 7000 ] && echo "w1-fsync-held"
  # w2's writes are its own, not charged to w1 and so not held by w1's
  # limit: counted in bytes, as a loaded host slows an unheld write too.
  if [ $g = w2 ]; then
    w2_got=$(( $(sda_wbytes w2) - g_before ))
    w1_got=$(( $(sda_wbytes w1) - w1_before ))
    echo "w2-fsync-wbytes=$w2_got w1-meanwhile=$w1_got"
    [ $w2_got -ge 4194304 ] && [ $w1_got -lt 1048576 ] && echo "w2-fsync-own"
  fi
done
# A file first dirtied by w1 and rewritten by w2 moves to w2's writeback:
# ext4 tells each verdict whose bytes it wrote, w2 wins them, and once the
# file switched its writes are charged to w2 (they stayed w1's before).
echo "8:0 wbps=max" > w1/io.max
$B rm -f /mnt/w2
echo $$ > w1/cgroup.procs
$B dd if=/dev/zero of=/mnt/r bs=256k count=1 conv=fsync 2>/dev/null
wbytes() { $B sed 's/.* wbytes=\([0-9]*\).*/\1/' $1/io.stat; }
w2_before=$(wbytes w2)
echo $$ > w2/cgroup.procs
i=0
while [ $i -lt 24 ]; do
  $B dd if=/dev/zero of=/mnt/r bs=256k count=1 conv=fsync 2>/dev/null
  i=$((i + 1))
done
echo $$ > cgroup.procs
w2_moved=$(( $(wbytes w2) - w2_before ))
echo "w2-rewrite-wbytes=$w2_moved"
[ $w2_moved -ge 1048576 ] && echo "rewrite-charged-to-w2"
# A loop device over a file on sda with direct backing I/O: its reads are
# charged on sda to the reader's group.
$B rm -f /mnt/w1 /mnt/w2 /mnt/r
$B dd if=/dev/zero of=/mnt/back bs=1M count=4 conv=fsync 2>/dev/null
$B mknod /dev/loop0 b 7 0
$B losetup /dev/loop0 /mnt/back && echo "losetup=0"
/t/loop_dio /dev/loop0 1
echo $$ > w2/cgroup.procs
$B dd if=/dev/loop0 of=/dev/null bs=64k count=32 iflag=direct 2>/dev/null
echo $$ > cgroup.procs
w2r=$($B grep '^8:0 ' w2/io.stat | $B sed 's/.* rbytes=\([0-9]*\).*/\1/')
echo "w2-sda-rbytes=$w2r"
[ "${w2r:-0}" -ge 2097152 ] && echo "loop-reads-charged"
$B losetup -d /dev/loop0
# A write through a loop device waits while the filesystem of its backing
# file is frozen: the file keeps its bytes until the thaw.  Held means the
# writer has not finished while the worker thread "loop0" sleeps
# uninterruptibly, three looks in a row.
$B dd if=/dev/zero of=/mnt/fz bs=64k count=1 conv=fsync 2>/dev/null
$B dd if=/dev/zero bs=4096 count=1 2>/dev/null | $B tr '\000' x > /tmp/pat
$B losetup /dev/loop0 /mnt/fz
wp=
for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = loop0 ] && wp=${p#/proc/}; done
$B fsfreeze --freeze /mnt && echo "freeze=0"
$B dd if=/tmp/pat of=/dev/loop0 bs=4096 count=1 oflag=direct 2>/dev/null &
dd_pid=$!
n=0
d=0
while [ $n -lt 600 ] && [ $d -lt 3 ]; do
  st=$($B cut -d' ' -f3 /proc/$dd_pid/stat 2>/dev/null)
  [ -z "$st" ] || [ "$st" = Z ] && break
  [ "$($B cut -d' ' -f3 /proc/$wp/stat 2>/dev/null)" = D ] && d=$((d + 1)) || d=0
  $B sleep 0.1
  n=$((n + 1))
done
st=$($B cut -d' ' -f3 /proc/$dd_pid/stat 2>/dev/null)
$B head -c 4096 /mnt/fz | $B cmp -s - /tmp/pat && landed=1 || landed=0
echo "frozen: worker-looks=$d writer=${st:-gone} landed=$landed"
[ $d -ge 3 ] && [ -n "$st" ] && [ "$st" != Z ] && [ $landed = 0 ] && echo "frozen-loop-write-held"
$B fsfreeze --unfreeze /mnt
wait $dd_pid
echo "thawed-write=$?"
$B head -c 4096 /mnt/fz | $B cmp -s - /tmp/pat && echo "thawed-loop-write-landed"
$B losetup -d /dev/loop0
$B rm -f /mnt/fz
# The same on f2fs (the second disk, when there is one), the write-back run
# by a sync of the root group: the file's bytes are written for w2 once it
# switched to w2's writeback, for the root group before.
if [ -e /sys/block/sdb ]; then
  $B mknod /dev/sdb b 8 16
  $B mkdir -p /f2
  $B mount -t f2fs /dev/sdb /f2 && echo "f2fs-mount=0"
  echo $$ > w1/cgroup.procs
  $B dd if=/dev/zero of=/f2/r bs=256k count=1 2>/dev/null
  echo $$ > cgroup.procs
  $B sync
  i=0
  while [ $i -lt 24 ]; do
    echo $$ > w2/cgroup.procs
    $B dd if=/dev/zero of=/f2/r bs=256k count=1 2>/dev/null
    echo $$ > cgroup.procs
    $B sync
    i=$((i + 1))
  done
  fw=$($B grep '^8:16 ' w2/io.stat | $B sed 's/.* wbytes=\([0-9]*\).*/\1/')
  echo "w2-f2fs-wbytes=${fw:-0}"
  [ "${fw:-0}" -ge 1048576 ] && echo "f2fs-rewrite-charged-to-w2"
  $B umount /f2
fi
# The same for a block device's own cache, written through its buffers: a
# loop device over a tmpfs file dirtied first by the root group, then
# rewritten by w2 (the cache dropped each time, so the pages are w2's).
$B truncate -s 1M /tmp/lb
$B losetup /dev/loop0 /tmp/lb
$B dd if=/dev/zero of=/dev/loop0 bs=256k count=1 conv=fsync 2>/dev/null
echo $$ > w2/cgroup.procs
i=0
while [ $i -lt 24 ]; do
  echo 1 > /proc/sys/vm/drop_caches
  $B dd if=/dev/zero of=/dev/loop0 bs=256k count=1 conv=fsync 2>/dev/null
  i=$((i + 1))
done
echo $$ > cgroup.procs
lw=$($B grep '^7:0 ' w2/io.stat | $B sed 's/.* wbytes=\([0-9]*\).*/\1/')
echo "w2-loop-wbytes=${lw:-0}"
[ "${lw:-0}" -ge 1048576 ] && echo "bdev-rewrite-charged-to-w2"
$B losetup -d /dev/loop0
# w2's pages and the device's record (switched to w2's writeback) go, so
# that the group goes with its rmdir below.
$B rm -f /tmp/lb /dev/loop0
echo 1 > /proc/sys/vm/drop_caches
$B umount /mnt
echo "w1-wbytes=$($B grep '^8:0 ' w1/io.stat | $B sed 's/.* wbytes=\([0-9]*\).*/\1/')"
$B rmdir w1 w2
# Removed groups go once their last references do (queued work, late on a
# busy guest); their io states keep the controller on this hierarchy until
# then, and the version-1 mount below would find it busy.
i=0
while [ $i -lt 300 ] && ! $B grep -q '^nr_dying_descendants 0$' /sys/fs/cgroup/cgroup.stat; do
  $B sleep 0.1
  i=$((i + 1))
done
cd /
$B umount /sys/fs/cgroup
# Version 1: blkio on its own hierarchy; the root group's limits apply there.
$B mkdir -p /tmp/blkio
$B mount -t cgroup -o blkio none /tmp/blkio && echo "blkio-mount=0"
cd /tmp/blkio
echo "v1-files=$($B ls -d blkio.throttle.* | $B tr '\n' ' ')"
echo "8:0 2097152" > blkio.throttle.read_bps_device
echo "v1-read-bps=$(cat blkio.throttle.read_bps_device)"
t=$(read_ms 4)
echo "v1-read-ms=$t"
[ $t -ge 1000 ] && echo "v1-root-read-held"
echo "8:0 0" > blkio.throttle.read_bps_device
echo "v1-read-bps-cleared=[$(cat blkio.throttle.read_bps_device)]"
echo "v1-serviced=$($B grep '^8:0 Read ' blkio.throttle.io_serviced)"
echo "blkcg-done"
