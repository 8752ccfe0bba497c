# Shared start of the f2fs boot tests (sourced, not run by itself): tools/f2fs-*-test.sh source it once
# they have read WORKDIR into $work. It puts the host's sbin on PATH, makes a fresh work directory, sets the
# kernel messages that fail a boot ($reject), and defines fsck_ok IMAGE LOG, which fails the test (showing
# fsck.f2fs's output) unless the host's fsck.f2fs accepts the volume without a failed check, and
# fresh_volume IMAGE SIZE, which makes IMAGE a new volume of SIZE (extra_attr, inode_checksum).
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
reject="Oops|BUG:|WARNING:|general protection"
fsck_ok() {
  if ! fsck.f2fs --dry-run "$1" > "$2" 2>&1 || grep -q 'Fail' "$2"; then cat "$2"; exit 1; fi
}
fresh_volume() {
  rm -f "$1"
  truncate -s "$2" "$1"
  mkfs.f2fs -q -f -O extra_attr,inode_checksum "$1"
}
