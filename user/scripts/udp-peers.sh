#!/bin/sh
# UDP between Debian's netcat-traditional peers over lo: a listener on
# port 5002 shows in /proc/net/udp, a sender's datagram reaches it, and
# busybox's ifconfig reads lo's address.
B=/bin/busybox
NC=/bin/nc
$B mkdir -p /proc /tmp
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
$B ip link set lo up
echo "lo-up $?"
$B ifconfig lo | $B grep 'inet addr'
$NC -u -l -p 5002 >/tmp/got &
listener=$!
# Wait for the listener's socket (port 5002 is 138A) rather than for a time.
i=0
while ! $B grep -q ':138A ' /proc/net/udp && [ $i -lt 500 ]; do $B usleep 10000; i=$((i + 1)); done
$B sed -n 's/^ *[0-9]*: \([0-9A-F]*:138A [0-9A-F]*:[0-9A-F]*\) \([0-9A-F]*\) .*/listener \1 \2/p' /proc/net/udp
echo hello-over-udp | $NC -u -q 1 127.0.0.1 5002
echo "sender $?"
i=0
while ! $B grep -q hello /tmp/got && [ $i -lt 500 ]; do $B usleep 10000; i=$((i + 1)); done
echo "got: $($B cat /tmp/got)"
$B kill $listener
$B head -1 /proc/net/udplite | $B sed 's/ *$//; s/^/udplite: /'
echo udp-peers-done
