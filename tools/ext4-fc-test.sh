#!/bin/sh
# ext4 fast commits against a killed QEMU, judged by the host's e2fsprogs.
# Boot 1 mounts a fresh "mkfs.ext4 -O fast_commit" image with a long commit
# interval, makes one full commit, fsyncs after an append of new blocks, a
# create, links and an unlink (each a fast commit, counted in "fc_info"), and the runner
# quits QEMU.  A host copy replayed by "e2fsck -E journal_only -y" must pass
# "e2fsck -fn" and hold the same files; boot 2 replays the image itself,
# shows the same sums, fsyncs a file in a new directory (ineligible: a full
# commit) and unmounts, and "e2fsck -fn" passes.
# Then, over the fast-commit area a second killed guest left, the host
# writes a crafted one whose fc_inode record claims 1000 bytes for an inode
# whose table neighbours hold checked files: with no valid fast commit
# before it the mount is refused; after a valid one it mounts, replays only
# that prefix, the neighbours stay intact, and "e2fsck -fn" passes after
# the unmount.  A crafted area holding only a link of k1 and an unlink of
# k3 replays to two names of k1 and k3's inode freed, and "e2fsck -fn"
# passes.  Last, a crash with a truncation to nothing and a preallocation
# past a file's end among the fast commits replays in the next boot (only
# there: e2fsck 1.47.0's own replay of the del-range records that reach the
# end of the block space runs away).
# Usage: tools/ext4-fc-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
here=$(dirname "$0")
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work/src"
echo "first line" > "$work/src/a"
echo "stays" > "$work/src/b"
echo "to be unlinked" > "$work/src/gone"
# k1, k2 and k3 take consecutive inodes (mkfs adds names in order): k2's table neighbours hold k1 and k3.
echo "left neighbour" > "$work/src/k1"
echo "the crafted record's inode" > "$work/src/k2"
echo "right neighbour" > "$work/src/k3"
mkfs.ext4 -q -F -I 256 -O fast_commit -E root_owner=0:0 -d "$work/src" "$work/fc.img" 16M
reject="Oops|BUG:|WARNING:|general protection|Fatal exception"
boot() {
  img=$1
  mode=$2
  shift 2
  python3 "$@" --reject "$reject" --qemu-args "-drive file=$work/$img,format=raw,if=ide,index=0" \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-fc.sh $mode"
}
sums() { tr -d '\r' < "$1" | grep '^sum ' | sort; }
host_sums() {
  for f in a b k1 k1.link k2 k3 new new.link gone gone.keep; do
    if debugfs -R "stat /$f" "$1" 2>/dev/null | grep -q '^Inode:'; then
      echo "sum $f $(debugfs -R "cat /$f" "$1" 2>/dev/null | sha256sum | cut -d' ' -f1)"
    else
      echo "sum $f none"
    fi
  done | sort
}
crash() {
  img=$1
  how=$2
  commits=$3
  shift 3
  boot "$img" "crash $how" "$@" --timeout 120 --expect "^mount=0$" --expect "^fsync-append=0$" \
      --expect "^fsync-create=0$" --expect "^fsync-link=0$" --expect "^fsync-unlink=0$" --expect "^$commits commits$" \
      --expect "^0 ineligible$" \
      --expect "^crash-ready$" --sendkey-ready "^crash-ready$" --monitor-command quit > "$work/$img.crash.log" || {
    cat "$work/$img.crash.log"; exit 1; }
}
cp "$work/fc.img" "$work/craft.img"
cp "$work/fc.img" "$work/trunc.img"

# 1. The crash after four fast commits.
crash fc.img plain 4 "$@"
cat "$work/fc.img.crash.log"
sums "$work/fc.img.crash.log" > "$work/want"
grep -q '^sum new [0-9a-f]' "$work/want" && grep -q '^sum gone none$' "$work/want" &&
  grep -q '^sum gone.keep [0-9a-f]' "$work/want" || {
  cat "$work/want"; echo "the guest's own view is wrong"; exit 1; }
dumpe2fs -h "$work/fc.img" 2>/dev/null | grep -q needs_recovery || { echo "fc.img does not need recovery"; exit 1; }

# 2. The host's replay of a copy.
cp "$work/fc.img" "$work/copy.img"
e2fsck -E journal_only -y "$work/copy.img" > "$work/fsck-journal" 2>&1 || {
  cat "$work/fsck-journal"; echo "e2fsck -E journal_only -y exits $?"; exit 1; }
e2fsck -fn "$work/copy.img" > "$work/fsck-copy" 2>&1 || {
  cat "$work/fsck-copy"; echo "e2fsck -fn after the host's replay exits $?"; exit 1; }
host_sums "$work/copy.img" > "$work/host"
cmp -s "$work/want" "$work/host" || { diff "$work/want" "$work/host"; echo "the host's replay differs"; exit 1; }
echo "the host's e2fsck replays the fast commits: the same files"

# 3. The next boot's replay.
boot fc.img replay "$@" --timeout 120 --expect "^mount=0$" --expect "^fsync-mkdir=0$" --expect "^1 ineligible$" \
    --expect "^umount=0$" --expect "^fc-done$" \
    > "$work/replay.log" || { cat "$work/replay.log"; exit 1; }
cat "$work/replay.log"
sums "$work/replay.log" > "$work/got"
cmp -s "$work/want" "$work/got" || { diff "$work/want" "$work/got"; echo "the guest's replay differs"; exit 1; }
e2fsck -fn "$work/fc.img" > "$work/fsck-replayed" 2>&1 || {
  cat "$work/fsck-replayed"; echo "e2fsck -fn after the guest's replay exits $?"; exit 1; }
echo "the guest replays the fast commits: the same files, e2fsck -fn passes"

# 4. A crafted fast-commit area over what a second killed guest left.
ino=$(debugfs -R "stat /k2" "$work/craft.img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
n1=$(debugfs -R "stat /k1" "$work/craft.img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
n2=$(debugfs -R "stat /k3" "$work/craft.img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
[ "$n1" -eq $((ino - 1)) ] && [ "$n2" -eq $((ino + 1)) ] || { echo "inodes k1=$n1 k2=$ino k3=$n2"; exit 1; }
crash craft.img plain 4 "$@"
before=$(host_sums "$work/craft.img" | grep -E '^sum (k1|k2|k3|b) ')
cp "$work/craft.img" "$work/bare.img"
cp "$work/craft.img" "$work/names.img"
python3 "$here/ext4-fc-craft.py" "$work/bare.img" bare "$ino"
boot bare.img refuse "$@" --timeout 120 --expect "JBD2: recovery failed$" --expect "^mount=[1-9][0-9]*$" \
    --expect "^fc-done$" > "$work/bare.log" || { cat "$work/bare.log"; exit 1; }
[ "$(host_sums "$work/bare.img" | grep -E '^sum (k1|k2|k3|b) ')" = "$before" ] || {
  echo "bare: files changed"; exit 1; }
echo "a crafted area with no valid fast commit is refused, the mount fails cleanly"
python3 "$here/ext4-fc-craft.py" "$work/craft.img" prefix "$ino"
boot craft.img refuse "$@" --timeout 120 --expect "^mount=0$" --expect "^umount=0$" --expect "^fc-done$" \
    > "$work/craft.log" || { cat "$work/craft.log"; exit 1; }
cat "$work/craft.log"
[ "$(sums "$work/craft.log" | grep -E '^sum (k1|k2|k3|b) ')" = "$before" ] || {
  sums "$work/craft.log"; echo "$before"; echo "crafted: the neighbours changed"; exit 1; }
e2fsck -fn "$work/craft.img" > "$work/fsck-craft" 2>&1 || {
  cat "$work/fsck-craft"; echo "e2fsck -fn after the crafted replay exits $?"; exit 1; }
echo "a crafted record after a valid fast commit: only the prefix replays, neighbours intact, e2fsck -fn passes"

# A crafted fast commit of a link and an unlink alone: the replay raises k1's
# link count for its new name and frees k3's inode with its last name.
python3 "$here/ext4-fc-craft.py" "$work/names.img" names "$n1" "$n2"
boot names.img refuse "$@" --timeout 120 --expect "^mount=0$" --expect "^umount=0$" --expect "^fc-done$" \
    > "$work/names.log" || { cat "$work/names.log"; exit 1; }
k1=$(sums "$work/names.log" | sed -n 's/^sum k1 //p')
[ -n "$k1" ] && [ "$k1" != none ] && sums "$work/names.log" | grep -qx "sum k1.link $k1" &&
  sums "$work/names.log" | grep -qx "sum k3 none" || {
  cat "$work/names.log"; echo "names: the link or the unlink was not replayed"; exit 1; }
e2fsck -fn "$work/names.img" > "$work/fsck-names" 2>&1 || {
  cat "$work/fsck-names"; echo "e2fsck -fn after the replayed link and unlink exits $?"; exit 1; }
echo "a crafted link and unlink replay: k1 has two names, k3 is gone, e2fsck -fn passes"

# 5. A truncation to nothing (del-range records up to the end of the block space) and blocks preallocated
# past a file's end replayed by the next boot: e2fsck -fn finds those blocks in use.
crash trunc.img truncate 6 "$@"
grep -q '^prealloc=ok' "$work/trunc.img.crash.log" || { cat "$work/trunc.img.crash.log"; echo "no preallocation"; exit 1; }
sums "$work/trunc.img.crash.log" > "$work/want"
grep -q '^sum b e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855$' "$work/want" || {
  cat "$work/want"; echo "b was not emptied"; exit 1; }
boot trunc.img replay "$@" --timeout 120 --expect "^mount=0$" --expect "^umount=0$" --expect "^fc-done$" \
    > "$work/trunc.log" || { cat "$work/trunc.log"; exit 1; }
sums "$work/trunc.log" > "$work/got"
cmp -s "$work/want" "$work/got" || { diff "$work/want" "$work/got"; echo "the truncation's replay differs"; exit 1; }
e2fsck -fn "$work/trunc.img" > "$work/fsck-trunc" 2>&1 || {
  cat "$work/fsck-trunc"; echo "e2fsck -fn after the truncation's replay exits $?"; exit 1; }
echo "a truncation replays: the same files, e2fsck -fn passes"
rm -rf "$work"
