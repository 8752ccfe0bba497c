#!/bin/sh
# A core dump from a faulting static program under Debian's bash, written
# to tmpfs and printed in base64 between two marker lines for the host to
# read back.
/bin/busybox --install -s /bin
mkdir -p /proc /tmp
mount -t proc proc /proc
mount -t tmpfs none /tmp
cd /tmp
echo core >/proc/sys/kernel/core_pattern
/bin/bash -c 'ulimit -c unlimited; /t/segv; true'
ls -l core | awk '{ print "core bytes:", $5 }'
echo CORE-BEGIN
base64 core
echo CORE-END
