#!/bin/sh
# One guest of the forward benchmark (tools/bench-forward.py):
#   bench-forward.sh MODE ROLE   MODE router or bridge, ROLE a, c, r or b.
# Two senders, A (eth0) wired to R's eth0 and C (eth0) to R's eth2, so
# that together they offer more than R takes; R's eth1 is wired to B
# (eth0).  As a router R routes A's 10.1.0.0/24 and C's 10.3.0.0/24 to B's
# 10.2.0.0/24; as a bridge it joins eth0, eth1 and eth2 in br0, one
# 10.0.0.0/24 with its own address on br0.  From the same moment of
# their uptime, A and C send (frames they build, on a packet socket), for
# 64- and then 1400-byte payloads, to R's own address (direct: what R's
# eth0 and eth2 receive for itself, read by R's own socket) and then
# through R to B (forwarded: what R's eth1 sends); R counts both
# (bench_forward measure) and prints the ratio; B only reads.
B=/bin/busybox
mode=$1
role=$2
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set lo up
up() { $B ip link set "$1" up; }
case "$mode-$role" in
router-a) up eth0; $B ip addr add 10.1.0.2/24 dev eth0; $B ip route add default via 10.1.0.1
          me=10.1.0.2 direct=10.1.0.1 far=10.2.0.2 far_hop=10.1.0.1 ;;
router-c) up eth0; $B ip addr add 10.3.0.2/24 dev eth0; $B ip route add default via 10.3.0.1
          me=10.3.0.2 direct=10.3.0.1 far=10.2.0.2 far_hop=10.3.0.1 ;;
router-r) up eth0; up eth1; up eth2
          $B ip addr add 10.1.0.1/24 dev eth0; $B ip addr add 10.2.0.1/24 dev eth1; $B ip addr add 10.3.0.1/24 dev eth2
          echo 1 > /proc/sys/net/ipv4/ip_forward ;;
router-b) up eth0; $B ip addr add 10.2.0.2/24 dev eth0; $B ip route add default via 10.2.0.1 ;;
bridge-a) up eth0; $B ip addr add 10.0.0.2/24 dev eth0; me=10.0.0.2 direct=10.0.0.1 far=10.0.0.3 far_hop=10.0.0.3 ;;
bridge-c) up eth0; $B ip addr add 10.0.0.4/24 dev eth0; me=10.0.0.4 direct=10.0.0.1 far=10.0.0.3 far_hop=10.0.0.3 ;;
bridge-r) $B brctl addbr br0; for i in eth0 eth1 eth2; do $B brctl addif br0 $i; up $i; done
          up br0; $B ip addr add 10.0.0.1/24 dev br0 ;;
bridge-b) up eth0; $B ip addr add 10.0.0.3/24 dev eth0 ;;
*) echo "bench-forward.sh: unknown mode or role $mode $role"; exit 1 ;;
esac
case $role in
a | c)
  # Both ends answer before anything is timed.
  for target in $direct $far; do
    i=0
    until $B ping -c 1 -W 1 $target > /dev/null 2>&1; do
      i=$((i + 1))
      [ $i -ge 120 ] && echo "bench-forward: $target never answered" && break
    done
  done
  # The two senders start their runs at the same uptime (their guests
  # start together).
  while [ "$($B cut -d. -f1 /proc/uptime)" -lt 12 ]; do $B usleep 100000; done
  for size in 64 1400; do
    /t/bench_forward send $me $direct $direct $size 6
    $B sleep 1
    /t/bench_forward send $me $far $far_hop $size 6
    $B sleep 1
  done ;;
r)
  # What comes in on eth0 and eth2 for R itself is direct; what leaves
  # eth1 was forwarded (by the router or the bridge).
  /t/bench_forward measure $mode eth0,eth2 eth1 90 ;;
b)
  /t/bench_forward sink ;;
esac
echo bench-forward-done
