#!/bin/sh
# ext4's journal against a killed QEMU and the errors= policies, judged by
# the host's e2fsprogs.  Boot 1 mounts a fresh image read-write with
# strictatime, reads a file and waits past the commit; the runner then
# quits QEMU through its monitor.  A copy of the image must need recovery,
# replay with "e2fsck -E journal_only", pass "e2fsck -fn" and show the new
# atime in debugfs and the sampled mount point in dumpe2fs.  Boot 2 mounts the image itself read-only, which
# replays the journal.  Boot 3 stats an inode debugfs corrupted, under
# errors=continue and errors=remount-ro.  Boots 4 and 5 do the crash and
# the replay with the journal on a device of its own, a journal device
# mke2fs made whose user the host's debugfs and a byte patch set: a file
# written and synced is replayed by the host's e2fsck from the journal
# device and by the next boot's read-only mount.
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

# 4. The journal on a device of its own: the crash.
mke2fs -q -F -O journal_dev -b 1024 "$work/jdev.img" 4M
mkfs.ext4 -q -F -b 1024 -I 256 -O ^has_journal -E root_owner=0:0 "$work/ext.img" 8M
uuid() { dumpe2fs -h "$1" 2>/dev/null | sed -n 's/^Filesystem UUID: *//p'; }
debugfs -w -R "feature has_journal" "$work/ext.img"
debugfs -w -R "ssv journal_uuid $(uuid "$work/jdev.img")" "$work/ext.img"
# The journal superblock (block 2 of 1 KiB): one user, the filesystem.
python3 - "$work/jdev.img" "$(uuid "$work/ext.img")" <<'EOF_PY'
import sys, uuid
with open(sys.argv[1], "r+b") as f:
    f.seek(2048 + 64)
    f.write((1).to_bytes(4, "big"))
    f.seek(2048 + 256)
    f.write(uuid.UUID(sys.argv[2]).bytes)
EOF_PY
e2fsck -fn -j "$work/jdev.img" "$work/ext.img" || { echo "e2fsck -fn of the fresh external-journal image: $?"; exit 1; }
extboot() {
  mode=$1
  shift
  python3 "$@" --qemu-args "-drive file=$work/ext.img,format=raw,if=ide,index=0 -drive file=$work/jdev.img,format=raw,if=ide,index=1" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-journal.sh $mode"
}
extboot extcrash "$@" --timeout 120 --expect "^mount-ext=0 rw$" --expect "^sync=0$" --expect "^crash-ready$" \
    --sendkey-ready "^crash-ready$" --monitor-command quit > "$work/extcrash.log" || { cat "$work/extcrash.log"; exit 1; }
cat "$work/extcrash.log"
cp "$work/ext.img" "$work/extcopy.img"
cp "$work/jdev.img" "$work/jdevcopy.img"
dumpe2fs -h "$work/extcopy.img" 2>/dev/null | grep -q needs_recovery || { echo "extcopy.img does not need recovery"; exit 1; }
e2fsck -E journal_only -y -j "$work/jdevcopy.img" "$work/extcopy.img" || { echo "e2fsck -E journal_only -j: $?"; exit 1; }
e2fsck -fn -j "$work/jdevcopy.img" "$work/extcopy.img" || { echo "e2fsck -fn -j after the host's replay: $?"; exit 1; }
[ "$(debugfs -R "cat /g" "$work/extcopy.img" 2>/dev/null)" = "external journal" ] || {
  debugfs -R "cat /g" "$work/extcopy.img"; echo "/g not replayed by the host from the journal device"; exit 1; }
echo "host replay from the journal device: /g"

# 5. The next boot replays it from the journal device.
extboot extreplay "$@" --timeout 60 --expect "recovery complete$" --expect "^mount-extreplay=0 ro$" \
    --expect "^g=external journal$" --expect "^extreplay-done$"
e2fsck -fn -j "$work/jdev.img" "$work/ext.img"
if dumpe2fs -h "$work/ext.img" 2>/dev/null | grep -q needs_recovery; then
  echo "ext.img still needs recovery"; exit 1
fi
rm -rf "$work"
