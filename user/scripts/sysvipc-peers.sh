#!/bin/sh
# Debian's system utilities over System V IPC and the message-queue
# filesystem: ipcmk makes one object of each kind in a new IPC namespace,
# ipcs, ipcs -l and lsipc read them and the limits from /proc/sysvipc and
# /proc/sys/kernel, ipcrm -a removes them; busybox's unshare -i gives an
# empty ipcs; a queue made in a mounted "mqueue" reads as its status line.
B=/bin/busybox
$B mkdir -p /proc /tmp /etc /dev/mqueue
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "root:x:0:" >/etc/group
export PATH=/usr/bin:/bin
/usr/bin/unshare -i $B sh -c 'ipcmk -Q && ipcmk -S 3 && ipcmk -M 4096 && ipcs && ipcs -l && lsipc &&
  ipcrm -a && echo ipcrm-status $? && echo objects-left $(ipcs -q -m -s | $B grep -c "^0x")'
echo unshare-status $?
ipcmk -Q >/dev/null && ipcs -q | $B grep -c "^0x" | $B sed 's/^/outer-queues /'
$B unshare -i /usr/bin/ipcs -q | $B grep -c "^0x" | $B sed 's/^/inner-queues /'
$B mount -t mqueue none /dev/mqueue && $B touch /dev/mqueue/q && $B cat /dev/mqueue/q
$B ls -l /dev/mqueue
# The notice has no line end: the next record (one written to /dev/kmsg) completes it.
echo 1 >/proc/sys/kernel/auto_msgmni && echo after-auto-msgmni >/dev/kmsg &&
  echo notices $($B dmesg | $B grep -c "writing to auto_msgmni has no effect")
echo sysvipc-peers-done
