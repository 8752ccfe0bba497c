#!/bin/sh
# The "queue" and "mq" directories of QEMU pc's IDE disk (sda) through
# busybox: every file reads, the write rules of the tunable ones, the
# scheduler file with no scheduler type, and the hardware-queue directory.
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /sys /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda/queue ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
cd /sys/block/sda/queue
echo "queue-files=$($B ls | $B tr '\n' ' ')"
bad=0
for f in *; do
  [ -f "$f" ] || continue
  v=$(cat "$f" 2>/dev/null) || echo "unreadable=$f"
done
echo "scheduler=[$(cat scheduler)]"
w() { echo "$2" > "$1" 2>/dev/null && echo "$1<$2=ok" || echo "$1<$2=refused"; }
w scheduler none
w scheduler mq-deadline
w nomerges 3; echo "nomerges=$(cat nomerges)"
w nomerges 2; echo "nomerges=$(cat nomerges)"
w nomerges 0
w rq_affinity 1
w write_cache "write back"; echo "write_cache=$(cat write_cache)"
w write_cache "write through"; echo "write_cache=$(cat write_cache)"
w write_cache sometimes
w max_sectors_kb 3
w max_sectors_kb "$(cat max_hw_sectors_kb)"
echo "max_sectors_kb-is-hw=$([ "$(cat max_sectors_kb)" = "$(cat max_hw_sectors_kb)" ] && echo 1 || echo 0)"
w max_sectors_kb 64; echo "max_sectors_kb=$(cat max_sectors_kb)"
w nr_requests 2; echo "nr_requests=$(cat nr_requests)"
w rotational 0; echo "rotational=$(cat rotational)"
w rotational 1
w discard_max_bytes 1
# An unbound loop device has no discard grain: only 0 is whole grains.
w /sys/block/loop0/queue/discard_max_bytes 4294967296
w /sys/block/loop0/queue/discard_max_bytes 0
w read_ahead_kb 64; echo "read_ahead_kb=$(cat read_ahead_kb)"
w iostats x
w io_poll 1
echo "logical_block_size=$(cat logical_block_size) zoned=$(cat zoned)"
w hw_sector_size 1024
# A fixed disk has no media events: the interval reads -1 and cannot be set.
echo "events_poll_msecs=$(cat /sys/block/sda/events_poll_msecs) events=[$(cat /sys/block/sda/events)]"
w /sys/block/sda/events_poll_msecs 100
cd /sys/block/sda/mq
echo "mq=$($B ls | $B tr '\n' ' ')"
echo "mq0=$($B ls 0 | $B tr '\n' ' ')"
echo "cpu_list=[$(cat 0/cpu_list)]"
echo "nr_tags=$(cat 0/nr_tags) nr_reserved_tags=$(cat 0/nr_reserved_tags)"
$B dd if=/dev/zero of=/dev/null bs=1 count=0 2>/dev/null
$B mknod /dev/sda b 8 0
$B dd if=/dev/sda of=/dev/null bs=64k count=16 2>/dev/null && echo "read-ok"
# Both SCSI devices (the disk and the CD drive) have their bsg nodes.
echo "bsg=$($B ls /sys/class/bsg | $B tr '\n' ' ')dev=$(cat /sys/class/bsg/0:0:0:0/dev)"
$B grep DEVNAME /sys/class/bsg/1:0:0:0/uevent
echo "blk-queue-done"
