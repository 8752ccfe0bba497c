#!/bin/sh
# Builds everything and runs every test; ends with the summed
# "N passed, N failed" line (N counts test cases).
# Usage: tools/test.sh [ctest arguments, e.g. -R ktest.vsprintf]
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NOLVO_BUILD:-$top/build}
"$top/tools/setup.sh" "$build" || exit 1
cmake -S "$top" -B "$build" -G Ninja >/dev/null || exit 1
cmake --build "$build" || exit 1
rm -f "$build"/test-results/*.count
jobs=$(nproc 2>/dev/null || echo 4)
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 180 "$@"
ctest_status=$?
set -- "$build"/test-results/*.count
passed=0; failed=0
for f in "$@"; do
  [ -f "$f" ] || continue
  read -r p q < "$f"
  passed=$((passed + p)); failed=$((failed + q))
done
# A failed test whose own count shows no failed case (a check the host
# makes after the boot, a time-out) counts one.
failed_list=$build/Testing/Temporary/LastTestsFailed.log
if [ $ctest_status -ne 0 ] && [ -f "$failed_list" ]; then
  while IFS=: read -r _ name; do
    f=$build/test-results/$name.count
    [ -f "$f" ] || f=$build/test-results/${name#ktest.}.count
    q=0
    [ -f "$f" ] && read -r _ q < "$f"
    [ "${q:-0}" -gt 0 ] || failed=$((failed + 1))
  done < "$failed_list"
fi
if [ $ctest_status -ne 0 ] && [ $failed -eq 0 ]; then failed=1; fi
# Why each failed test failed, where the end of the output shows it.
if [ $ctest_status -ne 0 ]; then
  echo "Failed tests, with the lines that say why:"
  python3 "$top/tools/failure-lines.py" "$build"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
