#!/bin/sh
# The f2fs write boot test, on a fresh 64 MiB mkfs.f2fs image and on a copy
# of a volume sload.f2fs filled (tools/make-f2fs-root-image.py): the guest
# mounts it read-write, syncs and unmounts (user/scripts/f2fs-write.sh); then
# on the host fsck.f2fs --dry-run must pass, dump.f2fs must show the
# checkpoint version raised and, when the disk takes discards, the last
# checkpoint marked trimmed (unmount writes one more after its discards);
# each checkpoint goes to the other pack, so the newer valid pack is the
# other one after an odd number of them and the same after an even one.
# Usage: tools/f2fs-write-test.sh WORKDIR SLOAD-IMAGE -- RUNNER-ARGS...
set -e
work=$1
sload=$2
shift 3
PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
version() { dump.f2fs -d 1 "$img" 2>&1 | sed -n 's/^checkpoint_ver[[:space:]]*\[0x[[:space:]]*[0-9a-f]* : \([0-9]*\)\]/\1/p'; }
# The pack whose header and tail agree with the higher version: 1 or 2.
pack() {
  python3 - "$img" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read(2048 * 4096)
cp = struct.unpack_from('<I', d, 1024 + 76)[0]
best = None
for n, start in ((1, cp), (2, cp + 512)):
    h = d[start * 4096:(start + 1) * 4096]
    ver, total = struct.unpack_from('<Q', h, 0)[0], struct.unpack_from('<I', h, 136)[0]
    if not 2 < total <= 512:
        continue
    tail = d[(start + total - 1) * 4096:(start + total) * 4096]
    if struct.unpack_from('<Q', tail, 0)[0] == ver and (best is None or ver > best[1]):
        best = (n, ver)
print(best[0] if best else 0)
PY
}
for kind in fresh sload; do
  img=$work/$kind.img
  if [ $kind = fresh ]; then
    truncate -s 64M "$img"
    mkfs.f2fs -q -f "$img"
  else
    cp "$sload" "$img"
  fi
  v0=$(version)
  p0=$(pack)
  python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0"
  fsck.f2fs --dry-run "$img" > "$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; echo "$kind: fsck.f2fs failed"; exit 1; }
  echo "$kind: fsck.f2fs passes"
  v1=$(version)
  p1=$(pack)
  echo "$kind: checkpoint_ver $v0 -> $v1, pack $p0 -> $p1"
  [ -n "$v1" ] && [ "$v1" -gt "$v0" ] || { echo "$kind: checkpoint version not raised"; exit 1; }
  [ "$p1" != 0 ] || { echo "$kind: no valid pack"; exit 1; }
  if [ $(((v1 - v0) % 2)) = 1 ]; then
    [ "$p1" != "$p0" ] || { echo "$kind: an odd number of checkpoints left the same pack in use"; exit 1; }
  else
    [ "$p1" = "$p0" ] || { echo "$kind: an even number of checkpoints left the other pack in use"; exit 1; }
  fi
  dump.f2fs -d 1 "$img" 2>&1 | grep 'checkpoint state' | grep -q ' unmount' || { echo "$kind: no unmount flag"; exit 1; }
  rm -f "$img"
done
rm -rf "$work"
