#!/bin/sh
# ext4's multiple-mount protection with two machines on one disk: an image
# made with -O mmp is shared by two QEMU (file.locking=off).  The first runs
# ext4_mmp_hold: it mounts the image read-write, so that its kmmpd keeps
# changing the MMP record, and writes "mounted" into block 1 of a small
# control disk.  Meanwhile the host's e2fsck -fn must refuse the image, and
# the second QEMU runs ext4_mmp_refuse, whose mount must fail with "Device
# is already active on another node.".  Then the host writes "go" into the
# control disk's block 0, the first guest unmounts (the record is released)
# and e2fsck -fn must pass.
# Usage: tools/ext4-mmp-test.sh WORKDIR RESULTS -- RUNNER-ARGS...
set -e
work=$1
results=$2
shift 3
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
mkfs.ext4 -q -F -O mmp "$work/mmp.img" 32M >/dev/null
truncate -s 1M "$work/ctl.img"
drive() { echo "-drive file=$work/$1,format=raw,if=ide,index=$2,file.locking=off"; }
block() { dd if="$work/ctl.img" bs=512 skip="$1" count=1 2>/dev/null | tr -d '\000'; }
python3 "$@" --suite ext4_mmp_hold --results "$work/hold.count" --timeout 1500 \
  --qemu-args "-m 256M $(drive mmp.img 0) $(drive ctl.img 1)" > "$work/hold.log" 2>&1 &
hold=$!
stop_hold() { kill "$hold" 2>/dev/null || true; wait "$hold" 2>/dev/null || true; }
n=0
while [ "$(block 1)" != mounted ]; do
  if [ "$(block 1)" = failed ] || ! kill -0 "$hold" 2>/dev/null || [ $n -ge 1800 ]; then
    echo "the first guest did not mount the image:"
    stop_hold
    cat "$work/hold.log"
    exit 1
  fi
  n=$((n + 1))
  sleep 0.5
done
echo "the first guest has the image mounted"
status=0
if e2fsck -fn "$work/mmp.img" > "$work/fsck-busy.log" 2>&1; then
  echo "e2fsck -fn passed while the first guest used the image:"
  cat "$work/fsck-busy.log"
  status=1
else
  echo "e2fsck -fn refuses while the first guest runs kmmpd:"
  cat "$work/fsck-busy.log"
fi
python3 "$@" --suite ext4_mmp_refuse --results "$work/refuse.count" --timeout 600 \
  --qemu-args "-m 256M $(drive mmp.img 0)" || status=1
printf go | dd of="$work/ctl.img" bs=512 seek=0 conv=notrunc 2>/dev/null
wait "$hold" || status=1
cat "$work/hold.log"
read -r p1 f1 < "$work/hold.count" || { p1=0; f1=1; }
read -r p2 f2 < "$work/refuse.count" || { p2=0; f2=1; }
[ "$status" = 0 ] || f2=$((f2 + 1))
if ! e2fsck -fn "$work/mmp.img"; then
  echo "e2fsck -fn fails after the first guest unmounted"
  f2=$((f2 + 1))
  status=1
fi
debugfs -R dump_mmp "$work/mmp.img" 2>/dev/null | grep -q 'sequence: ff4d4d50' || {
  echo "the MMP record was not released:"; debugfs -R dump_mmp "$work/mmp.img"; f2=$((f2 + 1)); status=1; }
echo "$((p1 + p2)) $((f1 + f2))" > "$results"
[ "$status" = 0 ] && [ $((f1 + f2)) = 0 ] && rm -rf "$work"
exit $status
