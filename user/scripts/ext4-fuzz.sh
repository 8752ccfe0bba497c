#!/bin/sh
# Damaged ext4 images: each line of /t/fz/variants names a base image and
# bytes to write into a copy of it.  The copy is mounted read-only on a
# loop device, walked (find, ls -l, cat of every file, readlink) and
# unmounted; the line printed says how it ended: refused with an error
# number, or mounted with an "EXT4-fs error" or only a warning reported,
# or silently.  Every copy that mounts is then mounted again read-write
# with errors=remount-ro, walked and written to (new files and
# directories, appends, renames, removal of everything); "fuzzrw-NAME=ro"
# says an error switched it to read-only, "=rw" that nothing was found,
# "=refused" that the read-write mount was refused, and "=error-rw" that an
# error was reported but the filesystem stayed writable.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s

. /t/hex-bytes.sh

while read name base off hex rest; do
  [ -n "$name" ] || continue
  cp /t/fz/$base.img /v.img
  bytes $hex | dd of=/v.img bs=1 seek=$off conv=notrunc 2>/dev/null
  dmesg -c > /dev/null
  losetup /dev/loop0 /v.img
  if err=$(mount -t ext4 -o ro /dev/loop0 /mnt 2>&1); then
    find /mnt > /dev/null 2>&1
    ls -lR /mnt > /dev/null 2>&1
    find /mnt -type f -exec cat {} + > /dev/null 2>&1
    find /mnt -type l -exec readlink {} + > /dev/null 2>&1
    umount /mnt || echo "fuzz-$name: umount failed"
    log=$(dmesg)
    case "$log" in
      *"EXT4-fs error"*) result=error ;;
      *"EXT4-fs warning"*) result=warning ;;
      *) result=silent ;;
    esac
  else
    case "$err" in
      *"Structure needs cleaning"*) result=refused-117 ;;
      *"Bad message"*) result=refused-74 ;;
      *"Invalid argument"*) result=refused-22 ;;
      *) result="refused-other ${err##*: }" ;;
    esac
  fi
  losetup -d /dev/loop0
  echo "fuzz-$name=$result"
  case $result in refused-*) continue ;; esac
  cp /t/fz/$base.img /v.img
  bytes $hex | dd of=/v.img bs=1 seek=$off conv=notrunc 2>/dev/null
  dmesg -c > /dev/null
  losetup /dev/loop0 /v.img
  if mount -t ext4 -o errors=remount-ro /dev/loop0 /mnt 2>/dev/null; then
    find /mnt -type f -exec cat {} + > /dev/null 2>&1
    ls -lR /mnt > /dev/null 2>&1
    echo new > /mnt/fuzz-new 2>/dev/null
    mkdir -p /mnt/fuzz-dir/a/b 2>/dev/null
    for f in $(find /mnt -type f 2>/dev/null); do
      echo more >> "$f" 2>/dev/null
      mv "$f" "$f.moved" 2>/dev/null
    done
    for f in /mnt/*; do rm -rf "$f" 2>/dev/null; done
    sync
    umount /mnt || echo "fuzzrw-$name: umount failed"
    log=$(dmesg)
    case "$log" in
      *"Remounting filesystem read-only"*) rw=ro ;;
      *"EXT4-fs error"*) rw=error-rw ;;
      *) rw=rw ;;
    esac
  else
    rw=refused
  fi
  losetup -d /dev/loop0
  echo "fuzzrw-$name=$rw"
done < /t/fz/variants
echo "ext4-fuzz-done"
