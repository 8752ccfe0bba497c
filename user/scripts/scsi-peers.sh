#!/bin/sh
# Debian's sg3-utils, hdparm, smartctl and lsblk on QEMU pc's IDE disk (sda, SCSI
# device 0:0:0:0) and CD drive (1:0:0:0, no upper driver) through SG_IO on
# the block node and the bsg nodes: identification, VPD and capacity
# queries, the ATA pass-through of SAT, unit-ready tests, a CD reply
# longer than the buffer asked for, and a read-only
# opener without capabilities sending READ(10) but not WRITE(10).  The
# argument picks one part (sg3, hdparm, smartctl, lsblk); none runs all.
B=/bin/busybox
part=${1:-all}
want() { [ "$part" = all ] || [ "$part" = "$1" ]; }
export PATH=/bin:/usr/bin:/sbin:/usr/sbin
$B mkdir -p /proc /sys /dev/bsg /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while { [ ! -e /sys/block/sda/dev ] || [ ! -e /sys/class/bsg/1:0:0:0/dev ]; } && [ $n -lt 100 ]; do
  $B sleep 0.1
  n=$((n + 1))
done
node() { IFS=: read ma mi < "$2"; $B mknod "$1" "$3" $ma $mi; }
node /dev/sda /sys/block/sda/dev b
$B chmod 0644 /dev/sda
$B chmod 0666 /dev/null /dev/zero
node /dev/sda1 /sys/block/sda/sda1/dev b
node /dev/bsg/0:0:0:0 /sys/class/bsg/0:0:0:0/dev c
node /dev/bsg/1:0:0:0 /sys/class/bsg/1:0:0:0/dev c
run() {
  name=$1
  shift
  "$@" > /tmp/out 2>&1
  echo "$name=$?"
  $B sed "s|^|$name: |" /tmp/out
}
if want sg3; then
  for d in /dev/sda /dev/bsg/0:0:0:0; do
    run "inq$d" sg_inq $d
    run "vpd89$d" sg_vpd -p 0x89 $d
    run "readcap$d" sg_readcap $d
    run "identify$d" sg_sat_identify $d
  done
  run inq-cd sg_inq /dev/bsg/1:0:0:0
  run turs-cd sg_turs /dev/bsg/1:0:0:0
  # A reply longer than its buffer (36 bytes into 8): the rest goes to the drain buffer.
  run inq-cd-short sg_raw -r 8 /dev/bsg/1:0:0:0 12 00 00 00 60 00
  # A reader without capabilities on a read-only open: READ(10) runs, WRITE(10) is refused.
  nocaps="/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups --inh-caps=-all --bounding-set=-all"
  run raw-read $nocaps sg_raw --readonly -r 512 /dev/sda 28 00 00 00 00 00 00 00 01 00
  run raw-write $nocaps sg_raw --readonly -s 512 -i /dev/zero /dev/sda 2a 00 00 00 00 00 00 00 01 00
  # SG_IO on a partition without the raw-I/O capability sends nothing.
  run part-inq /usr/bin/setpriv --inh-caps=-sys_rawio --bounding-set=-sys_rawio sg_inq /dev/sda1
fi
want hdparm && run hdparm hdparm -I /dev/sda
want smartctl && run smartctl smartctl -d sat -i /dev/sda
if want lsblk; then
  run lsblk-t lsblk -t /dev/sda
  run lsblk-D lsblk -D /dev/sda
fi
echo "scsi-peers-done"
