#!/bin/sh
# 1 MiB at a time from busybox nc in the initial namespace (eth0,
# 10.9.0.1) to busybox nc in namespace B (eth1, 10.9.0.2), through the
# host's relay that loses or reorders segments by destination port
# (tools/tcp-loss-rig.py).  Each file must arrive whole; the sender's
# recovery counters of /proc/net/netstat are printed per transfer.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp
$B mount -t tmpfs tmpfs /tmp
rig_peer_b
$IP addr add 10.9.0.1/24 dev eth0
$IP link set eth0 up
inside $B_PID $IP link set lo up
inside $B_PID $IP addr add 10.9.0.2/24 dev eth1
inside $B_PID $IP link set eth1 up
$B sysctl net.ipv4.tcp_congestion_control
$B ping -c 1 -W 10 10.9.0.2 >/dev/null
echo "ping $?"

COUNTERS="TCPSackRecovery TCPRenoRecovery TCPLossProbes TCPDSACKRecv TCPSpuriousRTOs TCPSACKReorder TCPRenoReorder"
# The TcpExt counters named, in that order, from this namespace's /proc/net/netstat.
ext() {
  $B awk -v want="$COUNTERS" '/^TcpExt:/ {
      if (!h) { for (i = 2; i <= NF; i++) n[$i] = i; h = 1; next }
      c = split(want, w, " "); s = ""; for (j = 1; j <= c; j++) s = s " " $(n[w[j]]); print s }' /proc/net/netstat
}
$B mkfifo /tmp/quiet
exec 4<>/tmp/quiet
$B dd if=/dev/urandom of=/tmp/in bs=1024 count=1024 2>/dev/null

# One transfer to port $2; prints "$1:" and each counter's change.
transfer() {
  before=$(ext)
  inside $B_PID $B nc -l -p "$2" >/tmp/out <&4 &
  retry $B nc 10.9.0.2 "$2" </tmp/in 2>/dev/null
  echo "$1-sent $?"
  wait $!
  $B cmp /tmp/in /tmp/out && echo "$1-same"
  after=$(ext)
  set -- "$1" $before $after
  name=$1
  shift
  line="$name:"
  k=1
  for c in $COUNTERS; do
    eval "b=\${$k}"
    eval "a=\${$((k + 7))}"
    line="$line $c=$((a - b))"
    k=$((k + 1))
  done
  echo "$line"
}
# The losses that the ACKs must find (SACK or duplicate-ACK recovery) go
# through a route whose RTO is at least 5 s: a loaded host may hold the
# ACKs, or the whole guest, past the 200 ms one, and a timeout would then
# find the loss first.
slow_rto() {
  $IP route add 10.9.0.2/32 dev eth0 rto_min 5000ms
  echo "slow-rto $?"
}
fast_rto() { $IP route del 10.9.0.2/32 dev eth0; }
slow_rto
transfer drop 5001
transfer burst 5002
fast_rto
transfer last 5003
transfer reorder 5004
transfer stall 5005
transfer stallhead 5006
$B sysctl -w net.ipv4.tcp_sack=0 >/dev/null
slow_rto
transfer nosack 5007
fast_rto
transfer nosack-stall 5008
$B sysctl -w net.ipv4.tcp_sack=1 >/dev/null
echo "tcp-loss-done"
