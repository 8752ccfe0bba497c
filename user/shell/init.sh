#!/bin/busybox sh
# /init of the shell archive that tools/boot.sh boots: it mounts /proc,
# /sys, a tmpfs /tmp and devpts, makes the device nodes and busybox's
# applet links, and runs an interactive shell on the console, in a session
# of its own with the console as its controlling terminal (cttyhack opens
# the console's real device, /dev/ttyS0).  Before the shell it brings lo
# up and, when the machine has eth0 (QEMU's user network, an RTL-8139C+),
# takes a lease for it with busybox's udhcpc, whose script
# (/usr/share/udhcpc/default.script, user/shell/udhcpc.script) sets the
# address, the default route and /etc/resolv.conf.  The shell's end (exit
# or the end of its input) powers the machine off.
bb=/bin/busybox
$bb mkdir -p /proc /sys /tmp /dev /sbin /usr/bin /usr/sbin /root /etc
$bb mount -t proc proc /proc
# The applet links need /proc/self/exe to find busybox.
$bb --install -s
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts

# node NAME MODE MAJOR MINOR: a character-device node, made unless present.
node() {
  [ -e "/dev/$1" ] || mknod -m "$2" "/dev/$1" c "$3" "$4"
}
node null 666 1 3
node zero 666 1 5
node full 666 1 7
node random 666 1 8
node urandom 666 1 9
node kmsg 644 1 11
node tty 666 5 0
node console 600 5 1
node ptmx 666 5 2
# One node for each serial line the kernel has.
for dev in /sys/class/tty/ttyS*/dev; do
  [ -r "$dev" ] || continue
  name=${dev%/dev}
  name=${name##*/}
  IFS=: read -r major minor < "$dev"
  node "$name" 660 "$major" "$minor"
done
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr

export PATH=/sbin:/usr/sbin:/bin:/usr/bin HOME=/root
cd /

# The network: lo, and eth0 with a lease when the machine has the card.
# udhcpc gives up after its tries (-n) and leaves the shell to come up
# without an address; -q ends it once the lease is set.
ip link set lo up
if [ -e /sys/class/net/eth0 ]; then
  udhcpc -i eth0 -n -q -t 5 -T 2 -s /usr/share/udhcpc/default.script
fi

# The shell is a child of this program, not process 1 itself: the process
# groups of process 1's children count as orphaned, and the terminal's stop
# key (Ctrl-Z) does not stop an orphaned group.
setsid cttyhack sh
# Process 1 must not end: the shell's end powers the machine off.
sync
poweroff -f
