#!/bin/sh
# Block-map queries, swap files and the f2fs status files (user/scripts/f2fs-query.sh) on a fresh
# 384 MiB mkfs.f2fs volume per boot: Debian's filefrag -v and the bmap and extent-map ioctls;
# swapon of a pinned file at 64 MiB with a hog that needs the swap, and a sparse file refused; every
# /sys/fs/f2fs, /proc/fs/f2fs and debugfs status file read, with out-of-range writes refused; the
# I/O statistics count a direct write as direct and a sync's data, checkpoint node and metadata writes. The
# host's fsck.f2fs must accept the volume after every boot.
# Usage: tools/f2fs-query-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
. "$(dirname "$0")/f2fs-test-common.sh"
img=$work/query.img
fresh() { fresh_volume "$img" 384M; }
disk="-drive file=$img,format=raw,if=ide,index=0"
boot() {
  # boot NAME MEMORY EXPECT...: one case on a fresh volume, then the host's fsck.f2fs.
  name=$1
  mem=$2
  shift 2
  fresh
  python3 $runner --initrd "$initrd" --memory "$mem" --timeout 600 --reject "$reject" --reject "Killed process" \
    --qemu-args "$disk" \
    --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-query.sh $name" \
    --expect '^mount=0$' "$@" --expect '^umount=0$' --expect '^f2fs-query-done$' \
    > "$work/$name.log" 2>&1 || { cat "$work/$name.log"; exit 1; }
  fsck_ok "$img" "$work/fsck-$name"
  echo "$name: passed; fsck.f2fs passes"
}
runner="$*"
boot map 256M \
  --expect '^ +0: +0\.\. +[0-9]+: +[0-9]+\.\. +[0-9]+: +[0-9]+:' --expect 'last,eof$' \
  --expect '^/mnt/frag: [0-9]+ extents? found$' --expect '^filefrag=0$' \
  --expect '^/mnt/small: 1 extent found$' \
  --expect '^fiemap=0 extents=[1-9][0-9]* last=1$' --expect '^bmap blocks=300 mapped=300 match=300$' \
  --expect '^short fiemap=0 extents=[12] covers=1$' \
  --expect '^inline fiemap=0 extents=1 logical=2 length=1$' --expect '^inline same-physical=1 flags=0x301$' \
  --expect '^setxattr=0$' --expect '^xattr fiemap=0 extents=1 flags=0x301 length=[1-9][0-9]*$' \
  --expect '^fiemap=0 extents=[1-9][0-9]* last=1$' --expect '^bmap blocks=8 mapped=8 match=8$'
boot swap 64M \
  --expect '^set_pin_file: 0 blocks moved in /mnt/swapfile$' --expect '^pin=0$' --expect '^mkswap=0$' \
  --expect 'Adding 131068k swap on /mnt/swapfile\.  Priority:-1 extents:[0-9]+ across:[0-9]+k' --expect '^swapon=0$' \
  --expect '^/mnt/swapfile +file\t+131068\t+[0-9]+\t+-1$' \
  --expect '^swap_hog: 96 MiB written, 0 pages differ$' --expect '^hog-status=0$' --expect '^swap in use$' \
  --expect '^tmpfs data intact$' --expect '^swapoff=0$' --expect '^tmpfs data intact after swapoff$' \
  --expect 'swapon: swapfile has holes$' --expect '^swapon /mnt/holes = -22$' --expect '^holes-messages=1$'
boot files 256M \
  --expect '^read=64 unreadable=0$' --expect '^features: (.*, )?extra_attr, (.*, )?inode_checksum, (.*, )?pin_file$' \
  --expect '^supported: supported$' --expect '^format: segment_type\|valid_blocks$' \
  --expect '^0         [0-9]\|[0-9]' --expect '^iostat-off-bytes=0$' --expect '^debugfs=0$' --expect '^status=0$' \
  --expect '^=====\[ partition info\(sda\)\. #0, RW, CP: Good\]=====$' --expect '^Utilization: [0-9]+% ' \
  --expect '^GC calls: [0-9]+ \(BG: [0-9]+\)$' --expect '^BDF: [0-9]+, avg\. vblocks: [0-9]+$' \
  --expect '^Memory: [0-9]+ KB$' \
  --expect '^discard_granularity 0 refused ' --expect '^discard_granularity 513 refused ' \
  --expect '^discard_granularity 512 ok 512$' --expect '^iostat_period_ms 99 refused 3000$' \
  --expect '^iostat_period_ms 8640001 refused 3000$' --expect '^iostat_period_ms 100 ok 100$' \
  --expect '^iostat_period_ms 8640000 ok 8640000$' --expect '^gc_idle 3 refused 0$' --expect '^gc_idle 7 ok 0$' \
  --expect '^gc_urgent 3 refused 0$' --expect '^gc_urgent 1 ok 4$' \
  --expect '^gc-bg-calls=some$' --expect '^calls-match=yes$' --expect '^gc_urgent 0 ok 0$' \
  --expect '^migration_granularity 0 refused 1$' --expect '^batched_trim_sections 1 refused 0$' \
  --expect '^reserved_blocks 4000000000 refused 0$' --expect '^reserved_blocks 100 ok 100$' \
  --expect '^ram_thresh 0x20 ok 32$' --expect '^dir_level junk refused 0$' \
  --expect '^extension_list \[x\]abc refused cold file extension:$' \
  --expect '^extension_list \[c\]abcdefgh refused cold file extension:$' \
  --expect '^hot-added=1$' --expect '^hot-removed=0$' --expect '^iostat-lines=21$' \
  --expect '^app buffered:\t16384 +$' --expect '^dio-write=0$' --expect '^app direct:\t16384 +$' \
  --expect '^fs data [1-9][0-9]*$' --expect '^fs cp meta [1-9][0-9]*$' --expect '^fs nodes [1-9][0-9]*$'
[ -n "$KEEP" ] || rm -rf "$work"
