#!/bin/sh
# Busybox's syslogd and logger over local sockets: syslogd binds the
# datagram socket /dev/log, logger's message arrives in its log file, and
# netstat -xa lists the bound socket from /proc/net/unix (whose addresses
# need the boot-time weak pointer hash: the hash key waits for the random pool).
B=/bin/busybox
$B mkdir -p /proc /tmp /etc /dev
$B mount -t proc proc /proc
echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "root:x:0:" >/etc/group
$B syslogd -n -O /tmp/m &
n=0
while [ ! -S /dev/log ] && [ $n -lt 100 ]; do $B usleep 100000; n=$((n + 1)); done
$B logger hello
n=0
while ! $B grep -q hello /tmp/m 2>/dev/null && [ $n -lt 100 ]; do $B usleep 100000; n=$((n + 1)); done
$B cat /tmp/m
$B cat /proc/net/unix
$B netstat -xa
kill %1
wait
echo unix-peers-done
