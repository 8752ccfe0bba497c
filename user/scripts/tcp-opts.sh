#!/bin/sh
# TCP as Debian's tools see it: busybox netstat -tan lists a dual-stack
# listener and an established connection (the IPv4 client's end, and the
# accepted end in its IPv4-mapped form), sysctl names the default congestion
# control, and iproute2's "ip tcp_metrics" shows the peer of a finished 1 MiB
# transfer (between two addresses of lo) and deletes it again.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys /tmp /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$IP link set lo up
$IP addr add 10.2.0.1/32 dev lo
$IP addr add 10.2.0.2/32 dev lo
$B sysctl net.ipv4.tcp_congestion_control

# tcp_wait PATTERN...: waits (30 s of the guest's time at the least) until
# netstat -tan, its runs of spaces made one, has a line matching each
# extended PATTERN, or none matching a "!PATTERN"; /tmp/netstat keeps the
# last listing.
tcp_wait() {
  i=0
  while :; do
    $B netstat -tan 2>/dev/null | $B sed 's/  */ /g' >/tmp/netstat
    ok=1
    for p in "$@"; do
      case $p in
      !*) ! $B grep -Eq "${p#!}" /tmp/netstat || ok= ;;
      *) $B grep -Eq "$p" /tmp/netstat || ok= ;;
      esac
    done
    [ -n "$ok" ] || [ $i -ge 300 ] && return
    $B sleep 0.1
    i=$((i+1))
  done
}

# A connection held open while netstat looks.  Every nc reads a fifo the
# script holds open for writing (descriptor 3, which nc started later must
# not inherit) until netstat has seen what it waits for, so none sees its
# input end and closes before then.
$B mkfifo /tmp/hold /tmp/hold2
$B nc -l -p 5100 </tmp/hold >/dev/null &
L1=$!
# nc stops listening once it accepted: another one waits on 5101.
$B nc -l -p 5101 </tmp/hold >/dev/null &
exec 3>/tmp/hold
# The client connects once both listen.
tcp_wait '^tcp 0 0 :::5100 :::\* LISTEN ?$' '^tcp 0 0 :::5101 :::\* LISTEN ?$'
$B nc 10.2.0.2 5100 </tmp/hold >/dev/null 3>&- &
C1=$!
tcp_wait '^tcp 0 0 10\.2\.0\.2:[0-9]+ 10\.2\.0\.2:5100 ESTABLISHED ?$' \
  '^tcp 0 0 :::5101 :::\* LISTEN ?$' \
  '^tcp 0 0 ::ffff:10\.2\.0\.2:5100 ::ffff:10\.2\.0\.2:[0-9]+ ESTABLISHED ?$'
$B cat /tmp/netstat
exec 3>&-

$B dd if=/dev/urandom of=/tmp/src bs=1024 count=1024 2>/dev/null
# The receiver's input stays open until the sender is done.
$B nc -l -p 5200 </tmp/hold2 >/tmp/dst &
L2=$!
exec 4>/tmp/hold2
tcp_wait '^tcp 0 0 :::5200 :::\* LISTEN ?$'
$B nc -w 2 10.2.0.2 5200 </tmp/src 4>&-
exec 4>&-
# Every connection is closed before the metrics are read: a close stores
# its peer's metrics (at TIME_WAIT, or the last ACK of a passive close), and
# one landing after the delete would bring it back.
wait $L1 $C1 $L2
tcp_wait '!:(5100|5200) .* (SYN_SENT|SYN_RECV|ESTABLISHED|FIN_WAIT1|FIN_WAIT2|CLOSE_WAIT|LAST_ACK|CLOSING) ?$'
$B cmp /tmp/src /tmp/dst
echo "cmp $?"
$IP tcp_metrics show | $B grep -c '^10\.2\.0\.2 '
$IP tcp_metrics show 10.2.0.2 | $B sed 's/ age [0-9.]*sec//' | $B cut -d' ' -f1
$IP tcp_metrics delete 10.2.0.2
echo "delete $?"
echo "after-delete $($IP tcp_metrics show | $B grep -c '^10\.2\.0\.2 ')"
$IP tcp_metrics delete 10.2.0.2 2>/dev/null
echo "delete-again $?"
echo tcp-opts-done
