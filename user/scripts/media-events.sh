#!/bin/sh
# Media events of the boot's removable RAM LUN disk (sda) through busybox:
# busybox uevent sees one DISK_MEDIA_CHANGE=1 for two changes that two
# polls report before anyone clears the first, and one again once an open
# has cleared it; the poll intervals 0 (no polling), -1 (the default of
# block.events_dfl_poll_msecs, 0 at boot: no polling until it is set) and
# -2 (refused).
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /sys /dev /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda/events_poll_msecs ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
M=$($B ls /sys/class/scsi_host/host*/medium | $B head -n 1)
P=/sys/block/sda/events_poll_msecs
D=/sys/module/block/parameters/events_dfl_poll_msecs
IFS=: read ma mi < /sys/block/sda/dev
$B mknod /dev/sda b $ma $mi
echo "default=$(cat $D) poll=$(cat $P) events=$(cat /sys/block/sda/events)"
w() { echo "$2" > "$1" 2>/dev/null && echo "${1##*/}<$2=ok" || echo "${1##*/}<$2=refused"; }
count() { $B grep -c . /tmp/mc; }
# Waits (3 minutes at the most) until N uevents were seen.
upto() { n=0; while [ "$(count)" -lt "$1" ] && [ $n -lt 1800 ]; do $B sleep 0.1; n=$((n + 1)); done; }
# An open asks whether the medium changed, which clears what was seen.
open_sda() { $B dd if=/dev/sda of=/dev/null bs=512 count=1 2>/dev/null; }
: > /tmp/mc
$B uevent /bin/sh -c '[ "$ACTION" = change ] && [ "$DISK_MEDIA_CHANGE" = 1 ] && echo "$DEVPATH" >> /tmp/mc' &
. /t/netlink-listener.sh
listener_joined 15
w $P 100
echo change > $M; upto 1
echo change > $M; $B sleep 1
echo "two-changes=$(count)"
open_sda
echo change > $M; upto 2
echo "after-open=$(count)"
open_sda
w $P 0
echo "poll=$(cat $P)"
echo change > $M; $B sleep 0.6
echo "unpolled=$(count)"
# -1: back to the default; setting it checks at once and finds the change.
w $P -1
upto 3
echo "poll=$(cat $P) checked=$(count)"
open_sda
echo change > $M; $B sleep 0.6
echo "default-0=$(count)"
# A default interval: disks on the default are checked now and then polled.
w $D 100
upto 4
echo "default-100=$(count)"
open_sda
echo change > $M; upto 5
echo "polled-by-default=$(count)"
w $P -2
echo "poll=$(cat $P)"
echo "media-events-done"
