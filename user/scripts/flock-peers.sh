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
# The holder keeps its lock until /tmp/release is there; locked KIND waits
# (3 minutes at the most) until /proc/locks shows its whole-file lock.
locked() {
  i=0
  while ! $B grep -q "FLOCK  ADVISORY  $1" /proc/locks && [ $i -lt 900 ]; do $B sleep 0.2; i=$((i + 1)); done
}
flock $f $B sh -c 'until [ -e /tmp/release ]; do /bin/busybox sleep 0.1; done' &
holder=$!
locked WRITE
flock -n $f true
echo "exclusive-beside-exclusive $?"
echo "flock-lines $($B grep -c "FLOCK  ADVISORY  WRITE" /proc/locks)"
: > /tmp/release
wait $holder
echo "holder-status $?"
$B rm /tmp/release
flock -s $f $B sh -c 'until [ -e /tmp/release ]; do /bin/busybox sleep 0.1; done' &
holder=$!
locked READ
flock -s -n $f true
echo "shared-beside-shared $?"
flock -n $f true
echo "exclusive-beside-shared $?"
: > /tmp/release
wait $holder
flock -n $f true
echo "exclusive-alone $?"
echo flock-peers-done
