#!/bin/sh
# Host test of tools/apt-wait.sh and of the fetch script that refreshes the
# package lists (tools/debian-libs.sh): while another process holds the
# package system's lock they wait, saying which lock and who holds it, and
# go on once it is free; held past the limit, they fail saying so; any
# other failure is the command's own, at once.  The lock is a stand-in
# apt-get's, and a lock that a process holds in a package-lists directory
# of the test's own, which the real apt-get is pointed at (the host's own
# lists and locks are never touched, and nothing is fetched).
# Usage: tools/test-apt-wait.sh SOURCE-DIR [RESULTS-FILE]
set -u
src=$(cd "$1" && pwd)
results=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/apt-wait-test.XXXXXX") || exit 1
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0
n=0
# check NAME CONDITION...: one case.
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
    sed 's/^/#   /' "$work/err"
  fi
}
has() { grep -q -e "$1" "$work/err"; }
lacks() { ! grep -q -e "$1" "$work/err"; }

# A stand-in apt-get: "update" reports the lists' lock held by process 4242
# for the first $LOCKED runs (the runs counted in $work/runs), then
# succeeds; "download" leaves the three packages' files; "fail" fails as
# apt-get does on anything else.
mkdir -p "$work/bin"
cat > "$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo run >> "$STUB_RUNS"
case $1 in
update)
  if [ "$(wc -l < "$STUB_RUNS")" -le "$LOCKED" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    exit 100
  fi ;;
download) touch zlib1g-dev.deb libbz2-dev.deb liblzma-dev.deb ;;
*) echo "E: Invalid operation $1" >&2; exit 100 ;;
esac
exit 0
EOF
# dpkg knows the i386 architecture; dpkg-deb unpacks each library.
cat > "$work/bin/dpkg" <<'EOF'
#!/bin/sh
[ "$1" = --print-foreign-architectures ] && echo i386
exit 0
EOF
cat > "$work/bin/dpkg-deb" <<'EOF'
#!/bin/sh
mkdir -p "$3/usr/lib/i386-linux-gnu"
case $2 in
*zlib*) touch "$3/usr/lib/i386-linux-gnu/libz.a" ;;
*bz2*) touch "$3/usr/lib/i386-linux-gnu/libbz2.a" ;;
*lzma*) touch "$3/usr/lib/i386-linux-gnu/liblzma.a" ;;
esac
EOF
chmod +x "$work/bin/apt-get" "$work/bin/dpkg" "$work/bin/dpkg-deb"
export STUB_RUNS="$work/runs"
runs() { [ "$(wc -l < "$STUB_RUNS")" -eq "$1" ]; }

# The lock held for two runs: two waits, one message, then the command's success.
: > "$STUB_RUNS"
LOCKED=2 sh "$src/tools/apt-wait.sh" "$work/bin/apt-get" update 2>"$work/err"
status=$?
check "a held lock is waited for, then the command succeeds" [ $status -eq 0 ]
check "the command ran again until the lock was free" runs 3
check "the wait names the lock and its holder, once" [ "$(grep -c \
  "waiting for the package system's lock /var/lib/apt/lists/lock, held by process 4242 (apt-get)" "$work/err")" -eq 1 ]
check "the lock's own messages are not shown" lacks "^E: "

# Another failure: the command's status and message, at once.
: > "$STUB_RUNS"
LOCKED=0 sh "$src/tools/apt-wait.sh" "$work/bin/apt-get" fail 2>"$work/err"
status=$?
check "another failure is the command's own status" [ $status -eq 100 ]
check "and is not waited on" runs 1
check "its message is shown" has "^E: Invalid operation fail$"
check "no wait is announced" lacks "waiting"

# The real apt-get on a lists directory of the test's own, whose lock a
# process holds throughout: after the limit, a failure that says so.
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  mkdir -p "$work/lists/partial"
  python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(600)' "$work/lists/lock" "$work/locked" &
  holder=$!
  i=0
  while [ ! -e "$work/locked" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  NOLVO_APT_WAIT=2 sh "$src/tools/apt-wait.sh" apt-get update -qq -o "Dir::State::Lists=$work/lists" 2>"$work/err"
  status=$?
  check "a lock held past the limit fails" [ $status -ne 0 ]
  check "saying which lock, who holds it and for how long" has \
    "the package system's lock $work/lists/lock is still held by process $holder (python3) after 2 s: giving up"
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=""
else
  n=$((n + 1)); passed=$((passed + 1)); echo "ok $n - a lock held past the limit fails # skip: not root"
  n=$((n + 1)); passed=$((passed + 1)); echo "ok $n - saying which lock # skip: not root"
fi

# The fetch of the kernel's libraries waits for the lists' lock.
: > "$STUB_RUNS"
PATH="$work/bin:$PATH" LOCKED=2 sh "$src/tools/debian-libs.sh" "$work/libs" 2>"$work/err"
status=$?
check "debian-libs.sh waits for the lists' lock and unpacks the libraries" [ $status -eq 0 ]
check "debian-libs.sh says what it waits for" has "waiting for the package system's lock /var/lib/apt/lists/lock"
check "debian-libs.sh left the three libraries" [ -f "$work/libs/usr/lib/i386-linux-gnu/libz.a" ] &&
  [ -f "$work/libs/usr/lib/i386-linux-gnu/libbz2.a" ] && [ -f "$work/libs/usr/lib/i386-linux-gnu/liblzma.a" ]

echo "$passed passed, $failed failed"
[ -n "$results" ] && echo "$passed $failed" > "$results"
[ $failed -eq 0 ]
