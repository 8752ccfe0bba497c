#!/bin/sh
# Online growth judged by the host's e2fsprogs: boots the ext4_resize suite
# with writable copies of grow.img, growmeta.img, growretry.img and
# growplain.img (tools/make-ext4-images.py: 32 MiB filesystems on 256 MiB
# disks, with and without the resize inode, one with a single reserved
# descriptor block on a 512 MiB disk, one with 4 KiB blocks, no flex groups
# and no descriptor checksums on another), then e2fsck -fn must find nothing
# to fix, dumpe2fs -h must report the whole disk (262144 blocks in 32
# groups, 524288 in 64 for growretry, 131072 in 4 for growplain); growmeta
# and growretry must have become meta_bg without the resize inode.
# Usage: tools/ext4-resize-fsck-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
cp --sparse=always "$images/grow.img" "$images/growmeta.img" "$images/growretry.img" "$images/growplain.img" "$work/"
python3 "$@" --qemu-args "-m 256M -drive file=$work/grow.img,format=raw,if=ide,index=0 \
 -drive file=$work/growmeta.img,format=raw,if=ide,index=1 -drive file=$work/growretry.img,format=raw,if=ide,index=2 \
 -drive file=$work/growplain.img,format=raw,if=ide,index=3"
export PATH=/usr/sbin:/sbin:$PATH
for img in grow growmeta growretry growplain; do
  e2fsck -fn "$work/$img.img"
  head=$(dumpe2fs -h "$work/$img.img" 2>/dev/null)
  blocks=$(echo "$head" | sed -n 's/^Block count: *//p')
  groups=$(dumpe2fs "$work/$img.img" 2>/dev/null | grep -c '^Group [0-9]')
  want_blocks=262144 want_groups=32
  [ $img = growretry ] && want_blocks=524288 want_groups=64
  [ $img = growplain ] && want_blocks=131072 want_groups=4
  if [ "$blocks" != $want_blocks ] || [ "$groups" != $want_groups ]; then
    echo "$img.img: $blocks blocks in $groups groups, not $want_blocks in $want_groups"; exit 1
  fi
  features=$(echo "$head" | sed -n 's/^Filesystem features: *//p')
  case $img:$features in
  grow:*resize_inode* | growplain:*resize_inode*) ;;
  growmeta:*meta_bg* | growretry:*meta_bg*) case $features in *resize_inode*) echo "$img.img: still has resize_inode"; exit 1 ;; esac ;;
  *) echo "$img.img: features $features"; exit 1 ;;
  esac
  echo "$img.img passes e2fsck with $blocks blocks in $groups groups ($features)"
done
rm -rf "$work"
