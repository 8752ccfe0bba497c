#!/bin/sh
# 256 KiB at a time from busybox nc in the initial namespace (eth0,
# fd09::1 and 10.9.0.1) to busybox nc in namespace B (eth1, fd09::2 and
# 10.9.0.2), eth0 and eth1 wired to each other (tools/tcp-gso-rig.py).
# B's routes back advertise MSS 48, so the sender's large writes queue
# bursts of many segments, which eth0 cannot cut for IPv6 and, once its
# segmentation offload is off, for IPv4 either. Each file must arrive whole.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp
$B mount -t tmpfs tmpfs /tmp
rig_peer_b
$IP addr add fd09::1/64 dev eth0 nodad
$IP addr add 10.9.0.1/24 dev eth0
$IP link set eth0 up
inside $B_PID $IP link set lo up
inside $B_PID $IP addr add fd09::2/64 dev eth1 nodad
inside $B_PID $IP addr add 10.9.0.2/24 dev eth1
inside $B_PID $IP link set eth1 up
inside $B_PID $IP -6 route add fd09::1/128 dev eth1 advmss 48
echo "advmss6 $?"
inside $B_PID $IP route add 10.9.0.1/32 dev eth1 advmss 48
echo "advmss4 $?"
# The receivers read a FIFO nobody writes, so their input never ends.
$B mkfifo /tmp/quiet
exec 4<>/tmp/quiet
$B dd if=/dev/urandom of=/tmp/in bs=1024 count=256 2>/dev/null
# One transfer to $2 port $3, named $1.
transfer() {
  inside $B_PID $B nc -l -p "$3" >/tmp/out <&4 &
  retry $B nc "$2" "$3" </tmp/in 2>/dev/null
  echo "$1-sent $?"
  wait $!
  $B cmp /tmp/in /tmp/out && echo "$1-same"
}
transfer tso6 fd09::2 5001
/sbin/ethtool -K eth0 tso off
echo "tso-off $?"
/sbin/ethtool -k eth0 | $B grep '^tcp-segmentation-offload:'
transfer notso6 fd09::2 5002
transfer notso4 10.9.0.2 5003
echo tcp-gso-done
