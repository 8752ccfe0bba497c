#!/bin/sh
# The kernel's side of acknowledged netlink requests stays flat: Debian's
# "ip -batch" sends 10 000 "link set lo up" requests, each answered by an
# acknowledgement; once ip has exited, the free memory and the slab are
# back where they were (a reply or a read that never freed would leave
# 10 000 buffers behind), and no netlink socket holds or dropped anything.
# (ip itself keeps each 32 KiB receive buffer it read an acknowledgement
# into: its own heap grows, and is given back when it exits.)
B=/bin/busybox
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
/sbin/ip link set lo up
$B awk 'BEGIN { for (i = 0; i < 10000; i++) print "link set lo up" }' > /tmp/batch
$B head -100 /tmp/batch > /tmp/warm
# A first small batch settles the caches ip's first run fills.
/sbin/ip -batch /tmp/warm
kb() { $B awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
free0=$(kb MemFree) slab0=$(kb Slab)
/sbin/ip -batch /tmp/batch
echo "batch-status $?"
$B sleep 1
free1=$(kb MemFree) slab1=$(kb Slab)
grown=$(( (free0 - free1) + (slab1 - slab0) ))
echo "free-kb $free0 $free1 slab-kb $slab0 $slab1"
if [ $((free0 - free1)) -lt 1024 ] && [ $((slab1 - slab0)) -lt 256 ]; then echo "kernel-flat"; else echo "kernel-grew $grown"; fi
# Rmem and Drops of every netlink socket left (columns 5 and 9).
$B awk 'NR > 1 && ($5 != 0 || $9 != 0) { bad++ } END { print "netlink-sockets-clear " (bad ? "no" : "yes") }' /proc/net/netlink
echo netlink-acks-done
