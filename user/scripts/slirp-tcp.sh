#!/bin/sh
# TCP between the guest on the RTL-8139C+ and services of QEMU's user
# network.  Mode "files" (the host runs a web server on 127.0.0.1:8000 and
# a saving listener on 127.0.0.1:8001, and forwards its 127.0.0.1:8080 to
# our port 80): first the host fetches our httpd's page (the boot's first
# traffic, so slirp asks for our address), then wget fetches the host's
# file and nc sends a file whole.  Mode "guestfwd": 10.0.2.100:7777 is a
# cat on the host, so nc gets back what it sent.
B=/bin/busybox
mode=$1
$B mkdir -p /proc /tmp /www
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
$B ip link set lo up
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B ip route add default via 10.0.2.2
echo "eth0-up $?"

if [ "$mode" = guestfwd ]; then
  echo hi | $B nc 10.0.2.100 7777
  echo "slirp-tcp-done"
  exit 0
fi

# Our web page for the host; wait (bounded at 150 s) until it was served.
# The host's first fetch may reach slirp before eth0 is up, and slirp then
# sends its SYN again only after its back-off (up to a minute and more).
echo "page from the guest" >/www/index.html
$B httpd -f -vv -p 80 -h /www 2>/tmp/httpd.log &
httpd=$!
echo "httpd-listening"
i=0
while ! $B grep -q 'response:200' /tmp/httpd.log && [ $i -lt 7500 ]; do $B usleep 20000; i=$((i + 1)); done
$B grep -q 'response:200' /tmp/httpd.log && echo "host-fetch-served"
$B kill $httpd

# The host's file, printed.
$B wget -q -O - http://10.0.2.2:8000/x
echo "wget $?"

# A file sent whole to the host's saving listener.
$B seq 1 20000 >/tmp/f
$B nc 10.0.2.2 8001 </tmp/f
echo "nc-sent $?"
$B md5sum </tmp/f | $B sed 's/ .*//; s/^/sent-md5 /'
echo "slirp-tcp-done"
