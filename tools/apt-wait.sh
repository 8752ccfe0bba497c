#!/bin/sh
# Runs an apt-get command (the set-up's refresh of the package lists, its
# install), waiting while another process holds the package system's lock:
# an upgrade running, another apt-get, another set-up.  apt-get gives up at
# once on a held lock ("Could not get lock ... It is held by process ..."),
# so the command is run again every 2 s, after a message saying which lock
# it waits for and who holds it, for at most NOLVO_APT_WAIT seconds (600 by
# default); then it fails, saying that the lock was still held.  Any other
# outcome is the command's own: its status, and its messages on stderr.
# Usage: tools/apt-wait.sh apt-get ARGS...
set -u
[ $# -gt 0 ] || { echo "usage: tools/apt-wait.sh apt-get ARGS..." >&2; exit 2; }
limit=${NOLVO_APT_WAIT:-600}
step=2
waited=0
err=$(mktemp "${TMPDIR:-/tmp}/apt-wait.XXXXXX") || exit 1
trap 'rm -f "$err"' EXIT
trap 'exit 130' INT TERM
while :; do
  # Its messages in English, to be read here.
  LC_ALL=C "$@" 2>"$err"
  status=$?
  lock=""
  [ "$status" -ne 0 ] && lock=$(sed -n 's/^E: Could not get lock \(\/[^ ]*[^. ]\).*/\1/p' "$err" | head -n 1)
  if [ -z "$lock" ]; then
    cat "$err" >&2
    exit "$status"
  fi
  holder=$(sed -n 's/^E: Could not get lock .*[. ] It is held by \(.*\)$/\1/p' "$err" | head -n 1)
  [ -n "$holder" ] || holder="another process"
  if [ "$waited" -ge "$limit" ]; then
    echo "apt-wait: the package system's lock $lock is still held by $holder after $limit s: giving up (NOLVO_APT_WAIT sets how long to wait)" >&2
    exit 1
  fi
  if [ "$waited" -eq 0 ]; then
    echo "apt-wait: waiting for the package system's lock $lock, held by $holder (an upgrade or another apt-get running), for at most $limit s" >&2
  fi
  sleep "$step"
  waited=$((waited + step))
done
