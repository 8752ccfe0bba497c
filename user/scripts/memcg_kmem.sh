#!/bin/sh
# Kernel memory of memory groups through busybox, run as the first program
# at 128 MiB without swap:
#   v2: the "slab" figure of a group's memory.stat grows with the files a
#       process of the group creates on tmpfs and shrinks when they go;
#       sockets opened there and their queued datagrams move "slab" and
#       "sock" (/t/memcg_sock); a group held to memory.max by the kernel
#       memory of its files gets its own OOM kill, the shell outside lives.
#   v1: memory.kmem.usage_in_bytes follows the same files, and a
#       memory.kmem.limit_in_bytes makes further file creation fail; once
#       a socket limit is set, sockets count in memory.kmem.tcp.usage_in_bytes.
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /sys /tmp/f
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs none /tmp/f
# Creates empty files /tmp/f/$1<n> as a process of group $2 until $3 exist
# or one fails (status 3; echo, not a special built-in, so a refused
# redirection does not end the shell).
make_files() {
  sh -c 'echo $$ > '"$2"'/cgroup.procs; i=0; while [ $i -lt '"$3"' ]; do echo -n 2>/dev/null > /tmp/f/'"$1"'$i || exit 3; i=$((i + 1)); done'
}
case $1 in
v2)
$B mount -t cgroup2 none /sys/fs/cgroup
cd /sys/fs/cgroup
echo +memory > cgroup.subtree_control
$B mkdir k
slab() { $B awk '$1 == "slab" { print $2 }' k/memory.stat; }
before=$(slab)
make_files n /sys/fs/cgroup/k 400
held=$(slab)
echo "files-slab=$([ $held -gt $((before + 100000)) ] && echo grew)"
$B rm -f /tmp/f/n*
echo "rm-slab=$([ $(slab) -lt $held ] && echo less)"
S=/sys/fs/cgroup/k/memory.stat
sh -c 'echo $$ > /sys/fs/cgroup/k/cgroup.procs; exec /t/memcg_sock '$S' slab '$S' sock 16'
# Only kernel memory grows here: the group's limit ends in its OOM kill.
$B mkdir o
echo 4M > o/memory.max
make_files o /sys/fs/cgroup/o 1000000
echo "files-status=$?"
echo "oom-events=$($B awk '$1 == "oom_kill" || $1 == "oom" { printf "%s %s ", $1, ($2 > 0) }' o/memory.events)"
echo "held=$([ $(cat o/memory.current) -le 4194304 ] && echo yes)"
$B rm -rf /tmp/f 2>/dev/null
echo "shell-survives"
$B rmdir k o
echo "rmdir=$?"
  ;;
v1)
$B mkdir -p /tmp/v1
$B mount -t cgroup -o memory none /tmp/v1
cd /tmp/v1
$B mkdir a
echo "kmem-new=$(cat a/memory.kmem.usage_in_bytes)"
make_files n /tmp/v1/a 400
echo "kmem-usage=$([ $(cat a/memory.kmem.usage_in_bytes) -gt 100000 ] && echo moved)"
echo "kmem-within-usage=$([ $(cat a/memory.kmem.usage_in_bytes) -le $(cat a/memory.usage_in_bytes) ] && echo yes)"
echo 1M > a/memory.kmem.limit_in_bytes
make_files l /tmp/v1/a 1000000
echo "kmem-limited=$?"
echo "kmem-failcnt=$([ $(cat a/memory.kmem.failcnt) -gt 0 ] && echo counted)"
echo "kmem-held=$([ $(cat a/memory.kmem.usage_in_bytes) -le 1048576 ] && echo yes)"
$B rm -rf /tmp/f 2>/dev/null
echo -1 > a/memory.kmem.limit_in_bytes
# Socket memory counts once the group has a socket limit.
echo 64M > a/memory.kmem.tcp.limit_in_bytes
sh -c 'echo $$ > /tmp/v1/a/cgroup.procs; exec /t/memcg_sock /tmp/v1/a/memory.kmem.usage_in_bytes - /tmp/v1/a/memory.kmem.tcp.usage_in_bytes - 16'
echo "shell-survives"
cd /
$B rmdir /tmp/v1/a
echo "rmdir=$?"
  ;;
esac
echo "memcg-done"
