#!/bin/sh
# Writeback of block-device pages without a sync: a loop device over a
# tmpfs file, its backing device in /sys/class/bdi with its read-ahead
# window and statistics, dirty pages reaching the backing file through the
# flusher, writers held near vm.dirty_bytes, and the vm.dirty_* settings.
mkdir -p /proc /sys /dev /w
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs none /sys/kernel/debug
mdev -s
mount -t tmpfs w /w
dd if=/dev/zero of=/w/back bs=1048576 count=32 2>/dev/null
losetup /dev/loop0 /w/back
echo "bdi: $(ls /sys/class/bdi | grep -c '^7:0$') ra=$(cat /sys/class/bdi/7:0/read_ahead_kb) link=$(readlink /sys/block/loop0/bdi | sed 's|.*/||')"
blockdev --setra 256 /dev/loop0
echo "setra: $(cat /sys/class/bdi/7:0/read_ahead_kb)"
echo 512 > /sys/class/bdi/7:0/read_ahead_kb
echo "ra-write: $(blockdev --getra /dev/loop0)"
echo 101 > /sys/class/bdi/7:0/max_ratio 2>/dev/null || echo "max_ratio 101 refused"
kb() { grep "^$1:" /proc/meminfo | tr -s ' ' | cut -d' ' -f2; }
# The settings: a byte limit clears the ratio and the other way round; too small a limit is refused.
echo 4096 > /proc/sys/vm/dirty_bytes 2>/dev/null || echo "dirty_bytes 4096 refused"
echo 2097152 > /proc/sys/vm/dirty_bytes
echo "bytes-set: ratio=$(cat /proc/sys/vm/dirty_ratio) bytes=$(cat /proc/sys/vm/dirty_bytes)"
echo 20 > /proc/sys/vm/dirty_ratio
echo "ratio-set: ratio=$(cat /proc/sys/vm/dirty_ratio) bytes=$(cat /proc/sys/vm/dirty_bytes)"
# Pages written without a sync reach the backing file once they are a second old.
echo 100 > /proc/sys/vm/dirty_expire_centisecs
yes writeback | head -c 16777216 > /w/pattern
dd if=/w/pattern of=/dev/loop0 bs=1048576 2>/dev/null
i=0
while [ "$(kb Dirty)" != 0 ] || [ "$(kb Writeback)" != 0 ]; do
  i=$((i + 1))
  [ $i -gt 60 ] && break
  sleep 1
done
echo "flushed: dirty=$(kb Dirty) writeback=$(kb Writeback)"
head -c 16777216 /w/back | cmp - /w/pattern && echo "backing file holds the data"
echo "stats: $(grep -c BdiWritten /sys/kernel/debug/bdi/7:0/stats) written=$([ "$(grep BdiWritten /sys/kernel/debug/bdi/7:0/stats | tr -s ' ' | cut -d' ' -f2)" -ge 16384 ] && echo all)"
# With a limit of 1 MiB and no periodic writeback the dirty pages stay near
# the limit while a writer goes on: writers and the background flush hold them there.
echo 0 > /proc/sys/vm/dirty_writeback_centisecs
echo 3000 > /proc/sys/vm/dirty_expire_centisecs
echo 1048576 > /proc/sys/vm/dirty_bytes
dd if=/w/pattern of=/dev/loop0 bs=65536 seek=256 2>/dev/null
d=$(kb Dirty)
echo "throttled: $([ "$d" -le 4096 ] && echo near-limit || echo "dirty=$d")"
echo 500 > /proc/sys/vm/dirty_writeback_centisecs
echo 20 > /proc/sys/vm/dirty_ratio
sync
losetup -d /dev/loop0
echo writeback-done
