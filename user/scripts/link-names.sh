#!/bin/sh
# Debian's iproute2 over long device names: two alternative names sharing
# their first 16 bytes are both taken, and an unknown name of that prefix
# changes and deletes nothing; a device with a 255-byte alias and sixteen
# more 127-byte alternative names answers get and dump whole, and
# "ip monitor link" receives every notice about it.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$IP link add br0 type bridge
$IP link add br1 type bridge
P=abcdefghijklmnop
$IP link property add dev br0 altname $P-one
echo "alt-one $?"
$IP link property add dev br1 altname $P-two
echo "alt-two $?"
$IP link set dev $P-NOSUCH mtu 1280
echo "set-nosuch $?"
$IP link del $P-NOSUCH
echo "del-nosuch $?"
echo "after mtu $($B cat /sys/class/net/br0/mtu) $($B cat /sys/class/net/br1/mtu)" \
  "devices $($B ls /sys/class/net | $B tr '\n' ' ')"
$IP -o link show dev $P-two | $B cut -d: -f2

$IP monitor link >/tmp/monitor 2>&1 &
M=$!
# The listener is there once a routing socket (protocol 0) has joined a group.
. /t/netlink-listener.sh
listener_joined 0
# State changes are announced for devices that are up.
$IP link set br1 up
A=a
while [ ${#A} -lt 255 ]; do A="${A}a"; done
N=n
while [ ${#N} -lt 125 ]; do N="${N}n"; done
$IP link set dev br1 alias "$A"
echo "alias $? length $($B cat /sys/class/net/br1/ifalias | $B wc -c)"
added=0
for i in 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do
  $IP link property add dev br1 altname "$N$i" && added=$((added + 1))
done
echo "altnames-added $added length ${#N}"
$IP link show dev br1 >/tmp/get 2>&1
echo "get $? altnames $($B grep -c altname /tmp/get) alias $($B grep -c "alias $A" /tmp/get)"
$IP link show >/tmp/dump 2>&1
echo "dump $? altnames $($B grep -c altname /tmp/dump)"
$IP link show dev "${N}25" >/dev/null 2>&1
echo "get-by-altname $?"
$B sleep 1
$B kill $M
echo "monitor last-name $($B grep -c "altname ${N}25" /tmp/monitor)"
$B cat /tmp/get /tmp/dump /tmp/monitor | $B grep -v -e altname -e alias -e "link/" -e "^[0-9]*: " -e "^Deleted"
echo link-names-done
