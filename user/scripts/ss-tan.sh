#!/bin/sh
# Debian's iproute2 "ss -tan" under strace: asked over the socket
# diagnostics unit, the kernel has no IPv4 handler and answers -2, so ss
# falls back to reading /proc/net/tcp.
B=/bin/busybox
$B mkdir -p /proc
$B mount -t proc proc /proc
/usr/bin/strace -e trace=socket,sendmsg,recvmsg,openat /bin/ss -tan 2>&1
echo "ss-status $?"
echo ss-done
