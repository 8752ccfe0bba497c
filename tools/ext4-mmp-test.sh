#!/bin/sh
# ext4's multiple-mount protection with two machines on one disk: an image
# made with -O mmp is shared by two QEMU (file.locking=off).  The first runs
# ext4_mmp_hold: it mounts the image read-write, so that its kmmpd keeps
# changing the MMP record, and writes "mounted" at byte 4096 of a small
# control disk.  Meanwhile the host's e2fsck -fy must be refused, and
# the second QEMU runs ext4_mmp_refuse, whose mount must fail with "Device
# is already active on another node.".  Then the host writes "go" at the
# control disk's start, the first guest unmounts (the record is released)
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
word() { dd if="$work/ctl.img" bs=4096 skip=1 count=1 2>/dev/null | tr -d '\000'; }
python3 "$@" --suite ext4_mmp_hold --results "$work/hold.count" --timeout 1500 \
  --qemu-args "-m 256M $(drive mmp.img 0) $(drive ctl.img 1)" > "$work/hold.log" 2>&1 &
hold=$!
go() { printf go | dd of="$work/ctl.img" conv=notrunc 2>/dev/null; }
# The first guest ends by itself once told to (or at its runner's time-out).
stop_hold() { go; wait "$hold" 2>/dev/null || true; }
n=0
while [ "$(word)" != mounted ]; do
  if [ "$(word)" = failed ] || ! kill -0 "$hold" 2>/dev/null || [ $n -ge 1800 ]; then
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
# The record names the guest's device and an in-use sequence; e2fsck -n only
# reads (e2fsprogs 1.47 does not wait on the record then), so the check that
# must be refused is the one that would write.
debugfs -R dump_mmp "$work/mmp.img" > "$work/mmp-busy.txt" 2>/dev/null || true
if grep -q 'sequence: ff4d4d50' "$work/mmp-busy.txt" || ! grep -q 'device_name: sda' "$work/mmp-busy.txt"; then
  echo "the MMP record does not show the guest's use:"
  cat "$work/mmp-busy.txt"
  status=1
fi
if e2fsck -fy "$work/mmp.img" > "$work/fsck-busy.log" 2>&1; then
  echo "e2fsck -fy was let in while the first guest used the image:"
  cat "$work/fsck-busy.log"
  status=1
elif grep -q MMP "$work/fsck-busy.log"; then
  echo "e2fsck -fy refuses while the first guest runs kmmpd:"
  cat "$work/fsck-busy.log"
else
  echo "e2fsck -fy failed, but not for the MMP record:"
  cat "$work/fsck-busy.log"
  status=1
fi
python3 "$@" --suite ext4_mmp_refuse --results "$work/refuse.count" --timeout 600 \
  --qemu-args "-m 256M $(drive mmp.img 0)" || status=1
go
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
