#!/bin/sh
# ext4's extended attributes judged by the host's e2fsprogs: images made by
# tools/make-ext4-xattr-image.py boot with user/scripts/ext4-xattr.sh; after
# each workload e2fsck -fn must find nothing, and debugfs and
# tools/ext4-xattr-entries.py must show where the values went: the inode
# record, one block shared by identical sets (with its reference count), EA
# inodes shared by identical 64 KiB values.  Files whose attributes sit in a
# block, removed (or their last attribute removed) on volumes mkfs made with
# its defaults, leave the journal working and e2fsck clean.  A damaged image
# must be refused with EUCLEAN (-117) and no oops.  A record with too small
# extra fields grows them, moving an in-body attribute to a block.
# Usage: tools/ext4-xattr-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
here=$(dirname "$0")
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
fail() { echo "$*"; exit 1; }
boot() {  # IMG MODE EXPECT...
  img=$1
  mode=$2
  shift 2
  python3 "$runner" $runner_args --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 300 \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-xattr.sh $mode" \
      --expect "^mount=0 ext4$" "$@" --expect "^run=0$" --expect "^umount=0$" --expect "^xattr-done$" \
      > "$work/$mode.log" || { cat "$work/$mode.log"; exit 1; }
  grep -E "^[a-z-]+=" "$work/$mode.log" | tr -d '\r'
}
fsck() {  # IMG NAME
  e2fsck -fn "$1" > "$work/$2.fsck" 2>&1 || { cat "$work/$2.fsck"; fail "$2: e2fsck -fn failed"; }
  echo "$2: e2fsck -fn clean"
}
entries() { python3 "$here/ext4-xattr-entries.py" "$1" "$2"; }
acl() { debugfs -R "stat $2" "$1" 2>/dev/null | sed -n 's/^File ACL: \([0-9]*\).*/\1/p'; }
refcount() { debugfs -R "block_dump -x $2" "$1" 2>/dev/null | sed -n 's/^refcount = \([0-9]*\),.*/\1/p'; }
runner=$1
shift
runner_args="$*"

# In-inode values, blocks, sharing, flags, listing, filling and removal;
# with the journal (ordered and journalled data) and without.
for run in basic:basic nojournal:basic journal:journal; do
  kind=${run%%:*}
  img=$work/$kind.img
  mkfs_kind=basic
  [ $kind = nojournal ] && mkfs_kind=nojournal
  python3 "$here/make-ext4-xattr-image.py" "$img" $mkfs_kind
  boot "$img" ${run#*:} --expect "^create=0$" --expect "^inbody=0 5 1$" --expect "^block=0$" --expect "^both=0 5$" \
      --expect "^list=21 21 2$" --expect "^list-small=-34$" --expect "^flags=-17 -61 -61$" --expect "^same=0 1$" \
      --expect "^name-high=0$" --expect "^shared=0 0 1$" --expect "^unlink-shared=0$" --expect "^full=-28 1 0$" \
      --expect "^removed-get=-61$" --expect "^remove-last=0 -61$"
  fsck "$img" $kind
  entries "$img" /small > "$work/small.entries"
  grep -q '^header=00000000 block=[1-9]' "$work/small.entries" || { cat "$work/small.entries"; fail "small: header"; }
  grep -q '^block 4 t 1200 0$' "$work/small.entries" || fail "$kind: trusted.t not in its block"
  entries "$img" /block | grep -q '^block 1 \\xe9t\\xff 300 0$' || fail "$kind: high name missing"
  debugfs -R "ea_list /block" "$img" 2>/dev/null | grep -q 'user.big (1000)' || fail "$kind: ea_list"
  s1=$(acl "$img" /s1)
  s2=$(acl "$img" /s2)
  s3=$(acl "$img" /s3)
  [ -n "$s1" ] && [ "$s1" != 0 ] && [ "$s1" = "$s2" ] || fail "$kind: s1/s2 do not share a block ($s1 $s2)"
  [ "$s3" != "$s1" ] && [ "$s3" != 0 ] || fail "$kind: s3 kept the shared block"
  [ "$(refcount "$img" "$s1")" = 2 ] || fail "$kind: shared block refcount $(refcount "$img" "$s1"), not 2"
  [ "$(refcount "$img" "$s3")" = 1 ] || fail "$kind: s3 block refcount $(refcount "$img" "$s3"), not 1"
  echo "$kind: debugfs shared block $s1 refcount 2, s3 block $s3 refcount 1"
done
img=$work/basic.img
# Without the user-attribute option.
boot "$img" nouser --expect "^nouser=-95 -95 0$" --expect "^nouser-trusted=1 1200$"
fsck "$img" nouser
# 1024 users of one block, one leaving and another joining, the next one refused the block.
boot "$img" share --expect "^share=0 0 0$" --expect "^share-full=0$"
fsck "$img" share
a=$(acl "$img" /m0001)
[ -n "$a" ] && [ "$a" != 0 ] && [ "$(refcount "$img" "$a")" = 1024 ] ||
    fail "share: block $a refcount $(refcount "$img" "$a")"
[ "$(acl "$img" /m1024)" = "$a" ] || fail "share: m1024 did not join block $a"
[ "$(acl "$img" /m0000)" = 0 ] || fail "share: m0000 kept a block"
b=$(acl "$img" /m1025)
[ "$b" != "$a" ] && [ "$(refcount "$img" "$b")" = 1 ] || fail "share: m1025 block $b"
echo "share: debugfs block $a refcount 1024, m1025 in block $b"

# Attribute blocks freed by an unlink and by removing the last attribute,
# at 4 KiB and 1 KiB blocks with metadata checksums: the journal revokes
# them and goes on.
for kind in default 1k; do
  img=$work/$kind.img
  python3 "$here/make-ext4-xattr-image.py" "$img" $kind
  boot "$img" unlink --expect "^block-files=0 0 0$" --expect "^unlink-block=0 0 -61$" --expect "^writable=0$"
  grep -q "no revoke credit\|Aborting journal\|EXT4-fs error" "$work/unlink.log" && { cat "$work/unlink.log"; fail "$kind: journal"; }
  fsck "$img" unlink-$kind
  for f in /kept /after; do
    [ "$(acl "$img" $f)" != 0 ] || fail "$kind: $f has no attribute block"
  done
  [ "$(acl "$img" /emptied)" = 0 ] || fail "$kind: /emptied kept its attribute block"
  debugfs -R "stat /gone" "$img" 2>&1 | grep -q "File not found" || fail "$kind: /gone still there"
  echo "$kind: attribute blocks freed, journal clean"
done

# EA inodes: 64 KiB values shared by reference count.
img=$work/eainode.img
python3 "$here/make-ext4-xattr-image.py" "$img" eainode
boot "$img" eainode --expect "^create=0$" --expect "^ea-shared=0 0 0$" --expect "^ea-unlink=0$" \
    --expect "^ea-threshold=0$" --expect "^ea-removed=0 0 -61$" --expect "^ea-replace=0 0$" \
    --expect "^ea-block=0 0 0$"
fsck "$img" eainode
ino1=$(entries "$img" /ea1 | awk '$3 == "v" {print $5}')
ino2=$(entries "$img" /ea2 | awk '$3 == "v" {print $5}')
ino5=$(entries "$img" /ea5 | awk '$3 == "v" {print $5 " " $4}')
[ -n "$ino1" ] && [ "$ino1" != 0 ] && [ "$ino1" = "$ino2" ] || fail "ea1/ea2 do not share an EA inode ($ino1 $ino2)"
entries "$img" /ea4 | awk '$3 == "t" && $4 == 4041 && $5 != 0 {ok = 1} END {exit !ok}' || fail "ea4: not in an EA inode"
[ "${ino5#* }" = 30000 ] && [ "${ino5% *}" != "$ino1" ] || fail "ea5: replaced value ($ino5)"
stat=$(debugfs -R "stat <$ino1>" "$img" 2>/dev/null)
# Referenced by ea1, ea2 and the block eb1 and eb2 share.
eb1=$(acl "$img" /eb1)
[ "$eb1" != 0 ] && [ "$(acl "$img" /eb2)" = "$eb1" ] && [ "$(refcount "$img" "$eb1")" = 2 ] || fail "eb1/eb2 block"
entries "$img" /eb1 | grep -q "^block 1 v 65536 $ino1$" || fail "eb1: value not in EA inode $ino1"
echo "$stat" | grep -q 'Version: 0x[0-9a-f]*:00000003' || { echo "$stat"; fail "EA inode $ino1 refcount not 3"; }
echo "$stat" | grep -q 'Size: 65536' || fail "EA inode $ino1 size"
debugfs -R "dump <$ino1> $work/ea.value" "$img" > /dev/null 2>&1
python3 -c "
import sys
v = open(sys.argv[1], 'rb').read()
want = bytes(((i * 7 + 7 + (i >> 8)) & 0xFF) for i in range(65536))
sys.exit(v != want)" "$work/ea.value" || fail "EA inode $ino1 holds the wrong value"
echo "eainode: debugfs EA inode $ino1 shared by ea1, ea2 and block $eb1, refcount 3"

# A record whose extra fields are too small for the mount: its next change
# grows them to 32 bytes, moving the smallest in-body attribute that makes
# room (user.b) to a new block; both values survive.
img=$work/expand.img
python3 "$here/make-ext4-xattr-image.py" "$img" expand
boot "$img" expand
fsck "$img" expand
debugfs -R "stat /x" "$img" 2>/dev/null | grep -q "Size of extra inode fields: 32$" ||
    { debugfs -R "stat /x" "$img"; fail "expand: extra fields did not grow"; }
entries "$img" /x > "$work/x.entries"
grep -q '^ibody 1 a 40 0$' "$work/x.entries" && grep -q '^block 1 b 32 0$' "$work/x.entries" ||
    { cat "$work/x.entries"; fail "expand: attributes not where they belong"; }
for v in a:40 b:32; do
  debugfs -R "ea_get -f $work/x.value /x user.${v%:*}" "$img" > /dev/null 2>&1
  python3 -c "import sys; sys.exit(open(sys.argv[1], 'rb').read() != sys.argv[2].encode() * int(sys.argv[3]))" \
      "$work/x.value" "${v%:*}" "${v#*:}" || fail "expand: user.${v%:*} changed"
done
echo "expand: extra fields 32, user.b moved to the block, values intact"

# Damaged attribute areas.
img=$work/corrupt.img
python3 "$here/make-ext4-xattr-image.py" "$img" corrupt
boot "$img" corrupt --expect "^bad-ibody=-117 -117$" --expect "^bad-block=-117 -117$" --expect "^good=4$" \
    --expect "^reports=[1-9][0-9]* [1-9][0-9]*$" --expect "^oops=0$"
rm -rf "$work"
