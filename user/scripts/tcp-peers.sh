#!/bin/sh
# TCP between real programs over lo: busybox nc carries 1 MiB, busybox
# httpd serves wget, a closed port refuses, Debian's netcat-traditional
# talks to busybox nc both ways, and /proc/net/snmp's open counters and
# CurrEstab follow the connections.
B=/bin/busybox
NC=/bin/nc
$B mkdir -p /proc /tmp /www
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
$B ip link set lo up
echo "lo-up $?"

# One field of the Tcp: lines of /proc/net/snmp.
tcp_mib() {
  $B awk -v f="$1" '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) n[i] = $i; h = 1 } else for (i = 1; i <= NF; i++) if (n[i] == f) print $i }' /proc/net/snmp
}
# Runs the client command until it connects (the listener may not be up yet).
retry() {
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -ge 200 ] && return 1
    $B usleep 20000
  done
}
# Waits for CurrEstab to reach $1.
wait_estab() {
  i=0
  while [ "$(tcp_mib CurrEstab)" != "$1" ] && [ $i -lt 500 ]; do $B usleep 10000; i=$((i + 1)); done
  echo "estab $(tcp_mib CurrEstab)"
}

# Busybox nc half-closes when its input ends, and the peer then stops
# sending: a listener that only saves reads its input from a FIFO that
# never ends.
$B mkfifo /tmp/quiet
exec 4<>/tmp/quiet

# 1 MiB from the client to a listener that saves it.
$B dd if=/dev/urandom of=/tmp/in bs=1024 count=1024 2>/dev/null
$B nc -l -p 5000 >/tmp/out <&4 &
retry $B nc 127.0.0.1 5000 </tmp/in 2>/dev/null
echo "nc-sent $?"
wait
$B cmp /tmp/in /tmp/out && echo "nc-1MiB-same"

# The same with "tcp_tx_skb_cache" on: a socket keeps one emptied send
# buffer and fills it with the next data it sends.
echo 1 >/proc/sys/net/ipv4/tcp_tx_skb_cache
$B nc -l -p 5002 >/tmp/out2 <&4 &
retry $B nc 127.0.0.1 5002 </tmp/in 2>/dev/null
echo "nc-cache-sent $?"
wait
$B cmp /tmp/in /tmp/out2 && echo "nc-cache-1MiB-same"
echo 0 >/proc/sys/net/ipv4/tcp_tx_skb_cache
$B rm -f /tmp/out2

# A web page through busybox httpd and wget; the second fetch opens one
# connection at each end.
echo "hello over tcp" >/www/f.txt
$B httpd -f -p 127.0.0.1:8080 -h /www &
httpd=$!
retry $B wget -q -O - http://127.0.0.1:8080/f.txt 2>/dev/null
active=$(tcp_mib ActiveOpens)
passive=$(tcp_mib PassiveOpens)
$B wget -q -O /dev/null http://127.0.0.1:8080/f.txt
echo "wget opens: active $(($(tcp_mib ActiveOpens) - active)) passive $(($(tcp_mib PassiveOpens) - passive))"

# A connection held open counts twice in CurrEstab (both ends), then none.
wait_estab 0
$B mkfifo /tmp/hold
exec 3<>/tmp/hold
$B nc 127.0.0.1 8080 <&3 &
holder=$!
wait_estab 2
$B kill $holder
exec 3>&-
wait_estab 0
$B kill $httpd
wait

# Nobody listens on 5999: refused, one active open, one failed attempt.
active=$(tcp_mib ActiveOpens)
passive=$(tcp_mib PassiveOpens)
fails=$(tcp_mib AttemptFails)
$B nc 127.0.0.1 5999 </dev/null 2>&1
echo "refused opens: active $(($(tcp_mib ActiveOpens) - active)) passive $(($(tcp_mib PassiveOpens) - passive)) failed $(($(tcp_mib AttemptFails) - fails))"

# netcat-traditional sends to busybox nc, then busybox nc to netcat-traditional.
$B nc -l -p 5001 >/tmp/out1 <&4 &
retry $NC -q 0 127.0.0.1 5001 </tmp/in 2>/dev/null
wait
$B cmp /tmp/in /tmp/out1 && echo "traditional-to-busybox-same"
$NC -l -p 5002 >/tmp/out2 &
retry $B nc 127.0.0.1 5002 </tmp/in 2>/dev/null
wait
$B cmp /tmp/in /tmp/out2 && echo "busybox-to-traditional-same"

echo tcp-peers-done
