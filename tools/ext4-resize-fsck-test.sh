#!/bin/sh
# Online growth judged by the host's e2fsprogs: boots the ext4_resize suite
# with writable copies of grow.img and growmeta.img (tools/make-ext4-images.py:
# 32 MiB filesystems on 256 MiB disks, with and without the resize inode),
# then e2fsck -fn must find nothing to fix, dumpe2fs -h must report the
# whole disk (262144 blocks) and dumpe2fs 32 groups; growmeta must have
# become meta_bg without the resize inode.
# Usage: tools/ext4-resize-fsck-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
cp --sparse=always "$images/grow.img" "$images/growmeta.img" "$work/"
python3 "$@" --qemu-args "-m 256M -drive file=$work/grow.img,format=raw,if=ide,index=0 \
 -drive file=$work/growmeta.img,format=raw,if=ide,index=1"
export PATH=/usr/sbin:/sbin:$PATH
for img in grow growmeta; do
  e2fsck -fn "$work/$img.img"
  head=$(dumpe2fs -h "$work/$img.img" 2>/dev/null)
  blocks=$(echo "$head" | sed -n 's/^Block count: *//p')
  groups=$(dumpe2fs "$work/$img.img" 2>/dev/null | grep -c '^Group [0-9]')
  if [ "$blocks" != 262144 ] || [ "$groups" != 32 ]; then
    echo "$img.img: $blocks blocks in $groups groups, not 262144 in 32"; exit 1
  fi
  features=$(echo "$head" | sed -n 's/^Filesystem features: *//p')
  case $img:$features in
  grow:*resize_inode*) ;;
  growmeta:*meta_bg*) case $features in *resize_inode*) echo "$img.img: still has resize_inode"; exit 1 ;; esac ;;
  *) echo "$img.img: features $features"; exit 1 ;;
  esac
  echo "$img.img passes e2fsck with $blocks blocks in $groups groups ($features)"
done
rm -rf "$work"
