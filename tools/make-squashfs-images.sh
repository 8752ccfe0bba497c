#!/bin/sh
# squashfs images made by the host's mksquashfs for the squashfs tests,
# from one tree made here: empty, small, block-sized, block-plus-100,
# random (stored uncompressed), text and sparse files, symbolic and hard
# links, a character and a block device, a FIFO, files of other owners and
# a directory of 2000 names.  OUT/sums.txt is the host's sha256sum of every
# regular file, as "sha256sum -c" reads it from the image's root.
#   OUT/xz.img     -comp xz (128 KiB blocks, no compressor options)
#   OUT/bcj.img    -comp xz -Xbcj x86 -Xdict-size 50% (options block)
#   OUT/b4k.img    -comp xz -b 4096
#   OUT/b1m.img    -comp xz -b 1M -no-fragments
#   OUT/gzip.img   -comp gzip (refused: "zlib")
#   OUT/cut.img    the first half of xz.img (larger than its device)
#   OUT/b2048.img  xz.img with its block size patched to 2048 (mksquashfs makes none)
#   OUT/pressure.img  -b 4096: one 40 MiB file of 10240 distinct, highly compressible
#                  blocks (more than a small machine's free memory, more than 2048
#                  blocks for the block-list index), its sum in OUT/pressure.sum
# With BIG=1 only OUT/big.img is made: one 16 MiB file "big" (for the read benchmark).
# Usage: tools/make-squashfs-images.sh OUT
set -e
out=$1
mkdir -p "$out"
if [ "$BIG" = 1 ]; then
  rm -rf "$out/bigtree" && mkdir -p "$out/bigtree"
  python3 -c "
import random, sys
rng = random.Random(16)
words = [b'%x' % rng.getrandbits(24) for _ in range(4096)]
with open(sys.argv[1], 'wb') as f:
    left = 16 << 20
    while left:
        chunk = b' '.join(rng.choice(words) for _ in range(8192))[:min(left, 65536)]
        f.write(chunk)
        left -= len(chunk)
" "$out/bigtree/big"
  rm -f "$out/big.img"
  mksquashfs "$out/bigtree" "$out/big.img" -comp xz -noappend -no-progress -quiet >/dev/null
  exit 0
fi
tree=$out/tree
rm -rf "$tree"
mkdir -p "$tree/many" "$tree/deep/a/b/c"
python3 - "$tree" <<'PY'
import os, random, sys
t = sys.argv[1]
rng = random.Random(68)
def put(name, data):
    with open(os.path.join(t, name), 'wb') as f:
        f.write(data)
text = b''.join(b'line %06d of the squashfs test text\n' % i for i in range(40000))
put('empty', b'')
put('small.txt', text[:100])
put('exact128k', text[:131072])
put('block-plus-100', text[1000:1000 + 131172])
put('random-300k', rng.randbytes(307200))
put('text-1m', text[:1048576])
with open(os.path.join(t, 'sparse'), 'wb') as f:
    f.truncate(1048576)
    f.seek(524288)
    f.write(rng.randbytes(4096))
for i in range(2000):
    put('many/f%04d' % i, b'file %d\n' % i)
put('deep/a/b/c/file', b'deep\n')
PY
ln -s small.txt "$tree/link"
ln -s "$(printf 'x%.0s' $(seq 300))" "$tree/longlink"
ln "$tree/small.txt" "$tree/hard"
( cd "$tree" && find . -type f | LC_ALL=C sort | xargs sha256sum ) > "$out/sums.txt"
pseudo='-p "dev c 0644 0 0 1 3" -p "blk b 0600 0 0 8 1" -p "fifo i 0644 0 0 f" -p "small.txt m 0640 1000 100"'
mk() {
  img=$1; shift
  rm -f "$out/$img"
  eval mksquashfs "\"$tree\"" "\"$out/$img\"" -noappend -no-progress -quiet -all-time 1700000000 "$@" $pseudo >/dev/null
}
mk xz.img -comp xz
mk bcj.img -comp xz -Xbcj x86 -Xdict-size 50%
mk b4k.img -comp xz -b 4096
mk b1m.img -comp xz -b 1M -no-fragments
mk gzip.img -comp gzip
rm -rf "$out/ptree" && mkdir -p "$out/ptree"
python3 -c "
import sys
with open(sys.argv[1], 'wb') as f:
    for b in range(10240):
        head = b'block %08d\\n' % b
        f.write((head + b'pressure on the page cache\\n' * 200)[:4096])
" "$out/ptree/pressure"
(cd "$out/ptree" && sha256sum pressure) > "$out/pressure.sum"
rm -f "$out/pressure.img"
mksquashfs "$out/ptree" "$out/pressure.img" -comp xz -b 4096 -noappend -no-progress -quiet -all-time 1700000000 >/dev/null
size=$(stat -c %s "$out/xz.img")
head -c $((size / 2)) "$out/xz.img" > "$out/cut.img"
cp "$out/xz.img" "$out/b2048.img"
# block_size (offset 12) := 2048, block_log (offset 22) := 11.
printf '\000\010\000\000' | dd of="$out/b2048.img" bs=1 seek=12 conv=notrunc 2>/dev/null
printf '\013\000' | dd of="$out/b2048.img" bs=1 seek=22 conv=notrunc 2>/dev/null
