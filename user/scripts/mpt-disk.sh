#!/bin/sh
# A disk behind the Fusion MPT message unit (QEMU's SAS1068 with one
# scsi-hd): /proc/mpt, the host's attributes, a pattern written with dd
# (the host compares it once QEMU has left) and read back, Debian's
# sg_inq and sg_readcap, target, bus and host resets from sg_reset (the
# host reset is the soft one), and a hard reset with I/O after it.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
mdev -s
cat /proc/mpt/summary /proc/mpt/version
head -3 /proc/mpt/ioc0/info
grep -E 'MaxDevices|MaxBuses|CurReqSz|PortNumber' /proc/mpt/ioc0/info
h=/sys/class/scsi_host/host0
echo "product=$(cat $h/version_product) mpi=$(cat $h/version_mpi) fw=$(cat $h/version_fw)"
echo "debug=$(cat $h/debug_level)"
echo 1f > $h/debug_level; echo "debug-set=$? $(cat $h/debug_level)"
echo zz > $h/debug_level 2>/dev/null; echo "debug-bad=$?"
echo 0 > $h/debug_level
# The pattern: 1 MiB on from sector 2048, in 64 KiB writes (several
# segments each, so chain buffers carry them).
seq 1 200000 | head -c 1048576 > /tmp/pat
dd if=/tmp/pat of=/dev/sda bs=65536 seek=16 conv=fsync 2>/dev/null
echo "dd-status=$?"
echo 3 > /proc/sys/vm/drop_caches
dd if=/dev/sda bs=65536 skip=16 count=16 2>/dev/null > /tmp/back
cmp /tmp/pat /tmp/back && echo readback=same
sg_inq /dev/sda | grep -E 'Vendor identification|Product identification'
sg_readcap /dev/sda | grep -E 'Last LBA|Logical block length'
sg_reset -d /dev/sda; echo "sg-reset-d=$?"
sg_reset -b /dev/sda; echo "sg-reset-b=$?"
sg_reset -H /dev/sda; echo "sg-reset-H=$?"
dd if=/dev/sda bs=65536 skip=16 count=16 iflag=direct 2>/dev/null | cmp /tmp/pat - && echo after-soft=same
echo 1 > $h/test_hard_reset; echo "hard-reset=$?"
dd if=/dev/sda bs=65536 skip=16 count=16 iflag=direct 2>/dev/null | cmp /tmp/pat - && echo after-hard=same
echo mpt-after-reset | dd of=/dev/sda bs=512 seek=4096 conv=fsync 2>/dev/null
cat /proc/mpt/summary
echo mpt-disk-done
