#!/bin/sh
# Partition records are freed: a table of 56 logical partitions scanned
# again and again (binding, rescans, reading each partition, detaching) leaves no unreclaimable
# slab behind once the devices are gone and the caches dropped.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
cp /t/logical.img /l.img
unreclaimable() { grep SUnreclaim /proc/meminfo | tr -s ' ' | cut -d' ' -f2; }
settle() {
  sync
  sleep 1
  echo 3 > /proc/sys/vm/drop_caches
  sleep 1
}
cycle() {
  losetup -fP /l.img
  n=0
  while [ $n -lt 4 ]; do
    blockdev --rereadpt /dev/loop0
    n=$((n + 1))
  done
  mdev -s
  parts=$(ls /sys/block/loop0 | grep -c loop0p)
  # Each partition opened and read once, as a prober does.
  for d in /dev/loop0p*; do dd if=$d of=/dev/null bs=512 count=1 2>/dev/null; done
  losetup -d /dev/loop0
  rm -f /dev/loop0p*
}
# The first round makes the caches and devices of first use.
cycle
echo "parts=$parts"
settle
before=$(unreclaimable)
r=0
while [ $r -lt 6 ]; do
  cycle
  r=$((r + 1))
done
settle
after=$(unreclaimable)
echo "slab-before=$before slab-after=$after"
grow=$((after - before))
if [ $grow -lt 256 ]; then echo "partition records freed"; else echo "partition records leak ${grow} kB"; fi
echo part-release-done
