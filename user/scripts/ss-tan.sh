#!/bin/sh
# Debian's iproute2 "ss -tan" under strace: asked over the socket
# diagnostics unit, the kernel has no IPv4 handler and answers -2, so ss
# falls back to reading /proc/net/tcp and /proc/net/tcp6, where busybox
# nc's dual-stack listener shows.
B=/bin/busybox
$B mkdir -p /proc
$B mount -t proc proc /proc
$B ip link set lo up
$B nc -l -p 5000 > /dev/null &
# ss runs once the listener shows in /proc/net/tcp or tcp6 (port 1388,
# state 0A; 3 minutes at the most).
i=0
while ! $B grep -q ":1388 [0-9A-F]*:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null && [ $i -lt 900 ]; do
  $B sleep 0.2
  i=$((i + 1))
done
/usr/bin/strace -e trace=socket,sendmsg,recvmsg,openat /bin/ss -tan 2>&1
echo "ss-status $?"
$B kill $! 2>/dev/null
echo ss-done
