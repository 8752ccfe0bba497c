#!/bin/sh
# The journal replay at mount: boots the jbd2_mount suite with writable
# copies of the debugfs-made images (tools/make-jbd2-images.py) on the
# first two IDE disks; the suite's read-only mounts replay their journals.
# Then the host checks what the guest wrote: the replayed blocks, and the
# file systems with e2fsck -fn (no recovery left, nothing to fix).
# Usage: tools/jbd2-mount-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
tools=$(dirname "$0")
rm -rf "$work"
mkdir -p "$work"
cp "$images/rec.img" "$images/rec3.img" "$work/"
python3 "$@" --qemu-args "-m 256M -drive file=$work/rec.img,format=raw,if=ide,index=0 \
 -drive file=$work/rec3.img,format=raw,if=ide,index=1"
export PATH=/usr/sbin:/sbin:$PATH
for img in rec rec3; do
  python3 "$tools/make-jbd2-images.py" --replayed "$work/$img.img"
  if dumpe2fs -h "$work/$img.img" 2>/dev/null | grep -q needs_recovery; then
    echo "$img.img still needs recovery"
    exit 1
  fi
  e2fsck -fn "$work/$img.img"
  echo "$img.img passes e2fsck"
done
rm -rf "$work"
