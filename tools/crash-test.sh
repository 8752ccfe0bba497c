#!/bin/sh
# The crash test of a journalling filesystem, FS = f2fs or ext4: for each seed the guest runs a
# loop of creates, writes, renames, unlinks and fsyncs on a fresh volume (user/scripts/crash.sh)
# and prints every fsynced name with its sha256; 2 to 10 s in, the host quits QEMU through the
# monitor.  The host's checker must accept a copy of the crashed volume (f2fs: fsck.f2fs; ext4:
# e2fsck -E journal_only -y, which replays the journal and clears the orphan list, then e2fsck -fn);
# the next boot replays what was fsynced ("recovery complete" for an ext4 whose journal needed it),
# frees the orphan the ext4 guest left (a file held open after its unlink), finds every fsynced
# file intact and unmounts, and the checker must accept the volume again.
# Seeds alternate f2fs's fsync_mode=posix and strict, ext4's data=ordered and data=journal.  With
# FIRST-SEED "links" f2fs runs instead four rounds of one link-count change each (below).  The
# registry runs the seeds a few at a time, as tests of their own side by side, each in its own
# WORKDIR; f2fs's looped-chain check runs in the range that starts at seed 1, whose first round
# ends on an fsync that leaves a chain.
# FS ext3 and ext4-noextent are ext4's rounds on block maps: a volume mkfs.ext3 made, mounted as
# ext3 (1 KiB blocks), and an ext4 made without extents (4 KiB blocks).
# Usage: tools/crash-test.sh FS WORKDIR INITRD FIRST-SEED LAST-SEED -- RUNNER-ARGS...
set -e
fs=$1
# The type the guest mounts and how the host makes the volume.
gtype=$fs
mkfs=
case $fs in
ext4) mkfs=mkfs.ext4 ;;
ext3) fs=ext4 mkfs=mkfs.ext3 ;;
ext4-noextent) fs=ext4 gtype=ext4 mkfs="mkfs.ext4 -b 4096 -O ^extent,^64bit" ;;
esac
work=$2
initrd=$3
first=$4
last=$5
shift 6
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
looped=
img=$work/crash.img
reject="Oops|BUG:|WARNING:|general protection"
fsck_ok() {
  case $fs in
  f2fs)
    if ! fsck.f2fs --dry-run "$1" > "$2" 2>&1 || grep -q 'Fail' "$2"; then cat "$2"; exit 1; fi ;;
  ext4)
    e2fsck -fn "$1" > "$2" 2>&1 || { echo "e2fsck -fn $1 exits $?"; cat "$2"; exit 1; } ;;
  esac
}
# FIRST-SEED "links" (f2fs): link counts changed by a mkdir, an rmdir, the unlink of one of two names or the
# rename of a directory, a checkpoint forced by an fsync, the plug pulled 3 s later; the checker
# must accept the crashed volume, and the next boot finds the fsynced file and unmounts a volume
# the checker accepts again.
if [ "$first" = links ]; then
  [ "$fs" = f2fs ] || { echo "crash-test: the link-count rounds are f2fs's"; exit 1; }
  for case in mkdir rmdir unlink rename; do
    rm -f "$img"
    truncate -s 128M "$img"
    mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
    python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
      --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/crash.sh links $fs $case" \
      --sendkey-ready '^crash-now$' --monitor-command quit \
      --expect '^mount=0$' --expect '^fsynced f [0-9a-f]{64}$' --expect '^crash-now$' > "$work/run.log" 2>&1 ||
      { cat "$work/run.log"; exit 1; }
    tr -d '\r' < "$work/run.log" | sed -n 's/^fsynced \(f\) \([0-9a-f]\{64\}\)$/\1 \2/p' > "$work/want"
    cp "$img" "$work/copy.img"
    fsck_ok "$work/copy.img" "$work/fsck-crashed"
    truncate -s %512 "$work/want"
    python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
      --qemu-args "-drive file=$img,format=raw,if=ide,index=0 -drive file=$work/want,format=raw,if=ide,index=1,snapshot=on" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/crash.sh check $fs" \
      --expect '^mount=0$' --expect '^intact=1 lost=0$' --expect '^umount=0$' --expect '^crash-done$' \
      > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
    fsck_ok "$img" "$work/fsck-replayed"
    echo "$case: the checker passes after the cut and after the replay"
  done
  [ -n "$KEEP" ] || rm -rf "$work"
  exit 0
fi
seed=$first
while [ "$seed" -le "$last" ]; do
  case $fs in
  f2fs) if [ $((seed % 2)) -eq 0 ]; then opts=fsync_mode=strict; else opts=fsync_mode=posix; fi ;;
  ext4) if [ $((seed % 2)) -eq 0 ]; then opts=data=journal; else opts=data=ordered; fi ;;
  esac
  delay=$((2 + (seed * 7) % 9))
  # f2fs's first seed of the range that starts at 1 is cut right after an fsync that forced no
  # checkpoint, so that it leaves a chain for the looped-chain check; left to the loop's timing,
  # a busy host cut all three rounds after a rename's checkpointing fsync.
  quiet=
  if [ "$fs" = f2fs ] && [ "$first" = 1 ] && [ "$seed" = 1 ]; then quiet=quiet; fi
  rm -f "$img"
  truncate -s 128M "$img"
  case $fs in
  f2fs) mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img" ;;
  # shellcheck disable=SC2086
  ext4) $mkfs -q -F -E root_owner=0:0 "$img" ;;
  esac
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
    --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/crash.sh run $gtype $seed $opts,sleep=$delay $quiet" \
    --sendkey-ready '^crash-now$' --monitor-command quit \
    --expect '^mount=0$' --expect '^crash-loop$' --expect '^crash-now$' > "$work/run.log" 2>&1 ||
    { cat "$work/run.log"; exit 1; }
  # Every complete line: the last one may have been cut by the crash.
  tr -d '\r' < "$work/run.log" | sed -n 's/^fsynced \(f[0-9]*\) \([0-9a-f]\{64\}\)$/\1 \2/p' > "$work/want"
  count=$(wc -l < "$work/want")
  [ "$count" -gt 0 ] || { cat "$work/run.log"; echo "seed $seed: nothing was fsynced"; exit 1; }
  cp "$img" "$work/copy.img"
  replay=
  orphans=
  if [ "$fs" = ext4 ]; then
    # First the journal and the orphan list (e2fsck -fn alone exits 4 on a non-empty orphan list).
    e2fsck -E journal_only -y "$work/copy.img" > "$work/fsck-journal" 2>&1 ||
      { echo "seed $seed: e2fsck -E journal_only -y exits $?"; cat "$work/fsck-journal"; exit 1; }
    dumpe2fs -h "$img" 2>/dev/null | grep -q '^Filesystem features:.*needs_recovery' &&
      replay="--expect EXT4-fs.\\(sda\\):.recovery.complete\$"
    # The file the guest held open after unlinking it is freed by the mount.
    orphans="--expect EXT4-fs.\\(sda\\):.1.orphan.inode.deleted\$"
  fi
  fsck_ok "$work/copy.img" "$work/fsck-crashed"
  # Once: the same chain made to point to itself is found looped and its recovery refused with -22;
  # the mount is tried once more without recovery and succeeds, and nothing hangs.
  if [ "$fs" = f2fs ] && [ "$first" = 1 ] && [ -z "$looped" ] && addr=$(python3 "$(dirname "$0")/f2fs-loop-chain.py" "$work/copy.img"); then
    python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
      --qemu-args "-drive file=$work/copy.img,format=raw,if=ide,index=0" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/crash.sh looped $fs" \
      --expect "detect looped node chain, blkaddr:$addr, next:$addr\$" \
      --expect 'Cannot recover all fsync data errno=-22$' --expect '^mount=0$' \
      --expect '^crash-done$' > "$work/looped.log" 2>&1 || { cat "$work/looped.log"; exit 1; }
    looped=$addr
    echo "seed $seed: a chain looped at block $addr is refused with -22, the mount retried without recovery"
  fi
  truncate -s %512 "$work/want"
  # shellcheck disable=SC2086
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
    --qemu-args "-drive file=$img,format=raw,if=ide,index=0 -drive file=$work/want,format=raw,if=ide,index=1,snapshot=on" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/crash.sh check $gtype" $orphans $replay \
    --expect '^mount=0$' --expect "^intact=$count lost=0\$" --expect '^umount=0$' --expect '^crash-done$' \
    > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-replayed"
  echo "seed $seed ($opts, ${delay} s${replay:+, journal replayed}): $count fsynced files intact, the checker passes" \
    "before and after"
  seed=$((seed + 1))
done
[ "$fs" != f2fs ] || [ "$first" != 1 ] || [ -n "$looped" ] || { echo "no round left a chain to loop"; exit 1; }
[ -n "$KEEP" ] || rm -rf "$work"
