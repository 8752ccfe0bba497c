#!/bin/sh
# Pipelines, command substitution, here-documents and FIFOs in busybox's
# shell, each line's result printed for the boot check to match.
echo a b c | sed 's/b/B/' | grep 'a B c'
echo "substituted=$(echo inner | tr a-z A-Z)"
cat <<END
here-document $((1 + 2))
END
echo "yes-bytes=$(yes | head -c 100000 | wc -c)"
mkfifo /fifo
echo through-fifo > /fifo &
read line < /fifo
wait
echo "fifo=$line"
mkdir -p /proc
mount -t proc proc /proc
echo "meminfo-bytes=$(cat /proc/meminfo | wc -c)"
echo pipes-done
