#!/bin/sh
# Debian's inotifywait and fsnotifywait watching a tmpfs directory while
# busybox creates, renames and removes files in it; each tool's report is
# printed after it is stopped.
/bin/busybox --install -s /bin
mkdir -p /proc /tmp
mount -t proc proc /proc
mount -t tmpfs none /tmp
mkdir /tmp/w
inotifywait -m -e create,delete,moved_to /tmp/w >/tmp/inotify.log 2>&1 &
watcher=$!
sleep 1
touch /tmp/w/a
mv /tmp/w/a /tmp/w/b
rm /tmp/w/b
sleep 1
kill $watcher
wait $watcher
sed 's/^/inotifywait: /' /tmp/inotify.log
fsnotifywait -m -e create,delete,moved_to /tmp/w >/tmp/fsnotify.log 2>&1 &
watcher=$!
sleep 1
touch /tmp/w/c
mv /tmp/w/c /tmp/w/d
rm /tmp/w/d
sleep 1
kill $watcher
wait $watcher
sed 's/^/fsnotifywait: /' /tmp/fsnotify.log
echo "inotify-tools done"
