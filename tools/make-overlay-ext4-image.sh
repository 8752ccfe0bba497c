#!/bin/sh
# An ext4 lower layer made by the host's mkfs.ext4 for the copy-up tests:
# OUT.img with a fixed uuid, holding single.txt, single2.txt, linked1 and
# linked2 (two names of one file), dir/inside and dir2/inside; with UPPER.img
# also an upper layer's filesystem (another uuid) holding the empty
# directories u and w.
# Usage: tools/make-overlay-ext4-image.sh OUT.img [UPPER.img]
set -e
out=$1
t=$out.tree
rm -rf "$t" "$out"
mkdir -p "$t/dir" "$t/dir2"
echo "single" > "$t/single.txt"
echo "single two" > "$t/single2.txt"
echo "linked" > "$t/linked1"
ln "$t/linked1" "$t/linked2"
echo "inside" > "$t/dir/inside"
echo "inside two" > "$t/dir2/inside"
E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -b 1024 -U 6f766c2d-6c6f-7765-722d-757569643031 \
  -E root_owner=0:0 -d "$t" "$out" 2M
if [ -n "$2" ]; then
  rm -rf "$t"
  mkdir -p "$t/u" "$t/w"
  E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -b 1024 -U 6f766c2d-7570-7065-722d-757569643032 \
    -E root_owner=0:0 -d "$t" "$2" 2M
fi
rm -rf "$t"
