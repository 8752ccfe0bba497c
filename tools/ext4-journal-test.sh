#!/bin/sh
# ext4's journal against a killed QEMU and the errors= policies, judged by
# the host's e2fsprogs.  Boot 1 mounts a fresh image read-write with
# strictatime, reads a file and waits past the commit; the runner then
# quits QEMU through its monitor.  A copy of the image must need recovery,
# replay with "e2fsck -E journal_only", pass "e2fsck -fn" and show the new
# atime in debugfs and the sampled mount point in dumpe2fs.  Boot 2 mounts the image itself read-only, which
# replays the journal.  Boot 3 stats an inode debugfs corrupted, under
# errors=continue and errors=remount-ro.
# Usage: tools/ext4-journal-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work/src"
echo "journalled" > "$work/src/f"
echo "to be damaged" > "$work/src/bad"
touch -a -d "2001-02-03 04:05:06" "$work/src/f"
mkfs.ext4 -q -F -I 256 -E root_owner=0:0 -d "$work/src" "$work/crash.img" 8M
cp "$work/crash.img" "$work/errors.img"
counts() { dumpe2fs -h "$1" 2>/dev/null | grep -E '^Free (blocks|inodes):'; }
before=$(counts "$work/crash.img")
debugfs -w -R "sif /bad extra_isize 2" "$work/errors.img"
boot() {
  img=$1
  mode=$2
  shift 2
  python3 "$@" --qemu-args "-drive file=$work/$img,format=raw,if=ide,index=0" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-journal.sh $mode"
}

# 1. The crash.
boot crash.img crash "$@" --timeout 120 --expect "^mount-rw=0 rw$" --expect "^atime=[0-9]+$" \
    --expect "^crash-ready$" --sendkey-ready "^crash-ready$" --monitor-command quit > "$work/crash.log" || {
  cat "$work/crash.log"; exit 1; }
cat "$work/crash.log"
atime=$(sed -n 's/^atime=\([0-9]*\)\r*$/\1/p' "$work/crash.log" | head -n 1)
[ "$atime" -gt 981172000 ] || { echo "atime not moved: $atime"; exit 1; }
cp "$work/crash.img" "$work/copy.img"
dumpe2fs -h "$work/copy.img" 2>/dev/null | grep -q needs_recovery || { echo "copy.img does not need recovery"; exit 1; }
e2fsck -E journal_only -y "$work/copy.img" || { echo "e2fsck -E journal_only: $?"; exit 1; }
e2fsck -fn "$work/copy.img" || { echo "e2fsck -fn after the host's replay: $?"; exit 1; }
hex=$(printf '%08x' "$atime")
debugfs -R "stat /f" "$work/copy.img" 2>/dev/null | grep -q "atime: 0x$hex" || {
  debugfs -R "stat /f" "$work/copy.img"; echo "atime 0x$hex not replayed by the host"; exit 1; }
echo "host replay: atime 0x$hex"
# The first open sampled the mount point into the superblock, through the journal.
dumpe2fs -h "$work/copy.img" 2>/dev/null | grep -q "^Last mounted on: */mnt$" || {
  dumpe2fs -h "$work/copy.img" 2>/dev/null | grep "^Last mounted on"; echo "last-mounted-on not replayed"; exit 1; }
# Nothing was allocated: the superblock the mount wrote keeps the free counts.
[ "$(counts "$work/copy.img")" = "$before" ] || { counts "$work/copy.img"; echo "free counts changed"; exit 1; }

# 2. The next boot replays it.
boot crash.img replay "$@" --timeout 60 --expect "INFO: recovery required on readonly filesystem$" \
    --expect "write access will be enabled during recovery$" --expect "recovery complete$" \
    --expect "^mount-replay=0 ro$" --expect "^atime=$atime$" --expect "^replay-done$"
e2fsck -fn "$work/crash.img"
[ "$(counts "$work/crash.img")" = "$before" ] || { counts "$work/crash.img"; echo "free counts changed"; exit 1; }
if dumpe2fs -h "$work/crash.img" 2>/dev/null | grep -q needs_recovery; then
  echo "crash.img still needs recovery"; exit 1
fi

# 3. errors=continue stays read-write; errors=remount-ro goes read-only.
boot errors.img errors "$@" --timeout 60 --expect "^mount-continue=0$" \
    --expect "EXT4-fs error \\(device sda\\): [a-z0-9_]+:[0-9]+: inode #[0-9]+: comm stat: iget: bad extra_isize 2 \\(inode size 256\\)$" \
    --expect "^stat-continue=1 rw$" --expect "^mount-remount-ro=0$" \
    --expect "iget: bad extra_isize 2 \\(inode size 256\\)$" --expect "EXT4-fs \\(sda\\): Remounting filesystem read-only$" \
    --expect "^stat-remount-ro=1 ro$" --expect "^errors-done$"
rm -rf "$work"
