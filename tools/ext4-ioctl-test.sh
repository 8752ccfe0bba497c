#!/bin/sh
# ext4's ioctls, extent reports, sysfs and proc files: a host-made 64 MiB
# ext4 (4 KiB blocks, 256-byte inodes, metadata_csum) on an IDE disk that
# passes discards through boots with user/scripts/ext4-ioctl.sh; afterwards
# the host's e2fsck -fn must find nothing to fix. A second 16 MiB ext4,
# attached twice as scratch copies, takes a reported error and a shutdown,
# and a shutdown through a device freeze. A third image (128-byte inodes)
# checks that fsynced overwrites of a data-journalled file survive a quit QEMU.
# Usage: tools/ext4-ioctl-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
img=$work/ioctl.img
E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -E root_owner=0:0 -b 4096 -I 256 -O metadata_csum "$img" 64M
E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -E root_owner=0:0 "$work/second.img" 16M
python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0,discard=unmap \
 -drive file=$work/second.img,format=raw,if=ide,index=1,snapshot=on \
 -drive file=$work/second.img,format=raw,if=ide,index=2,snapshot=on" \
    --timeout 600 --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-ioctl.sh" \
    --expect "^mount=0$" --expect "^filefrag=0 2 [12] extents? found$" --expect "^filefrag-eof=1$" \
    --expect "^chattr-i=0$" --expect "^lsattr-i=ie$" --expect "^write-immutable=1$" --expect "^rm-immutable=1 hello$" \
    --expect "^chattr-minus-i=0$" --expect "^chattr-a=0 ae$" --expect "^append=0$" --expect "^truncate-append=1 2$" \
    --expect "^chattr-minus-a=0$" --expect "^chattr-j=0 j$" --expect "^chattr-minus-j=0 0 1$" \
    --expect "^setxattr=0$" \
    --expect "^getflags=0 extents=1 projinherit=0$" --expect "^setflags-dirsync=-95$" \
    --expect "^setflags-outside=-95$" --expect "^fsgetxattr=0 xflags=0$" --expect "^fssetxattr-projid=-95$" \
    --expect "^projid-noatime-applied=1 cleared=0 gone=1$" \
    --expect "^getversion=0$" --expect "^setversion-csum=-25$" --expect "^getstate=0$" --expect "^shutdown-3=-22$" \
    --expect "^encryption=-95 verity=-95 other=-25$" --expect "^clear-es=0$" --expect "^es-cold=0 mapped=0$" \
    --expect "^precache=0$" --expect "^es-warm=0 nonempty=1 last=1$" --expect "^state-precached=1$" \
    --expect "^es-zero-length=-22$" --expect "^es-too-many=-22$" --expect "^fiemap-zero-length=-22$" \
    --expect "^fiemap-xattr-none=0 mapped=0$" --expect "^fiemap-xattr-inode=0 mapped=1 inline=1$" \
    --expect "^fiemap-xattr-length=96$" --expect "^fsmap-count=0 oflags=1$" \
    --expect "^fsmap-full=0 same-count=1 last=1$" --expect "^fsmap-tiles=1 first=1 end-ok=1$" \
    --expect "^fsmap-free-close=1$" --expect "^fsmap-has-gap=1$" --expect "^fsmap-short=0 entries=2 last=0$" \
    --expect "^fsmap-continue=0 joins=1 total=1$" --expect "^fsmap-iflags=-22$" --expect "^fsmap-reserved=-22$" \
    --expect "^fsmap-low-offset=-22$" --expect "^ioctl-done=0$" --expect "^fstrim=0 1$" \
    --expect "^sysfs-read=4[0-9] bad=0$" --expect "^features=supported$" \
    --expect "^max_writeback_mb_bump=128 journal_task=[1-9]$" --expect "^readahead-3=1 32$" \
    --expect "^readahead-0=0 0$" --expect "^reserved-all=1$" --expect "^reserved-1024=0 1024$" \
    --expect "^mb_stream_req=0 7$" --expect "^proc-options=0 [1-9][0-9]*$" --expect "^proc-mb_groups=0 [1-9][0-9]*$" \
    --expect "^proc-es_shrinker_info=0 [1-9][0-9]*$" --expect "^proc-fc_info=0 [1-9][0-9]*$" \
    --expect "^options-first=rw 1$" --expect "^errors_count=0$" --expect "^swap-readonly=-9$" \
    --expect "^swap=0 0 mid=0$" --expect "^swap-size-kept=1$" --expect "^swap-data-kept=1$" --expect "^umount=0 gone$" \
    --expect "^mount-second=0$" --expect "^trigger=0 1 trigger_test_error trigger_test_error$" \
    --expect "^first_error_time=set$" --expect "^shutdown=0 again=0$" --expect "^after-shutdown=1$" \
    --expect "^umount-second=0$" --expect "^shutdown=0 again=0$" --expect "^after-shutdown-0=1$" \
    --expect "^umount-third=0$" \
    --expect "^ioctl-script-done$" > "$work/run.log" || { cat "$work/run.log"; exit 1; }
grep -E "^[a-z-]+=" "$work/run.log" | tr -d '\r'
e2fsck -fn "$img" > "$work/fsck" 2>&1 || { echo "e2fsck -fn failed"; cat "$work/fsck"; exit 1; }
echo "e2fsck -fn clean"
# fsync of a data-journalled file commits what was written even when the
# inode itself stayed clean: QEMU quits right after the last fsync, the
# host's e2fsck replays the journal, and every overwrite must be there.
mkdir -p "$work/src"
dd if=/dev/zero bs=4096 count=20 2>/dev/null | tr "\\000" x > "$work/src/j"
jimg=$work/jdata.img
E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -E root_owner=0:0 -b 4096 -I 128 -d "$work/src" "$jimg" 16M
python3 "$@" --qemu-args "-drive file=$jimg,format=raw,if=ide,index=0" --timeout 120 \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-ioctl.sh fsync-jdata" \
    --sendkey-ready '^fsync-jdata=0$' --monitor-command quit \
    --expect "^mount=0$" --expect "^chattr-j=0 j$" --expect "^fsync-jdata=0$" > "$work/jdata.log" || {
  cat "$work/jdata.log"; exit 1; }
e2fsck -E journal_only -y "$jimg" > "$work/jdata.fsck" 2>&1 || { echo "e2fsck -E journal_only failed"; cat "$work/jdata.fsck"; exit 1; }
debugfs -R "dump /j $work/j.out" "$jimg" 2>/dev/null
lost=""
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
  got=$(dd if="$work/j.out" bs=1 skip=$((i * 4096)) count=3 2>/dev/null)
  [ "$got" = "$(printf 'm%02d' $i)" ] || lost="$lost $i"
done
[ -z "$lost" ] || { echo "fsync-jdata: fsynced overwrites lost:$lost"; exit 1; }
echo "fsync-jdata: all 16 fsynced overwrites replayed"
rm -rf "$work"
