#!/bin/sh
# Damaged ext4 images: each line of /t/dm/variants names a case, what to
# do with it, the image it starts from (/t/dm/IMAGE.img), how many bytes of
# it to keep (0: all) and bytes to write into the copy.  The copy goes on a
# loop device; then:
#   mount  mount it and say how that ended ("NAME=mounted" or the error);
#   read   mount it and read "f": "NAME=read-<error>" or "NAME=read-ok",
#          then write, sync and read "keep" back ("keep=same");
#   fill   mount it, write 12 MiB into a file and fsync it: "NAME=fill-<rc>"
#          and "NAME: fsync-<rc>" ("NAME: loss reported" when write-back
#          said it dropped data), and after unmounting the recorded
#          error count ("NAME: errors=<n>");
#   trunc  mount it and truncate "deep" to 0: "NAME=trunc-<rc> size=<size>";
#   hole   mount it and allocate the block at the offset /t/dm/wide.hole
#          names in "wide": "NAME=hole-<rc>";
#   create mount it and create a file in its root, by a redirection of the
#          shell itself: "NAME=create-ok" or "NAME=create-<error>".
# Each case ends with "NAME: done" after the filesystem was unmounted.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s

. /t/hex-bytes.sh

errname() {
  case "$1" in
    *"Structure needs cleaning"*) echo 117 ;;
    *"Bad message"*) echo 74 ;;
    *"Invalid argument"*) echo 22 ;;
    *"Cannot allocate memory"*|*"Out of memory"*) echo 12 ;;
    *"Input/output error"*|*"I/O error"*) echo 5 ;;
    *"No space left"*) echo 28 ;;
    *) echo "other ${1##*: }" ;;
  esac
}

while read name action image size rest; do
  [ -n "$name" ] || continue
  if [ "$size" = 0 ]; then
    cp /t/dm/$image.img /v.img
  else
    dd if=/t/dm/$image.img of=/v.img bs=$size count=1 2>/dev/null
  fi
  set -- $rest
  while [ $# -ge 2 ]; do
    bytes $2 | dd of=/v.img bs=1 seek=$1 conv=notrunc 2>/dev/null
    shift 2
  done
  dmesg -c > /dev/null
  losetup /dev/loop0 /v.img
  if err=$(mount -t ext4 /dev/loop0 /mnt 2>&1); then
    case $action in
    mount)
      echo "$name=mounted" ;;
    read)
      if out=$(cat /mnt/f 2>&1 >/dev/null); then echo "$name=read-ok"; else echo "$name=read-$(errname "$out")"; fi
      yes journal | head -c 65536 > /mnt/new && sync
      [ "$(cat /mnt/keep)" = "kept through the damage" ] && echo "$name: keep=same" ;;
    fill)
      dd if=/dev/zero of=/mnt/fill bs=65536 count=192 2>/dev/null
      echo "$name=fill-$?"
      sync /mnt/fill 2>/dev/null
      echo "$name: fsync-$?"
      dmesg | grep -q "Delayed block allocation failed for inode" && echo "$name: loss reported"
      sync
      echo "$name: synced" ;;
    trunc)
      truncate -s 0 /mnt/deep
      echo "$name=trunc-$? size=$(stat -c %s /mnt/deep)" ;;
    hole)
      if out=$(fallocate -o "$(cat /t/dm/wide.hole)" -l 1024 /mnt/wide 2>&1); then echo "$name=hole-0"
      else echo "$name=hole-$(errname "$out")"; fi ;;
    create)
      if true 2>/err > /mnt/created; then echo "$name=create-ok"; else echo "$name=create-$(errname "$(cat /err)")"; fi ;;
    esac
    umount /mnt || echo "$name: umount failed"
    # The superblock's error count (0x194) as the unmounted image holds it.
    [ $action = fill ] && echo "$name: errors=$(dd if=/v.img bs=1 skip=1428 count=4 2>/dev/null | od -An -tu4 | tr -d ' ')"
  else
    echo "$name=refused-$(errname "$err")"
  fi
  losetup -d /dev/loop0
  echo "$name: done"
done < /t/dm/variants
echo "ext4-damage-done"
