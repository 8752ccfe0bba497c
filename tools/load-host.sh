#!/bin/sh
# Runs a command on a loaded host, to show that the tests hold when the
# machine is busy: N processes that spin (N = twice the cores by default)
# and a build of this tree in a directory of its own, started again each
# time it ends, run beside the command and are stopped when it ends.  The
# command's exit status is the script's.
# Usage: tools/load-host.sh [-n N] [-d DIR] COMMAND [ARGS...]
#   tools/load-host.sh tools/test.sh
#   tools/load-host.sh -n 60 ctest --test-dir build -R '^boot.blkcg$'
# DIR (default: a fresh directory under $TMPDIR) holds the load's copy of
# the tree and its build; it is removed at the end unless it was given.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cores=$(nproc 2>/dev/null || echo 4)
n=$((cores * 2))
dir=
while [ $# -gt 0 ]; do
  case $1 in
  -n) n=$2; shift 2 ;;
  -d) dir=$2; shift 2 ;;
  --) shift; break ;;
  *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: tools/load-host.sh [-n N] [-d DIR] COMMAND [ARGS...]" >&2; exit 2; }
own_dir=
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/nolvo-load.XXXXXX") || exit 1
  own_dir=1
fi
pids=
# Stopping takes every process of the build's session (the build's tool
# runs each compile in a process group of its own, so the session is what
# holds them all) and each spinning process.
stop() {
  for p in $pids; do pkill -KILL -s "$p" 2>/dev/null; kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  pids=
  [ -n "$own_dir" ] && rm -rf "$dir"
}
trap 'stop; exit 130' INT TERM
# The spinning processes stay in the run's own session: where the host's
# scheduler shares the processor between sessions first (autogroups), a
# session of each would give every one of them as much as the whole run,
# and the run would get 1/(N+2) of the machine in place of a process's
# share beside N others.
i=0
while [ $i -lt "$n" ]; do
  sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
# The build: the tree as committed (git archive of HEAD) when it is a
# checkout, else a copy.  It fetches nothing: the Debian libraries the
# kernel links are the run's, linked from the main build tree once all
# three are there (on a fresh clone the run's set-up unpacks them first; a
# fetch of the load's own would contend with it for the package lists'
# lock).
mkdir -p "$dir/src"
if git -C "$top" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  git -C "$top" archive HEAD | tar -x -C "$dir/src"
else
  cp -R "$top/." "$dir/src"
  rm -rf "$dir/src/build"
fi
main_build=${NOLVO_BUILD:-$top/build}
case $main_build in
  /*) ;;
  *) main_build=$(pwd)/$main_build ;;
esac
libs=$main_build/debian-libs/usr/lib/i386-linux-gnu
setsid sh -c '
  while ! { [ -f "$3/libz.a" ] && [ -f "$3/libbz2.a" ] && [ -f "$3/liblzma.a" ]; }; do sleep 2; done
  while :; do
    rm -rf "$1/build"
    mkdir -p "$1/build"
    ln -s "$2/debian-libs" "$1/build/debian-libs"
    cmake -S "$1/src" -B "$1/build" -G Ninja >/dev/null 2>&1 || sleep 5
    cmake --build "$1/build" --target nolvo_image >/dev/null 2>&1 || sleep 5
  done' sh "$dir" "$main_build" "$libs" &
pids="$pids $!"
echo "load-host: $n spinning processes and a build of the tree in $dir beside the run" >&2
[ -f "$libs/libz.a" ] && [ -f "$libs/libbz2.a" ] && [ -f "$libs/liblzma.a" ] ||
  echo "load-host: the build starts once the run's set-up has unpacked Debian's libraries into $main_build/debian-libs" >&2
"$@"
status=$?
stop
exit $status
