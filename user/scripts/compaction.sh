#!/bin/sh
# Compaction seen from user space (busybox sh as the first program): the
# compaction thread in the process list, a write to
# /proc/sys/vm/compact_memory raising the compact_* counters of
# /proc/vmstat, the settings' bounds, and stress-ng's vm stressor with
# --verify while memory is compacted again and again under it (its
# anonymous pages move while it checks them).  TAP lines, then
# "N passed, N failed".
B=/bin/busybox
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B --install -s /bin
export PATH=/bin:/usr/bin
n=0; passed=0; failed=0
check() {  # check NAME CONDITION...
  name=$1; shift
  n=$((n + 1))
  if "$@"; then passed=$((passed + 1)); echo "ok $n - $name"
  else failed=$((failed + 1)); echo "not ok $n - $name"; fi
}
counter() { awk -v k="$1" '$1 == k { print $2 }' /proc/vmstat; }
grows() { [ "$(counter "$1")" -gt "$2" ]; }

check "/proc/vmstat has its 119 lines" sh -c '[ "$(wc -l < /proc/vmstat)" = 119 ] &&
  [ "$(tail -n 1 /proc/vmstat)" = "nr_unstable 0" ] && [ "$(head -n 1 /proc/vmstat | cut -d" " -f1)" = nr_free_pages ]'
check "kcompactd0 runs" sh -c 'cat /proc/[0-9]*/comm | grep -qx kcompactd0'

migrate=$(counter compact_migrate_scanned); free=$(counter compact_free_scanned)
isolated=$(counter compact_isolated); moved=$(counter pgmigrate_success)
echo 1 > /proc/sys/vm/compact_memory
check "compact_memory scans for pages to move" grows compact_migrate_scanned "$migrate"
check "compact_memory scans for free pages" grows compact_free_scanned "$free"
check "compact_memory isolates free pages" grows compact_isolated "$isolated"
check "compact_memory moves pages" grows pgmigrate_success "$moved"
check "compact_memory is write-only" sh -c '! cat /proc/sys/vm/compact_memory 2>/dev/null'

check "extfrag_threshold starts at 500" [ "$(cat /proc/sys/vm/extfrag_threshold)" = 500 ]
check "compaction_proactiveness starts at 20" [ "$(cat /proc/sys/vm/compaction_proactiveness)" = 20 ]
check "extfrag_threshold refuses 1001" sh -c '! echo 1001 > /proc/sys/vm/extfrag_threshold'
check "compaction_proactiveness refuses 101" sh -c '! echo 101 > /proc/sys/vm/compaction_proactiveness'
check "compaction_proactiveness takes 0" sh -c 'echo 0 > /proc/sys/vm/compaction_proactiveness &&
  [ "$(cat /proc/sys/vm/compaction_proactiveness)" = 0 ] && echo 20 > /proc/sys/vm/compaction_proactiveness'

# stress-ng checks its pages while compaction keeps moving them.
moved=$(counter pgmigrate_success)
( i=0; while [ $i -lt 40 ]; do echo 1 > /proc/sys/vm/compact_memory; sleep 0.2; i=$((i + 1)); done ) &
compactor=$!
stress-ng --vm 1 --vm-bytes 8M --verify -t 6 --metrics-brief --temp-path /tmp >/tmp/out 2>&1
status=$?
kill $compactor 2>/dev/null; wait $compactor 2>/dev/null
check "stress-ng vm --verify under compaction" sh -c "[ $status -eq 0 ] && ! grep -q 'fail:' /tmp/out"
[ $status -eq 0 ] || sed 's/^/# /' /tmp/out
check "pages moved under stress-ng" grows pgmigrate_success "$moved"
if dmesg | grep -Eq "BUG:|WARNING:|Oops|\[#[0-9]+\]"; then
  check "no kernel report" false
  dmesg | grep -E -A 20 "BUG:|WARNING:|Oops|\[#[0-9]+\]" | sed 's/^/# kernel: /'
else
  check "no kernel report" true
fi
echo "$passed passed, $failed failed"
