#!/bin/sh
# Block-mapped ext4 and ext3 volumes (no extents: files on their 12/1/1/1
# block maps under a journal) at their edges, judged by the host's
# e2fsprogs: for each case below a fresh image made by the host's mkfs boots
# with user/scripts/ext4-blockmap.sh, the guest's lines must all come, no
# journal may abort and nothing may oops, and e2fsck -fn must pass.
#   trunc   a file cut to 50 blocks whose single indirect block keeps an
#           entry (debugfs then shows 13 data blocks and the indirect one);
#   jtrunc  a file that journals its data cut twice on a volume whose 1 MiB
#           journal cannot hold the revokes of one cut in one transaction
#           (the truncation restarts its handle; debugfs then shows the file
#           empty);
#   fill    a volume filled by one file (the failed write trims the file
#           back), then the file cut into its double indirect tree;
#   enospc  a 13-block write that needs an indirect block more than the
#           13 free blocks: ENOSPC, the volume writable, the synced file
#           and the 12 accepted blocks intact after a second mount (with
#           delayed allocation the indirect block may come from the
#           reserved pool: then all 13 blocks are taken and read back);
#   nopool  the reserved pool emptied, a delayed block appended to a
#           12-block file with one block free: its write-back needs two,
#           gives up on it with its report (with a journal and without)
#           and sync returns; the volume writable, the synced file and the
#           12 blocks intact after a second mount;
#   pending the same with no block free and a 2-block file removed just
#           before the append: the write-back commits, tries again and all
#           13 blocks are intact after a second mount.
# Usage: tools/ext4-blockmap-test.sh WORKDIR [CASE...] -- RUNNER-ARGS...
# (default: every case, one after another).
set -e
work=$1
shift
only=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  only="$only $1"
  shift
done
shift
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
reject="Oops|BUG:|WARNING:|general protection|Aborting journal|Remounting filesystem read-only|no revoke credit"
# run_case NAME SEQ TYPE MOUNT-OPTIONS BLOCKSIZE SIZE "MKFS ARGS" RUNNER-ARGS...
run_case() {
  name=$1 seq=$2 type=$3 opts=$4 bs=$5 size=$6
  shift 6
  case " $only " in "  " | *" $name "*) ;; *) return 0 ;; esac
  mkfs=$1
  shift
  img=$work/$name.img
  rm -f "$img"
  # shellcheck disable=SC2086
  $mkfs -q -F -E root_owner=0:0 -b "$bs" "$img" "$size" > /dev/null
  case $seq in
  trunc) expect="^dd=0$ ^grow=0$ ^shrink=0.size=$((50 * bs))$" ;;
  jtrunc) expect="^chattr=0$ ^dd=0$ ^cut=0$ ^empty=0$" ;;
  fill) expect="^fill=1.nospc$ ^sync=0$ ^cut=0$" ;;
  enospc)
    # Delayed allocation takes the indirect block from the reserved pool when the fill's
    # write-back left the pool whole, and write() then takes all 13 blocks.
    write="^write=1.nospc.took=12$" took=12
    case $opts in nodelalloc) ;; *) [ "$type" = ext3 ] || write="^write=(1.nospc.took=12|0..took=13)$" took="(12|13)" ;; esac
    expect="^fill=1.nospc$ ^fill2=1.nospc$ $write ^state=rw$ ^touch=0$ ^remount=0$
            ^keep=intact$ ^r=$took.blocks.intact$" ;;
  nopool)
    # The write-back's report of the block it gives up on.
    lost="Delayed.block.allocation.failed.for.inode.\d+.at.logical.offset.12.with.max.blocks.1.with.error.28$
          This.should.not.happen!!.Data.will.be.lost Total.free.blocks.count.1$ free_blocks=1$ dirty_blocks=1$
          i_reserved_data_blocks=1$"
    expect="^pool=0$ ^fill=1.nospc$ ^fill2=1.nospc$ ^free=1$ ^delalloc=0.pool=0$ ^append=0$ $lost ^fsync=1$
            ^state=rw$ ^touch=0$ ^remount=0$ ^keep=intact$ ^r=12.blocks.intact$" ;;
  pending)
    expect="^pool=0$ ^fill=1.nospc$ ^fill2=1.nospc$ ^free=0$ ^delalloc=0.pool=0$ ^append=0$ ^fsync=0$
            ^state=rw$ ^touch=0$ ^remount=0$ ^keep=intact$ ^r=13.blocks.intact$" ;;
  esac
  args=
  for e in "^mount=0." $expect "^umount=0$" "^blockmap-done$"; do args="$args --expect $e"; done
  # The patterns hold no blanks and no glob characters.
  # shellcheck disable=SC2086
  python3 "$@" --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 120 --reject "$reject" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-blockmap.sh $seq $type $opts $bs" \
      $args > "$work/$name.log" 2>&1 || { cat "$work/$name.log"; echo "$name: FAIL"; exit 1; }
  grep -E "^[a-z0-9-]+=" "$work/$name.log" | tr -d '\r' | sed "s/^/$name: /"
  e2fsck -fn "$img" > "$work/$name.fsck" 2>&1 || { cat "$work/$name.fsck"; echo "$name: e2fsck -fn fails"; exit 1; }
  if [ "$seq" = trunc ]; then
    st=$(debugfs -R "stat /f" "$img" 2>/dev/null)
    echo "$st" | grep -q "Size: $((50 * bs))" && echo "$st" | grep -q "(IND):" && echo "$st" | grep -q "^TOTAL: 14" ||
      { echo "$st"; echo "$name: /f is not 13 blocks under its size with its indirect block"; exit 1; }
  elif [ "$seq" = jtrunc ]; then
    st=$(debugfs -R "stat /j" "$img" 2>/dev/null)
    echo "$st" | grep -q "Size: 0" && echo "$st" | grep -q "Blockcount: 0" ||
      { echo "$st"; echo "$name: /j is not empty"; exit 1; }
  fi
  echo "$name: ok"
}
# The data modes and block sizes of ext3 and of ext4 without extents.
run_case trunc-1k trunc ext4 rw 1024 16M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case trunc-4k trunc ext4 rw 4096 16M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case trunc-ext3-journal trunc ext3 data=journal 1024 16M "mkfs.ext3" "$@"
run_case jtrunc-ext3 jtrunc ext3 rw 1024 128M "mkfs.ext3 -J size=1" "$@"
run_case fill-ext3-1k fill ext3 rw 1024 40M "mkfs.ext3" "$@"
run_case fill-ext3-4k fill ext3 rw 4096 40M "mkfs.ext3" "$@"
run_case fill-noextent fill ext4 rw 1024 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case enospc-ext3 enospc ext3 rw 1024 40M "mkfs.ext3" "$@"
run_case enospc-ext3-4k enospc ext3 rw 4096 40M "mkfs.ext3" "$@"
run_case enospc-noextent enospc ext4 nodelalloc 1024 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case enospc-noextent-da enospc ext4 rw 1024 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case enospc-noextent-da-4k enospc ext4 rw 4096 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case nopool-1k nopool ext4 nodelalloc 1024 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case nopool-4k nopool ext4 nodelalloc 4096 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case pending-1k pending ext4 nodelalloc 1024 40M "mkfs.ext4 -O ^extent,^64bit" "$@"
run_case nopool-nojournal nopool ext4 nodelalloc 1024 40M "mkfs.ext4 -O ^extent,^64bit,^has_journal" "$@"
[ -n "$KEEP" ] || rm -rf "$work"
