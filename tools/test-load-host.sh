#!/bin/sh
# Host test of tools/load-host.sh's build on a fresh clone: it fetches
# nothing itself.  While the run's build tree has no Debian libraries yet
# (its set-up is still unpacking them) the load's build has not started;
# once they are there it links them and configures, and no package tool
# ran for it.  The package tools are stand-ins that note each run, so that
# nothing is fetched, and the load is stopped as soon as it configured.
# Usage: tools/test-load-host.sh SOURCE-DIR [RESULTS-FILE]
set -u
src=$(cd "$1" && pwd)
results=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/load-host-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/main"
for tool in apt-get dpkg dpkg-deb; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/tools.log"\nexit 1\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
: > "$work/tools.log"
# The run: the set-up's unpack comes 3 s after the load started; then it
# waits until the load's build has configured (for at most 10 minutes: a
# loaded host configures slowly).
cat > "$work/run.sh" <<'EOF'
work=$1
sleep 3
[ -e "$work/load/build" ] && echo started-early > "$work/early"
libs=$work/main/debian-libs/usr/lib/i386-linux-gnu
mkdir -p "$libs"
touch "$libs/libz.a" "$libs/libbz2.a" "$libs/liblzma.a"
i=0
while [ ! -f "$work/load/build/CMakeCache.txt" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
[ -f "$work/load/build/CMakeCache.txt" ] && [ "$(readlink "$work/load/build/debian-libs")" = "$work/main/debian-libs" ]
EOF
PATH="$work/bin:$PATH" NOLVO_BUILD="$work/main" sh "$src/tools/load-host.sh" -n 0 -d "$work/load" \
  sh "$work/run.sh" "$work" 2>"$work/err"
status=$?
passed=0
failed=0
n=0
check() {
  name=$1
  shift
  n=$((n + 1))
  if "$@"; then
    passed=$((passed + 1))
    echo "ok $n - $name"
  else
    failed=$((failed + 1))
    echo "not ok $n - $name"
    sed 's/^/#   /' "$work/tools.log" "$work/err"
  fi
}
check "the load's build waits for the run's libraries" [ ! -e "$work/early" ]
check "then links them and configures" [ $status -eq 0 ]
check "no package tool ran for the load" [ ! -s "$work/tools.log" ]
check "the load says what its build waits for" grep -q "the build starts once the run's set-up has unpacked" "$work/err"
echo "$passed passed, $failed failed"
[ -n "$results" ] && echo "$passed $failed" > "$results"
[ $failed -eq 0 ]
