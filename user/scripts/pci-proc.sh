#!/bin/sh
# pciutils with /sys unmounted reads /proc/bus/pci: lspci -n lists what it
# lists from sysfs, setpci writes configuration space through it, and a
# second user's read of a function file stops at the standard header.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp /etc
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "user:x:1000:1000:user:/tmp:/bin/sh" >>/etc/passwd
echo "root:x:0:" >/etc/group
echo "user:x:1000:" >>/etc/group
export PATH=/usr/bin:/bin
lspci -n >/tmp/sysfs.txt
echo sysfs-functions $($B wc -l </tmp/sysfs.txt)
$B umount /sys
lspci -n >/tmp/proc.txt
echo lspci-proc-status $?
$B cmp /tmp/sysfs.txt /tmp/proc.txt && echo proc-lists-as-sysfs
$B grep "^00:03.0" /tmp/proc.txt
echo devices-lines $($B wc -l </proc/bus/pci/devices)
# setpci writes the interrupt line of the network function through /proc.
old=$(setpci -s 00:03.0 INTERRUPT_LINE)
setpci -s 00:03.0 INTERRUPT_LINE=5a
echo setpci-status $?
echo line-via-proc $($B od -An -tx1 -j60 -N1 /proc/bus/pci/00/03.0)
setpci -s 00:03.0 INTERRUPT_LINE=$old
echo line-restored $([ "$(setpci -s 00:03.0 INTERRUPT_LINE)" = "$old" ] && echo yes)
echo root-bytes $($B cat /proc/bus/pci/00/03.0 | $B wc -c)
echo user-bytes $($B su user -s /bin/sh -c "$B cat /proc/bus/pci/00/03.0" | $B wc -c)
echo user-config-lines $($B su user -s /bin/sh -c 'lspci -xxx -s 00:03.0' | $B grep -c '^[0-9a-f]0: ')
echo pci-proc-done
