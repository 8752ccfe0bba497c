#!/bin/sh
# Memory exhaustion from user space, run by busybox sh as the first
# program: stress-ng's bigheap, mmapmany and shm stressors each grow until
# memory runs out.  The out-of-memory killer must end the stressor's
# worker while this shell lives on: every stressor's end is reported, then
# "init still here" and the kernel's kill reports.  bigheap and mmapmany
# take the kills of their workers for restarts and succeed; shm counts the
# loss of its worker's pipe as a failure.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp /dev/shm
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B mount -t tmpfs -o size=100% tmpfs /dev/shm
$B --install -s /bin
export PATH=/bin:/usr/bin
cd /tmp || exit 1
# bigheap and mmapmany run until the kernel has killed a worker of theirs
# (their process names are cut to 15 characters), then are interrupted,
# which ends their run as a successful one: a loaded host takes longer to
# exhaust memory than any fixed time allows, so they have none of their own
# (the runner's limit on QEMU's processor time ends a run that never gets
# there).  shm runs for 15 s.
kills() { dmesg | grep -c "Killed process [0-9]* ($1)"; }
for s in bigheap mmapmany shm; do
  case $s in
  bigheap) opts="--bigheap-growth 4M" name=stress-ng-bighe ;;
  mmapmany) opts= name=stress-ng-mmapm ;;
  shm) opts= name= ;;
  esac
  if [ -n "$name" ]; then
    before=$(kills $name)
    stress-ng --$s 1 $opts -t 0 --temp-path /tmp >/tmp/out 2>&1 &
    pid=$!
    while kill -0 $pid 2>/dev/null && [ "$(kills $name)" = "$before" ]; do sleep 1; done
    kill -INT $pid 2>/dev/null
    wait $pid
  else
    stress-ng --$s 1 -t 15 --temp-path /tmp >/tmp/out 2>&1
  fi
  echo "stressor $s ended with status $?"
done
echo "init still here"
dmesg | grep -E "invoked oom-killer|Killed process" | head -4
