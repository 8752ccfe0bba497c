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
uptime_cs() { read u rest < /proc/uptime; echo ${u%.*}${u#*.}; }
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
t=$(read_ms 4)
echo "root-read-ms=$t"
[ $t -lt 1000 ] && echo "root-read-quick"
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
echo "root-stat=$($B grep '^8:0 ' io.stat | $B sed 's/ wbytes.*//')"
for line in "8:0 rbps=1" "8:0 rbps=0" "8:0 rbps" "8:0 idle=5" "8:0rbps=5" "8:1 rbps=4096" "7:1048576 rbps=4096"; do
  echo "$line" > g/io.max 2>/dev/null
  echo "bad-line=$? $line"
done
echo "8:0 rbps=max wiops=max" > g/io.max
echo "g-max-cleared=[$(cat g/io.max)]"
$B rmdir g/c g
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
