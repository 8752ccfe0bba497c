#!/bin/sh
# A relay channel's data read by busybox: the fixture module's three
# records, the first ten bytes with dd and the rest, without the padding
# between its sub-buffers, with cat.
B=/bin/busybox
$B mkdir -p /proc /dev
$B mount -t proc proc /proc
$B insmod /lib/relay_fixture.ko || echo insmod-failed
minor=$($B awk '$2 == "relay_fixture" { print $1 }' /proc/misc)
$B mknod /dev/relay_fixture c 10 "$minor"
$B dd if=/dev/relay_fixture bs=10 count=1 2>/dev/null
status=$?
echo
echo dd-status $status
$B cat /dev/relay_fixture
echo cat-status $?
$B cat /dev/relay_fixture | $B wc -c | $B sed 's/^/left /'
