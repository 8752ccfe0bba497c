#!/bin/sh
# ext4's namespace operations judged by the host's e2fsprogs: for ordered
# and journalled data and for ext2 (no journal), a fresh image made by
# tools/make-ext4-write-image.py boots with user/scripts/ext4-names.sh; then
# e2fsck -fn must find nothing and debugfs must show the names the guest left;
# on ext2, a new file fsynced in a new directory must be on the disk when
# QEMU quits right after the fsync.
# Usage: tools/ext4-names-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
here=$(dirname "$0")
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
for run in ordered:ext4 journal:ext4 ext2:ext2; do
  mode=${run%%:*}
  kind=${run##*:}
  img=$work/$mode.img
  python3 "$here/make-ext4-write-image.py" "$img" "$kind"
  python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 400 \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-names.sh $mode" \
      --expect "^mount=0 " --expect "^mkdir=0$" --expect "^creates=1500$" --expect "^renames=1500$" \
      --expect "^unlinks=1500$" --expect "^count=1000$" --expect "^mv-indexed=0 1000 3$" --expect "^mkdir-p=0$" --expect "^ln=0 2$" \
      --expect "^symlink=/a/b/c/d/f 76$" --expect "^mkfifo=0$" --expect "^mv-dir=0 hello 2 3$" \
      --expect "^exchange=0 2 3 f parent$" --expect "^mv-over=0 new$" --expect "^rm-r=0 0$" --expect "^rmdir=0$" --expect "^rmdir-full=1$" \
      --expect "^open-unlinked=0$" --expect "^df=0$" --expect "^umount=0$" --expect "^names-done$" \
      > "$work/$mode.log" || { cat "$work/$mode.log"; exit 1; }
  grep -E "^[a-z-]+=" "$work/$mode.log" | tr -d '\r'
  e2fsck -fn "$img" > "$work/$mode.fsck" 2>&1 || { echo "$mode: e2fsck -fn failed"; cat "$work/$mode.fsck"; exit 1; }
  echo "$mode: e2fsck -fn clean"
  ls_out=$(debugfs -R "ls -l /mvdst/many" "$img" 2>/dev/null)
  n=$(echo "$ls_out" | grep -c ' r[0-9]*')
  [ "$n" = 500 ] || { echo "$mode: /mvdst/many holds $n renamed names, not 500"; exit 1; }
  debugfs -R "htree_dump /mvdst/many" "$img" 2>/dev/null | grep -q "Indirect levels" ||
    { echo "$mode: /mvdst/many is not indexed"; exit 1; }
  debugfs -R "stat /long" "$img" 2>/dev/null | grep -q 'EXTENTS\|BLOCKS' || { echo "$mode: /long has no block"; exit 1; }
  debugfs -R "cat /dst/b/c/d/f" "$img" 2>/dev/null | grep -q '^hello$' || { echo "$mode: moved file lost"; exit 1; }
  echo "$mode: debugfs names ok"
done
# An orphan chain left as by a crash: an unlinked file and a file whose
# truncation to 4 KiB did not finish.  The mount must free the first, cut
# the second, and leave an image e2fsck finds clean.
img=$work/orphans.img
python3 "$here/make-ext4-write-image.py" "$img" ext4
ino() { debugfs -R "stat /$1" "$img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
dd_ino=$(ino dd)
trunc_ino=$(ino trunc)
cat > "$work/orphans.cmd" <<CMDS
unlink /dd
sif <$dd_ino> links_count 0
sif <$dd_ino> dtime $trunc_ino
sif <$trunc_ino> size 4096
ssv last_orphan $dd_ino
CMDS
debugfs -w -f "$work/orphans.cmd" "$img" > /dev/null 2>&1
python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 120 \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-names.sh orphans" \
    --expect "^mount=0 " --expect "^trunc=4096 0$" --expect "^cleanup=1 1$" \
    --expect "^umount=0$" --expect "^names-done$" \
    > "$work/orphans.log" || { cat "$work/orphans.log"; exit 1; }
grep -E "^[a-z-]+=|orphan|truncate" "$work/orphans.log" | tr -d '\r'
e2fsck -fn "$img" > "$work/orphans.fsck" 2>&1 || { echo "orphans: e2fsck -fn failed"; cat "$work/orphans.fsck"; exit 1; }
echo "orphans: e2fsck -fn clean"
# Without a journal, fsync of a file just made in a just-made directory
# writes both directories: the host quits QEMU right after the fsync, and
# debugfs finds the file.
img=$work/fsync-new.img
python3 "$here/make-ext4-write-image.py" "$img" ext2
python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 120 \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-names.sh fsync-new" \
    --sendkey-ready '^fsync-new=0$' --monitor-command quit \
    --expect "^mount=0 " --expect "^fsync-new=0$" > "$work/fsync-new.log" || { cat "$work/fsync-new.log"; exit 1; }
debugfs -R "cat /n1/n2/n3/new" "$img" 2>/dev/null | grep -q '^hello$' ||
  { echo "fsync-new: the fsynced file's name did not reach the disk"; debugfs -R "ls -l /n1/n2" "$img"; exit 1; }
echo "fsync-new: the fsynced file and its new directory are on the disk"
rm -rf "$work"
