#!/bin/sh
# Debian's inotifywait and fsnotifywait watching a tmpfs directory while
# busybox creates, renames and removes files in it; each tool's report is
# printed after it is stopped.
/bin/busybox --install -s /bin
mkdir -p /proc /tmp
mount -t proc proc /proc
mount -t tmpfs none /tmp
mkdir /tmp/w
# upto LOG PATTERN: waits (3 minutes at the most) until the watcher's LOG
# has a line matching PATTERN, or says it could not watch.
upto() {
  i=0
  while ! grep -qE "$2|^Couldn't watch " "$1" 2>/dev/null && [ $i -lt 900 ]; do sleep 0.2; i=$((i + 1)); done
}
inotifywait -m -e create,delete,moved_to /tmp/w >/tmp/inotify.log 2>&1 &
watcher=$!
upto /tmp/inotify.log '^Watches established\.$'
touch /tmp/w/a
mv /tmp/w/a /tmp/w/b
rm /tmp/w/b
upto /tmp/inotify.log ' DELETE b$'
kill $watcher
wait $watcher
sed 's/^/inotifywait: /' /tmp/inotify.log
fsnotifywait -m -e create,delete,moved_to /tmp/w >/tmp/fsnotify.log 2>&1 &
watcher=$!
upto /tmp/fsnotify.log '^Watches established\.$'
touch /tmp/w/c
mv /tmp/w/c /tmp/w/d
rm /tmp/w/d
upto /tmp/fsnotify.log ' DELETE d$'
kill $watcher
wait $watcher
sed 's/^/fsnotifywait: /' /tmp/fsnotify.log
echo "inotify-tools done"
