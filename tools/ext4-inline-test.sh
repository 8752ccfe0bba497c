#!/bin/sh
# ext4 files and directories kept inside their inodes, judged by the host's
# e2fsprogs.  For 256- and 512-byte inodes (mounts with data=journal and
# nodelalloc, a filesystem without a journal, one without extents and one of
# 4096-byte blocks too) the host makes an
# inline_data filesystem with mkfs.ext4 -d from files of 0, 60, 61, 150 and
# 200 bytes, a two-name directory and an empty one; the guest runs
# user/scripts/ext4-inline.sh (reads, appends within and past the inode, new
# files, a long symlink, directories filled past the inode, removals, moves
# (one over an existing name), a truncate, a shared mapping written,
# fallocate, an append that finds the disk full, a second mount).  Then
# e2fsck -fn must find nothing, every file must have the size and bytes the
# guest wrote, and debugfs stat must show which files and directories are
# still inline.
# Usage: tools/ext4-inline-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
runner_cmd="$*"
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
fail() { echo "$*"; exit 1; }
# The bytes of each file: its host contents, then what the guest appends.
python3 - "$work" <<'EOF'
import hashlib, os, sys
work = sys.argv[1]
tree = os.path.join(work, "tree")
os.makedirs(os.path.join(tree, "small"))
os.makedirs(os.path.join(tree, "emptydir"))
exp = os.path.join(work, "expected")
os.makedirs(exp)
host = {n: bytes(97 + (i * 7 + n) % 26 for i in range(n)) for n in (0, 60, 61, 150, 200)}
final = {0: b"hello", 60: b"a" * 10, 61: b"b" * 300, 150: b"c" * 100, 200: b"d" * 4000}
def line(data):
    return "%d %s" % (len(data), hashlib.md5(data).hexdigest())
new = {"new1": b"new small file\n", "new100": b"e" * 10, "new5000": b"f" * 5000}
falloc = b"g" * 20 + bytes(8192 - 20)
new["falloc"] = falloc
mapped = b"MAPPD" + b"h" * 25
new["mapped"] = mapped
new["full"] = b"k" * 30
for n, data in host.items():
    with open(os.path.join(tree, "f%d" % n), "wb") as f:
        f.write(data)
    with open(os.path.join(exp, "f%d" % n), "wb") as f:
        f.write(data + final[n])
for name, data in new.items():
    with open(os.path.join(exp, name), "wb") as f:
        f.write(data)
# The guest's lines, in the order it prints them.
lines = ["mount=0"]
lines += ["read-f%d=%s" % (n, line(d)) for n, d in host.items()]
lines += [r"ls-small=a b ?", r"cat-small=A B ?", r"ls-empty=\. \.\. ?"]
lines += ["append-f%d=%s" % (n, line(d + final[n])) for n, d in host.items()]
lines += ["new=%s %s %s" % (line(new["new1"]), line(b"e" * 100), line(new["new5000"]))]
lines += ["small-count=42", r"gdir-empty=\. \.\. ?", "gdir=one two ?", "grow6=6", "grow30=30 g0 g29 ?",
          "rm=0 one 41 29", "mv-dir=0 inner one ?", "rmdir-empty=0", "rmdir-full=1", "mv-over=0 over one ?",
          "symlink=91", "truncate=0 %s" % line(new["new100"]), "mapwrite=ok", "mapped=%s" % line(mapped),
          "fallocate=0 %s" % line(falloc), "umount=0", "remount=0"]
lines += ["again-f%d=%s" % (n, line(d + final[n])) for n, d in host.items()]
lines += ["again-new=%s %s %s" % (line(new["new1"]), line(new["new100"]), line(new["new5000"]))]
lines += ["again-symlink=91 %s %s" % (line(falloc), line(mapped)), "again-dirs=one 42 29 inner",
          "again-full=%s" % line(new["full"]), "umount2=0",
          "oops=0", "inline-done"]
with open(os.path.join(work, "expect"), "w") as out:
    for l in lines:
        out.write(l + "\n")
with open(os.path.join(tree, "small", "a"), "w") as f:
    f.write("A\n")
with open(os.path.join(tree, "small", "b"), "w") as f:
    f.write("B\n")
EOF
inline_size() { debugfs -R "stat $2" "$1" 2>/dev/null | sed -n 's/^ *Size of inline data: \([0-9]*\).*/\1/p'; }
for run in 256: 512: 256:data=journal 512:nodelalloc 256-nojournal: 256-noextents: 256-4k:data=journal; do
  isize=${run%%:*}
  opts=${run#*:}
  features=inline_data
  bsize=1024
  case $isize in
    *-nojournal) isize=${isize%-nojournal}; features=inline_data,^has_journal ;;
    # Block-mapped files and directories once the bytes leave the inode.
    *-noextents) isize=${isize%-noextents}; features=inline_data,^extent,^64bit ;;
    # One buffer per page.
    *-4k) isize=${isize%-4k}; bsize=4096 ;;
  esac
  img=$work/inline-$isize.img
  rm -f "$img"
  E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -O $features -I $isize -b $bsize -E root_owner=0:0 \
      -d "$work/tree" "$img" 16M
  [ -n "$(inline_size "$img" /f61)" ] || fail "$run: mkfs did not keep /f61 inline"
  [ -n "$(inline_size "$img" /small)" ] || fail "$run: mkfs did not keep /small inline"
  set --
  while read -r want; do set -- "$@" --expect "^$want\$"; done < "$work/expect"
  python3 $runner_cmd --qemu-args "-drive file=$img,format=raw,if=ide,index=0" --timeout 600 \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-inline.sh $opts" "$@" \
      > "$work/$isize$opts.log" || { cat "$work/$isize$opts.log"; exit 1; }
  grep -E "^[a-z0-9-]+=" "$work/$isize$opts.log" | tr -d '\r'
  e2fsck -fn "$img" > "$work/$isize$opts.fsck" 2>&1 || { cat "$work/$isize$opts.fsck"; fail "$run: e2fsck -fn failed"; }
  echo "$run: e2fsck -fn clean"
  for f in f0 f60 f61 f150 f200 new1 new100 new5000 falloc mapped full; do
    want=$work/expected/$f
    # debugfs dumps a whole inline area: the file is its first i_size bytes.
    n=$(wc -c < "$want" | tr -d ' ')
    size=$(debugfs -R "stat /$f" "$img" 2>/dev/null | sed -n 's/.*Size: \([0-9]*\)$/\1/p' | head -n 1)
    [ "$size" = "$n" ] || fail "$run: /$f has size $size, not $n"
    debugfs -R "dump /$f $work/got" "$img" 2>/dev/null
    head -c "$n" "$work/got" | cmp -s - "$want" || fail "$run: /$f differs from what the guest wrote"
  done
  case $features in
    *^extent*) debugfs -R "stat /f200" "$img" 2>/dev/null | grep -q "^BLOCKS:" ||
        fail "$run: /f200 did not move to a block map on a filesystem without extents" ;;
  esac
  echo "$run: debugfs dumps every file as the guest wrote it"
  # Inline after the run: the grown 60-byte file, the new small files, the
  # new two-name directory; in blocks: what grew past the inode.
  [ "$(inline_size "$img" /f60)" = 70 ] || fail "$run: /f60 is not inline with 70 bytes"
  [ "$(inline_size "$img" /new1)" = 60 ] || fail "$run: /new1 is not inline"
  [ "$(inline_size "$img" /new100)" = 60 ] || fail "$run: /new100 is not inline"
  [ -n "$(inline_size "$img" /gdir)" ] || fail "$run: /gdir is not inline"
  debugfs -R "stat /longlink" "$img" 2>/dev/null | grep -q "Flags: 0x10000000" || fail "$run: /longlink is not inline"
  for f in /f200 /new5000 /falloc /mapped /small /grow; do
    [ -z "$(inline_size "$img" $f)" ] || fail "$run: $f is still inline"
  done
  debugfs -R "ls /gdir" "$img" 2>/dev/null | grep -q " one " || fail "$run: debugfs does not list /gdir/one"
  debugfs -R "ls /small" "$img" 2>/dev/null | grep -q " name-39 " || fail "$run: debugfs does not list /small/name-39"
  echo "$run: debugfs stat and ls agree with the guest"
done
rm -rf "$work"
