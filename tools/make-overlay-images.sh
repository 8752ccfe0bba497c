#!/bin/sh
# Two squashfs lower layers made by the host's mksquashfs for the overlay
# tests:
#   OUT/lower.img   a.txt, link -> a.txt, gone.txt, shadow.txt, opq/inner,
#                   orig/inside, d/x, deep/a/b/f, trunc.txt, rmme.txt,
#                   mvme.txt, ldir/f, rd/y, rd/z, rmd/f, hl1 and hl2 (one
#                   file with two links), l1/top/x and l2/top/mid/leaf/f
#                   (two layers of one filesystem)
#   OUT/lower2.img  a.txt (covered by lower.img's), b.txt, d/y, rd/w, rd/y
# Usage: tools/make-overlay-images.sh OUT
set -e
out=$1
mkdir -p "$out"
t=$out/lower
rm -rf "$t" "$out/lower2"
mkdir -p "$t/opq" "$t/orig" "$t/d" "$out/lower2/d"
echo "lower a" > "$t/a.txt"
ln -s a.txt "$t/link"
echo "hidden by a whiteout" > "$t/gone.txt"
echo "lower shadow" > "$t/shadow.txt"
echo "hidden by an opaque directory" > "$t/opq/inner"
echo "found through a redirect" > "$t/orig/inside"
echo "lower x" > "$t/d/x"
mkdir -p "$t/deep/a/b"
echo "deep f" > "$t/deep/a/b/f"
echo "to be truncated" > "$t/trunc.txt"
echo "to be removed" > "$t/rmme.txt"
echo "to be moved" > "$t/mvme.txt"
echo "linked" > "$t/hl1"
mkdir -p "$t/l1/top" "$t/l2/top/mid/leaf"
echo "top x" > "$t/l1/top/x"
echo "leaf f" > "$t/l2/top/mid/leaf/f"
ln "$t/hl1" "$t/hl2"
mkdir -p "$t/ldir"
echo "hidden by a whiteout, then an opaque directory" > "$t/ldir/f"
mkdir -p "$t/rd" "$t/rmd" "$out/lower2/rd"
echo "middle y" > "$t/rd/y"
echo "middle z" > "$t/rd/z"
echo "only a whiteout will remain" > "$t/rmd/f"
echo "bottom w" > "$out/lower2/rd/w"
echo "bottom y" > "$out/lower2/rd/y"
touch -t 201901010101 "$t/deep/a/b/f" "$t/deep/a/b" "$t/deep/a"
touch -t 201801010101 "$t/deep"
echo "bottom a" > "$out/lower2/a.txt"
echo "bottom b" > "$out/lower2/b.txt"
echo "bottom y" > "$out/lower2/d/y"
for l in lower lower2; do
  rm -f "$out/$l.img"
  mksquashfs "$out/$l" "$out/$l.img" -comp xz -noappend -no-progress -quiet -all-root -no-xattrs >/dev/null
done
