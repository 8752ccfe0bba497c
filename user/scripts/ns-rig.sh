# The set-up the rigs of one guest with network namespaces share, sourced
# from /t/ns-rig.sh after B (busybox) and IP (iproute2's ip) are set.  The
# router rigs' wiring: QEMU wires eth0 to eth1 and eth2 to eth3; the
# initial namespace keeps eth0 (toward A) and eth2 (toward B), A owns eth1
# and B owns eth3, each namespace held by a process made with unshare -n
# and entered with nsenter.  The peer rigs keep eth0 and give eth1 to B.

# rig_mount [DIR...]: /proc and /sys mounted (DIRs made besides), lo up.
rig_mount() {
  $B mkdir -p /proc /sys "$@"
  $B mount -t proc proc /proc
  $B mount -t sysfs sysfs /sys
  $B ip link set lo up
}

# rig_holders: A_PID and B_PID, the processes that hold namespaces A and B.
rig_holders() {
  $B unshare -n $B sleep 600 &
  A_PID=$!
  $B unshare -n $B sleep 600 &
  B_PID=$!
}

# rig_unshared PID...: back once each PID holds a network namespace of its
# own.  Until its unshare -n has run, a holder is still in this namespace,
# and a device "moved" to it stays here (the move succeeds): a loaded host
# may take long to get there.  Checked every 20 ms, for 60 s at the most.
rig_unshared() {
  rig_here=$($B readlink /proc/self/ns/net)
  for rig_pid in "$@"; do
    rig_n=0
    while [ $rig_n -lt 3000 ]; do
      rig_ns=$($B readlink /proc/$rig_pid/ns/net 2>/dev/null)
      [ -n "$rig_ns" ] && [ "$rig_ns" != "$rig_here" ] && break
      rig_n=$((rig_n + 1))
      $B usleep 20000
    done
  done
}

# rig_move: once the holders are in namespaces of their own, eth1 into A
# and eth3 into B ("move-a STATUS", "move-b STATUS").
rig_move() {
  rig_unshared $A_PID $B_PID
  $IP link set eth1 netns $A_PID
  echo "move-a $?"
  $IP link set eth3 netns $B_PID
  echo "move-b $?"
}

# rig_peer_b: B_PID, the process that holds namespace B, and eth1 moved
# into it once it is there ("move-b STATUS").
rig_peer_b() {
  $B unshare -n $B sleep 900 &
  B_PID=$!
  rig_unshared $B_PID
  $IP link set eth1 netns $B_PID
  echo "move-b $?"
}

# retry COMMAND...: COMMAND again every 20 ms until it succeeds, 200 times
# at the most (a client whose listener may not be up yet); 1 when it never
# did.
retry() {
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -ge 200 ] && return 1
    $B usleep 20000
  done
}

# inside PID COMMAND...: COMMAND in the network namespace of process PID.
inside() { ns=$1; shift; $B nsenter -n -t "$ns" "$@"; }

# rig_wire4: the router's 10.1.0.1/24 on eth0 and 10.2.0.1/24 on eth2; A's
# 10.1.0.2/24 on eth1 and B's 10.2.0.2/24 on eth3, each with its default
# route through the router; every link up.
rig_wire4() {
  $IP addr add 10.1.0.1/24 dev eth0
  $IP link set eth0 up
  $IP addr add 10.2.0.1/24 dev eth2
  $IP link set eth2 up
  inside $A_PID $IP link set lo up
  inside $A_PID $IP addr add 10.1.0.2/24 dev eth1
  inside $A_PID $IP link set eth1 up
  inside $A_PID $IP route add default via 10.1.0.1
  inside $B_PID $IP link set lo up
  inside $B_PID $IP addr add 10.2.0.2/24 dev eth3
  inside $B_PID $IP link set eth3 up
  inside $B_PID $IP route add default via 10.2.0.1
}

# rig_addr6: the IPv6 addresses of the router rigs, fd01::/64 and
# fd02::/64 (::1 the router's, ::2 A's and B's), made without duplicate
# detection; every link up.
rig_addr6() {
  $IP -6 addr add fd01::1/64 dev eth0 nodad
  $IP link set eth0 up
  $IP -6 addr add fd02::1/64 dev eth2 nodad
  $IP link set eth2 up
  inside $A_PID $IP link set lo up
  inside $A_PID $IP -6 addr add fd01::2/64 dev eth1 nodad
  inside $A_PID $IP link set eth1 up
  inside $B_PID $IP link set lo up
  inside $B_PID $IP -6 addr add fd02::2/64 dev eth3 nodad
  inside $B_PID $IP link set eth3 up
}

# rig_wire6: rig_wire4 in IPv6: rig_addr6, and A's and B's default routes
# through the router.
rig_wire6() {
  rig_addr6
  inside $A_PID $IP -6 route add default via fd01::1
  inside $B_PID $IP -6 route add default via fd02::1
}
