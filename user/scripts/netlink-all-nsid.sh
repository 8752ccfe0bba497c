#!/bin/sh
# Listeners of every namespace through Debian's iproute2: "ip monitor
# all-nsid link" in namespace a, which knows the initial namespace by the
# id 3, and in the initial namespace itself, which has no id for itself.
# A link made in the initial namespace reaches both: a's copy names the
# sender by id 3, the initial one's shows its own ("nsid current").
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys /tmp /run /var
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B mount -t tmpfs tmpfs /run
$B ln -s /run /var/run
. /t/netlink-listener.sh
$IP link set lo up
$IP netns add a
$IP netns attach init 1
$IP -n a netns set init 3
echo "set $?"
$IP -n a netns list-id | $B sed 's/^/a-ids: /'
# a's listener joins first, so the buffer itself goes to it and the initial
# namespace's listener gets a copy made after it.
$IP -n a monitor all-nsid link >/tmp/far 2>&1 &
F=$!
listener_waiting $F
$IP monitor all-nsid link >/tmp/near 2>&1 &
N=$!
listener_waiting $N
$IP link add brz type bridge
echo "add $?"
i=0
while [ $i -lt 50 ] && ! { $B grep -q brz /tmp/far && $B grep -q brz /tmp/near; }; do
  $B sleep 0.1
  i=$((i + 1))
done
$B kill $F $N
$B sed 's/^/far: /' /tmp/far
$B sed 's/^/near: /' /tmp/near
echo "all-nsid-done"
