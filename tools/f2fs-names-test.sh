#!/bin/sh
# Name operations on a read-write f2fs: the host's mkfs.f2fs makes a 128 MiB volume, the guest runs
# user/scripts/f2fs-names.sh on it (creates and renames in one directory, mv, ln, rm -r, truncate,
# chmod, chown, small inline directories, a 20 MB file, half of 1000 files deleted), and the host's
# fsck.f2fs --dry-run must accept it; dump.f2fs shows the small directories inline (flag 0x04) and a
# second boot reads everything back, deletes some of it and unmounts, and fsck.f2fs checks it again.
# Usage: tools/f2fs-names-test.sh WORKDIR INITRD COUNT -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
count=$3
shift 4
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
img=$work/names.img
truncate -s 128M "$img"
mkfs.f2fs -q -f -O extra_attr,inode_checksum,flexible_inline_xattr "$img"
# The host's fsck.f2fs must exit 0 and report no failed check.
fsck_ok() {
  if ! fsck.f2fs --dry-run "$img" > "$1" 2>&1 || grep -q 'Fail' "$1"; then cat "$1"; exit 1; fi
}
reject="Oops|BUG:|WARNING:|general protection|run fsck"
python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" \
  --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-names.sh write $count" \
  --expect '^mount=0$' --expect '^mkdir=0$' --expect "^created=$count\$" --expect '^mv-dir=0$' \
  --expect '^mv-across=0$' --expect '^mv-replace=0$' --expect "^renamed=$count\$" \
  --expect "^renamed-ls=$((count - 2))\$" \
  --expect "^left=$((count - 2)) other=x\$" --expect '^ln=0 links=2 y=hello$' \
  --expect '^symlink=0 target=../other/x via=hello$' --expect '^mknod=0$' --expect '^rmdir=0$' \
  --expect '^inline-inos=[0-9]+ [0-9]+ [0-9]+$' --expect '^rmdir-nonempty=1$' --expect '^big=0$' --expect '^truncate=0 size=5000$' \
  --expect '^truncate-grow=0 size=100000$' --expect '^chmod=0 mode=640$' --expect '^chown=0 owner=12:34$' \
  --expect '^xattr-ino=[0-9]+$' --expect '^set-small=0$' --expect '^set-exists=-17$' --expect '^set-same=0$' \
  --expect '^get-small=3$' --expect '^set-big=0$' --expect '^get-big=600$' --expect '^get-short=-34$' \
  --expect '^set-trusted=0$' --expect '^get-missing=-61$' --expect '^remove-missing=-61$' \
  --expect '^replace-missing=-61$' --expect '^advise-cold=0$' --expect '^advise-bad=-22$' --expect '^advise=3$' \
  --expect '^list=user.k user.big trusted.t $' \
  --expect '^name-to-handle=0$' --expect '^handle-type=1$' --expect '^open-by-handle=0$' \
  --expect '^handle-read=hello$' --expect '^open-stale=-116$' \
  --expect '^open-direct=0$' --expect '^write-aligned=8192$' --expect '^read-aligned=8192$' \
  --expect '^write-512=512$' --expect '^read-512=512$' --expect '^write-odd=-22$' --expect '^read-odd-buffer=-22$' \
  --expect '^read-eof=0$' --expect '^write-append=4096$' --expect '^size-after=20480$' \
  --expect '^mmap=0$' --expect '^tail-zero=1$' --expect '^msync=0$' --expect '^munmap=0$' --expect '^size=6000$' \
  --expect '^bytes=1$' --expect '^mapped-io=[0-9]+ [1-9][0-9]* $' \
  --expect '^rename=-17$' --expect '^rename=0$' --expect '^exchanged=directory:one links=3:2$' \
  --expect '^dotdot=ok$' --expect '^rename=0$' --expect '^whiteout=character special file:0,0 moved=two$' \
  --expect '^tmpfile=0$' --expect '^tmpfile-write=4$' --expect '^tmpfile-link=0$' --expect '^tmp=tmp links=1$' \
  --expect '^thousand=500$' --expect '^rm-r=0 gone=0$' --expect '^sync=0$' --expect '^umount=0$' \
  --expect '^f2fs-names-done$' > "$work/write.log" 2>&1 || { cat "$work/write.log"; exit 1; }
cat "$work/write.log"
fsck_ok "$work/fsck1"
echo "the written volume passes fsck.f2fs"
# The small directories the guest made keep their entries inline (inline flag 0x04).
inos=$(sed -n 's/^inline-inos=//p' "$work/write.log" | tr -d '\r')
for ino in $inos; do
  flags=$(dump.f2fs -i "$ino" "$img" 2>/dev/null | sed -n 's/^i_inline[ \t]*\[0x *\([0-9a-f]*\) :.*/\1/p')
  [ $((0x${flags:-0} & 4)) -eq 4 ] || { echo "directory $ino is not inline (flags 0x$flags)"; exit 1; }
done
echo "inline directories: $inos"
# The attributes outgrew the inline part: the file has an xattr node.
xino=$(sed -n 's/^xattr-ino=//p' "$work/write.log" | tr -d '\r')
xnid=$(dump.f2fs -i "$xino" "$img" 2>/dev/null | sed -n 's/^i_xattr_nid[ \t]*\[0x *\([0-9a-f]*\) :.*/\1/p')
[ $((0x${xnid:-0})) -ne 0 ] || { echo "file $xino has no xattr node"; exit 1; }
echo "xattr node of $xino: 0x$xnid"
python3 "$@" --initrd "$initrd" --memory 256M --reject "$reject" \
  --qemu-args "-drive file=$img,format=raw,if=ide,index=0" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-names.sh check" \
  --expect '^mount=0$' --expect '^thousand=500 t999=file 999$' --expect '^small=a fifo  *f=small-file$' \
  --expect '^y=hello size=100000 owner=12:34$' --expect '^mode=640 links=2$' \
  --expect '^get-small=3$' --expect '^get-big=600$' --expect '^advise=3$' \
  --expect '^list=user.k user.big trusted.t $' --expect '^mapped=MN$' --expect '^big-sum=ok$' \
  --expect '^x1=f g h t $' \
  --expect '^rm=0$' --expect '^umount=0$' --expect '^f2fs-names-done$'
fsck_ok "$work/fsck2"
echo "the volume passes fsck.f2fs after the second boot"
rm -rf "$work"
