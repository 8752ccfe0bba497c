#!/bin/sh
# The first program of a machine whose root is the f2fs image on the IDE
# disk, mounted read-only: busybox runs from it, names resolve through its
# directories, a file reads back.
/bin/busybox mount -t proc proc /proc
echo "root=$(/bin/busybox grep ' / ' /proc/mounts | /bin/busybox cut -d' ' -f1-4)"
echo "motd=$(/bin/busybox cat /etc/motd)"
echo "bin=$(/bin/busybox ls /bin | /bin/busybox tr '\n' ' ')"
echo "root-done"
