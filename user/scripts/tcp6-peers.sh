#!/bin/sh
# TCP over IPv6 between real programs on lo: busybox nc carries 1 MiB over
# [::1], busybox httpd on [::1]:8080 serves wget, a closed port refuses, an
# IPv4 client reaches the dual-stack listener, and /proc/net/tcp6 lists the
# listener and a held connection.
B=/bin/busybox
$B mkdir -p /proc /tmp /www
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
$B ip link set lo up
echo "lo-up $?"

# Runs the client command until it connects (the listener may not be up yet).
retry() {
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -ge 1000 ] && return 1
    $B usleep 20000
  done
}
# Waits (bounded) until /proc/net/tcp6 has a line in state $1 for local port $2 (hex).
wait_tcp6() {
  i=0
  while ! $B awk -v st="$1" -v p=":$2" '$4 == st && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
      /proc/net/tcp6 && [ $i -lt 3000 ]; do
    $B usleep 10000
    i=$((i + 1))
  done
}

# Busybox nc half-closes when its input ends, and the peer then stops
# sending: a listener that only saves reads its input from a FIFO that
# never ends.
$B mkfifo /tmp/quiet
exec 4<>/tmp/quiet

# 1 MiB from the client to a listener that saves it.
$B dd if=/dev/urandom of=/tmp/in bs=1024 count=1024 2>/dev/null
$B nc -l -p 5000 >/tmp/out <&4 &
retry $B nc ::1 5000 </tmp/in 2>/dev/null
echo "nc6-sent $?"
wait
$B cmp /tmp/in /tmp/out && echo "nc6-1MiB-same"

# A web page through busybox httpd and wget over [::1].
echo "hello over tcp6" >/www/f.txt
$B httpd -f -p [::1]:8080 -h /www &
httpd=$!
retry $B wget -q -O - http://[::1]:8080/f.txt 2>/dev/null
echo "wget6 $?"

# The listener and a held connection in /proc/net/tcp6 (port 8080 = 1F90).
wait_tcp6 0A 1F90
$B mkfifo /tmp/hold
exec 3<>/tmp/hold
$B nc ::1 8080 <&3 &
holder=$!
wait_tcp6 01 1F90
$B head -1 /proc/net/tcp6 | $B sed 's/^/tcp6-head: /'
$B awk '$2 == "00000000000000000000000001000000:1F90" && $4 == "0A" { print "tcp6-listen " $2 }' /proc/net/tcp6
$B awk '$2 ~ /^00000000000000000000000001000000:/ && $3 == "00000000000000000000000001000000:1F90" && $4 == "01" \
  { print "tcp6-established-to 1F90" }' /proc/net/tcp6
$B kill $holder
exec 3>&-
$B kill $httpd
wait

# Nobody listens on [::1]:5999.
$B nc ::1 5999 </dev/null 2>&1

# An IPv4 client reaches a listener bound to :: (the child runs over IPv4).
echo "over the mapped path" >/tmp/small
$B nc -l -p 5001 >/tmp/out4 <&4 &
retry $B nc 127.0.0.1 5001 </tmp/small 2>/dev/null
wait
$B cmp /tmp/small /tmp/out4 && echo "v4-client-to-v6-listener-same"

echo tcp6-peers-done
