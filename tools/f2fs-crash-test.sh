#!/bin/sh
# The crash test: for each seed the guest runs a loop of creates, writes, renames, unlinks and fsyncs
# on a fresh mkfs.f2fs volume (user/scripts/f2fs-crash.sh) and prints every fsynced name with its
# sha256; 2 to 10 s in, the host quits QEMU through the monitor. The host's fsck.f2fs must accept a
# copy of the crashed volume; the next boot replays the fsync chains, finds every fsynced file intact
# and unmounts, and fsck.f2fs must accept the volume again. Seeds alternate fsync_mode=posix and strict.
# Usage: tools/f2fs-crash-test.sh WORKDIR INITRD FIRST-SEED LAST-SEED -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
first=$3
last=$4
shift 5
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
looped=
img=$work/crash.img
reject="Oops|BUG:|WARNING:|general protection"
fsck_ok() {
  if ! fsck.f2fs --dry-run "$1" > "$2" 2>&1 || grep -q 'Fail' "$2"; then cat "$2"; exit 1; fi
}
seed=$first
while [ "$seed" -le "$last" ]; do
  if [ $((seed % 2)) -eq 0 ]; then mode=strict; else mode=posix; fi
  delay=$((2 + (seed * 7) % 9))
  rm -f "$img"
  truncate -s 128M "$img"
  mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
    --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-crash.sh run $seed fsync_mode=$mode,sleep=$delay" \
    --sendkey-ready '^crash-now$' --monitor-command quit \
    --expect '^mount=0$' --expect '^crash-loop$' --expect '^crash-now$' > "$work/run.log" 2>&1 ||
    { cat "$work/run.log"; exit 1; }
  # Every complete line: the last one may have been cut by the crash.
  tr -d '\r' < "$work/run.log" | sed -n 's/^fsynced \(f[0-9]*\) \([0-9a-f]\{64\}\)$/\1 \2/p' > "$work/want"
  count=$(wc -l < "$work/want")
  [ "$count" -gt 0 ] || { cat "$work/run.log"; echo "seed $seed: nothing was fsynced"; exit 1; }
  cp "$img" "$work/copy.img"
  fsck_ok "$work/copy.img" "$work/fsck-crashed"
  # Once: the same chain made to point to itself is found looped, refused with -22, and nothing hangs.
  if [ -z "$looped" ] && addr=$(python3 "$(dirname "$0")/f2fs-loop-chain.py" "$work/copy.img"); then
    python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
      --qemu-args "-drive file=$work/copy.img,format=raw,if=ide,index=0" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-crash.sh looped" \
      --expect "detect looped node chain, blkaddr:$addr, next:$addr\$" \
      --expect 'Cannot recover all fsync data errno=-22$' --expect '^mount=[1-9][0-9]*$' \
      --expect '^f2fs-crash-done$' > "$work/looped.log" 2>&1 || { cat "$work/looped.log"; exit 1; }
    looped=$addr
    echo "seed $seed: a chain looped at block $addr is refused with -22"
  fi
  truncate -s %512 "$work/want"
  python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
    --qemu-args "-drive file=$img,format=raw,if=ide,index=0 -drive file=$work/want,format=raw,if=ide,index=1,snapshot=on" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-crash.sh check" \
    --expect '^mount=0$' --expect "^intact=$count lost=0\$" --expect '^umount=0$' --expect '^f2fs-crash-done$' \
    > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-replayed"
  echo "seed $seed (fsync_mode=$mode, ${delay} s): $count fsynced files intact, fsck.f2fs passes before and after"
  seed=$((seed + 1))
done
[ -n "$looped" ] || { echo "no round left a chain to loop"; exit 1; }
[ -n "$KEEP" ] || rm -rf "$work"
