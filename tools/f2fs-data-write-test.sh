#!/bin/sh
# Writing into a host-made f2fs volume: sload.f2fs fills a 128 MiB volume
# with a 1 MiB file, a text log, a sparse file, a small inline file and an
# empty one; for each mount mode the guest writes with busybox
# (user/scripts/f2fs-data-write.sh), syncs, fills the volume and unmounts; the host's fsck.f2fs --dry-run must accept the volume;
# a second boot reads the files back. The sums the guest prints must be the
# ones of the same writes done by the host's own dd on a copy of the tree.
# Usage: tools/f2fs-data-write-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work/tree"
python3 - "$work" <<'PY'
import hashlib, os, sys
work = sys.argv[1]
def pattern(n, seed):
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(b'%d-%d' % (seed, i)).digest()
        i += 1
    return bytes(out[:n])
open(os.path.join(work, 'pattern'), 'wb').write(pattern(6 * 4096, 7))
t = os.path.join(work, 'tree')
open(os.path.join(t, 'data'), 'wb').write(pattern(1 << 20, 1))
open(os.path.join(t, 'log'), 'w').write(''.join('line %d\n' % i for i in range(1500)))
with open(os.path.join(t, 'sparse'), 'wb') as f:
    f.write(pattern(8192, 2))
    f.seek(100 * 4096)
    f.write(pattern(100, 3))
open(os.path.join(t, 'small'), 'wb').write(pattern(300, 4))
open(os.path.join(t, 'fill'), 'wb').close()
PY
truncate -s 128M "$work/base.img"
mkfs.f2fs -q -f -O extra_attr,inode_checksum "$work/base.img"
sload.f2fs -f "$work/tree" "$work/base.img" > /dev/null
# The host's expectation: the same writes on a copy of the tree.
cp -r "$work/tree" "$work/want"
dd if="$work/pattern" of="$work/want/data" bs=4096 seek=3 count=5 conv=notrunc 2>/dev/null
dd if="$work/pattern" of="$work/want/data" bs=1000 seek=77 count=3 conv=notrunc 2>/dev/null
echo "appended line" >> "$work/want/log"
dd if="$work/pattern" of="$work/want/sparse" bs=4096 seek=40 count=3 conv=notrunc 2>/dev/null
dd if="$work/pattern" of="$work/want/small" bs=1000 seek=1 count=6 conv=notrunc 2>/dev/null
expect=""
for f in data log sparse small; do
  expect="$expect --expect ^sum-$f=$(sha256sum "$work/want/$f" | cut -d' ' -f1)\$"
done
for mode in adaptive lfs; do
  cp "$work/base.img" "$work/$mode.img"
  # shellcheck disable=SC2086
  python3 "$@" --initrd "$initrd" --memory 256M --reject "Oops|BUG:|WARNING:|general protection" \
    --qemu-args "-drive file=$work/$mode.img,format=raw,if=ide,index=0 -drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-data-write.sh write mode=$mode" \
    --expect '^mount=0$' --expect '^mount-rw=0$' --expect '^dd-notrunc=0$' --expect '^dd-unaligned=0$' --expect '^append=0$' \
    --expect '^sparse-fill=0$' --expect '^inline-grow=0$' --expect '^sync=0$' $expect --expect '^fill=1$' \
    --expect '^fill-enospc=1$' --expect '^sync-full=0$' --expect '^umount=0$' \
    --expect '^f2fs-data-write-done$'
  fsck.f2fs --dry-run "$work/$mode.img" > "$work/$mode.fsck" 2>&1 || { cat "$work/$mode.fsck"; exit 1; }
  echo "$mode.img passes fsck.f2fs"
  # shellcheck disable=SC2086
  python3 "$@" --initrd "$initrd" --memory 256M --reject "Oops|BUG:|WARNING:|general protection" \
    --qemu-args "-drive file=$work/$mode.img,format=raw,if=ide,index=0,snapshot=on -drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-data-write.sh check" \
    --expect '^mount=0$' $expect --expect '^umount=0$' --expect '^f2fs-data-write-done$'
done
rm -rf "$work"
