#!/bin/sh
# Indexed ext4 directories judged by the host's e2fsprogs: for ordered and
# journalled data, a fresh 1 KiB-block ext4 (disk 0) and a blank disk 1 boot
# with user/scripts/ext4-dirs.sh; then e2fsck -fn must find nothing on
# either image, debugfs must show the big 1 KiB directory indexed two
# levels deep, the small one's root over blocks 1 and 2, and the whiteout
# the rename left (and the hole of /holey, which SEEK_HOLE and SEEK_DATA
# found, filled by the name added there);
# with Debian's e2fsprogs in the
# guest, its mke2fs, e2fsck -fn and tune2fs -l must have passed too.
# Usage: tools/ext4-dirs-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
for mode in ordered journal; do
  img=$work/$mode.img
  blank=$work/$mode-blank.img
  rm -f "$img"
  E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -E root_owner=0:0 -b 1024 -N 16384 "$img" 64M
  # /holey: block 0 full (49 names of 12 bytes), block 1 a hole, block 2 empty.
  { echo "mkdir holey"; echo "cd holey"; i=1000
    while [ $i -lt 1049 ]; do echo "write /dev/null hole-n-$i"; i=$((i + 1)); done
    echo "expand_dir /holey"; echo "expand_dir /holey"; echo "punch /holey 1 1"; } > "$work/holey.cmds"
  debugfs -w -f "$work/holey.cmds" "$img" > /dev/null 2>&1
  rm -f "$blank"
  truncate -s 64M "$blank"
  python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0 -drive file=$blank,format=raw,if=ide,index=1" \
      --timeout 1500 --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-dirs.sh $mode" \
      --expect "^mount=0 " --expect "^seek=1024 2048$" --expect "^holey=0 3072$" --expect "^rename-flush=2 new-contents$" --expect "^creates=10000 renames=10000 err=0$" --expect "^count=10000$" \
      --expect "^missing=0$" --expect "^first-index=3072$" --expect "^mv=0 9999 moved$" --expect "^ln=0 2$" --expect "^whiteout=0$" \
      --expect "^whiteout-node=character special file 0:0 0 1$" --expect "^mkdir-p=0$" --expect "^dir-rename=0 1$" --expect "^rm-r=0 0$" \
      --expect "^unlinks=10000 5000$" --expect "^df=0$" --expect "^freeze=0$" --expect "^thaw=0$" \
      --expect "^after-thaw=0$" --expect "^umount=0$" --expect "^dirs-done$" \
      > "$work/$mode.log" || { cat "$work/$mode.log"; exit 1; }
  grep -E "^[a-z-]+=" "$work/$mode.log" | tr -d '\r'
  e2fsck -fn "$img" > "$work/$mode.fsck" 2>&1 || { echo "$mode: e2fsck -fn failed"; cat "$work/$mode.fsck"; exit 1; }
  echo "$mode: e2fsck -fn clean"
  debugfs -R "htree /big" "$img" > "$work/$mode.htree" 2>/dev/null || true
  grep -q "Indirect levels: 1" "$work/$mode.htree" || { echo "$mode: /big is not two levels deep"; head "$work/$mode.htree"; exit 1; }
  debugfs -R "stat /other/w-src" "$img" 2>/dev/null | grep -q "Type: character special" ||
    { echo "$mode: /other/w-src is not a whiteout"; exit 1; }
  debugfs -R "htree /small" "$img" > "$work/$mode.small" 2>/dev/null || true
  grep -q "Entry #0: Hash 0x00000000, block 1$" "$work/$mode.small" && grep -q "Entry #1: Hash 0x[0-9a-f]*, block 2$" \
      "$work/$mode.small" || { echo "$mode: /small is not a root over blocks 1 and 2"; cat "$work/$mode.small"; exit 1; }
  echo "$mode: debugfs finds /big indexed two levels deep, /small over blocks 1 and 2, and the whiteout"
  if grep -q "^mke2fs=" "$work/$mode.log"; then
    for want in "^mke2fs=0$" "^guest-rm-r=0$" "^guest-umount=0$" "^dir-limit=16384 refused$" "^dir-limit-4k=8192 refused$" "^guest-fsck=0$" "^tune2fs=0 1$"; do
      grep -q "$want" "$work/$mode.log" || { echo "$mode: guest e2fsprogs: no $want"; cat "$work/$mode.log"; exit 1; }
    done
    e2fsck -fn "$blank" > "$work/$mode-blank.fsck" 2>&1 ||
      { echo "$mode: e2fsck -fn of the guest-made filesystem failed"; cat "$work/$mode-blank.fsck"; exit 1; }
    echo "$mode: guest mke2fs, e2fsck and tune2fs pass; host e2fsck -fn clean"
  fi
done
rm -rf "$work"
