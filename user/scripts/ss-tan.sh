#!/bin/sh
# Debian's iproute2 "ss -tan" under strace: asked over the socket
# diagnostics unit, the kernel has no IPv4 handler and answers -2, so ss
# falls back to reading /proc/net/tcp, where busybox nc's listener shows.
B=/bin/busybox
$B mkdir -p /proc
$B mount -t proc proc /proc
$B ip link set lo up
$B nc -l -p 5000 > /dev/null &
$B sleep 1
/usr/bin/strace -e trace=socket,sendmsg,recvmsg,openat /bin/ss -tan 2>&1
echo "ss-status $?"
$B kill $! 2>/dev/null
echo ss-done
