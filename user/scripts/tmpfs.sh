#!/bin/sh
# A small tmpfs through busybox: its limits, its type, a refused shrinking
# remount, and space reserved and given back.
mkdir -p /m /proc
mount -t proc proc /proc
mount -t tmpfs -o size=64k,nr_inodes=4,mode=0700 tmpfs /m
stat -c "mode=%a" /m
stat -f -c "type=%t" /m
yes > /m/fill
echo "fill-status=$?"
echo "fill-bytes=$(wc -c < /m/fill)"
rm /m/fill
touch /m/a /m/b /m/c
touch /m/d
echo "fourth-status=$?"
rm /m/a /m/b /m/c
yes | head -c 8192 > /m/small
mount -o remount,size=4k /m
echo "shrink-status=$?"
mount -o remount,size=64k /m
echo "remount-status=$?"
fallocate -l 16384 /m/reserved
echo "fallocate-status=$? size=$(stat -c %s /m/reserved)"
truncate -s 100 /m/reserved
echo "truncate-size=$(stat -c %s /m/reserved)"
df /m | tail -n 1
echo tmpfs-done
