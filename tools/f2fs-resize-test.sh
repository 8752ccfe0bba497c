#!/bin/sh
# Shrinking by the resize command on a 256 MiB mkfs.f2fs volume (user/scripts/f2fs-resize.sh): a kept
# file, a deleted one, the command's refusals, then a shrink to 128 MiB, which moves the data log that holds
# the kept file out of the removed half. The host's fsck.f2fs must accept
# the volume, dump.f2fs must show the smaller block count, and the next boot must find the kept file.
# Usage: tools/f2fs-resize-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
. "$(dirname "$0")/f2fs-test-common.sh"
head -c 16777216 /dev/urandom > "$work/pattern"
want=$(head -c 8388608 "$work/pattern" | sha256sum | cut -d' ' -f1)
img=$work/resize.img
truncate -s 256M "$img"
mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
blocks=32768
python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 300 \
  --qemu-args "-drive file=$img,format=raw,if=ide,index=0 -drive file=$work/pattern,format=raw,if=ide,index=1,snapshot=on" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-resize.sh run $blocks" \
  --expect '^mount=0$' --expect '^resize-fault=-14$' --expect '^resize-grow=-22$' --expect '^resize-odd=-22$' \
  --expect '^resize=0$' --expect '^resize-same=0$' --expect '^shutdown=0$' \
  --expect '^resize-need-fsck=-117$' --expect "^kept $want\$" --expect '^umount=0$' \
  --expect '^f2fs-resize-done$' > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
fsck_ok "$img" "$work/fsck-run"
dump.f2fs -d 1 "$img" > "$work/dump" 2>&1 || true
got=$(sed -n 's/^block_count[[:space:]]*\[0x *[0-9a-f]* : \([0-9]*\)\].*/\1/p' "$work/dump" | head -n 1)
if [ "$got" != "$blocks" ]; then
  echo "dump.f2fs block_count: '$got', want $blocks"
  grep -i 'block_count\|segment_count' "$work/dump"
  exit 1
fi
# The fresh volume's warm data log starts at segment 59: every log must now sit in the 56 segments left.
main=$(sed -n 's/^segment_count_main[[:space:]]*\[0x *[0-9a-f]* : \([0-9]*\)\].*/\1/p' "$work/dump" | head -n 1)
for seg in $(sed -n 's/^cur_[a-z]*_segno\[[0-9]\][[:space:]]*\[0x *[0-9a-f]* : \([0-9]*\)\].*/\1/p' "$work/dump"); do
  if [ "$seg" -ge "$main" ]; then
    echo "a log still at segment $seg of $main"
    exit 1
  fi
done
python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" --timeout 120 \
  --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-resize.sh check" \
  --expect '^mount=0$' --expect "^kept $want\$" --expect '^umount=0$' --expect '^f2fs-resize-done$' \
  > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
fsck_ok "$img" "$work/fsck-check"
echo "shrink to $blocks blocks: dump.f2fs shows it, fsck.f2fs passes after both boots, the kept file is intact"
[ -n "$KEEP" ] || rm -rf "$work"
