#!/bin/sh
# Debian's flock over whole-file locks: a non-blocking
# request fails while a background flock holds the file, two shared
# holders go together, and an exclusive request fails beside a shared one.
B=/bin/busybox
$B mkdir -p /proc /tmp
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
export PATH=/usr/bin:/bin
f=/tmp/lock
flock $f $B sleep 5 &
holder=$!
$B sleep 1
flock -n $f true
echo "exclusive-beside-exclusive $?"
echo "flock-lines $($B grep -c "FLOCK  ADVISORY  WRITE" /proc/locks)"
wait $holder
echo "holder-status $?"
flock -s $f $B sleep 3 &
holder=$!
$B sleep 1
flock -s -n $f true
echo "shared-beside-shared $?"
flock -n $f true
echo "exclusive-beside-shared $?"
wait $holder
flock -n $f true
echo "exclusive-alone $?"
echo flock-peers-done
