#!/bin/sh
# Runs Debian's stress-ng stressors one after another, each alone for 2 s
# (or what its secs_NAME below says) with --verify, and judges each: a "fail:" line, a non-zero exit status,
# no bogo operations (a stressor that skips itself does none) or a kernel
# report in the log (an oops, "BUG:", "WARNING:", a panic) fails it.  The
# run lengths hold at a quarter of the host's speed: a stressor whose set-up
# or single operation takes a good part of 2 s runs 8 s (slow, below).
# The seconds are the guest's, which count its instructions while it runs
# (mm/boot-tests.cmake): a loaded host, which gives the guest less of the
# processor, slows a run without taking its operations.  One TAP line per stressor, then the
# closing "N passed, N failed" line.
# Usage (as the first program, with busybox sh): stress-ng.sh WORD...,
# each WORD a share number, a stressor's name or "waiting" (the stressors
# listed as waiting below).  A share is one of the lists below, what one
# boot runs: mm/boot-tests.cmake boots each share on its own, so that
# the shares run in parallel; keep each to about fifteen stressors.

share_1="fork vfork vforkmany clone exit-group wait zombie daemon session kill prctl spawn exec personality nice
  ptrace pidfd"
share_2="signal sigchld sigpending sigsuspend sigq sigrt sigsegv sigtrap sigabrt sigfpe sigpipe signest bad-altstack
  sigio"
share_3="pipe pipeherd fifo splice tee vm-splice poll ring-pipe switch null zero full urandom getrandom dev"
share_4="mmap mmapfork mmapmany mmapfixed munmap mprotect msync msyncmany remap pagemove rmap fault vm vm-addr vm-segv"
share_5="brk stack stackmmap malloc madvise mremap mmaphuge memfd tmpfs"
share_6="futex mutex pthread mcontend sem race-sched resched nanosleep clock timer itimer hrtimers alarm sleep waitcpu"
share_7="open dup close dir dirdeep dirmany dentry fallocate fpunch fstat getdent chmod chown chdir chattr"
share_8="rename symlink mknod access utime fsize seek readahead io hdd iomix sync-file filename file-ioctl copy-file
  sendfile revio syncload"
share_9="pty procfs sysfs klog env set sysinfo rlimit vdso cap kcmp resources loadavg inotify fanotify dnotify"
share_10="context longjmp fp fp-error priv-instr regs misaligned ioport x86cpuid vecmath vecwide lockbus flushcache
  dekker peterson"
share_11="sysbadaddr sysinval enosys syscall chroot unshare umount bind-mount touch link seccomp"
share_12="mq msg sem-sysv shm-sysv"
share_13="eventfd sigfd timerfd flock lockf locka lockofd fcntl lease aio aiol io-uring"
share_14="affinity yield schedpolicy cyclic membarrier softlockup tlb-shootdown"
share_15="mlock mlockmany mincore mmapaddr icache bigheap oom-pipe"
share_16="seal shm dev-shm ramfs memthrash dynlib far-branch"

# Options of single stressors (opts_NAME; secs_NAME for another run
# length): sizes that fit them into their 2 s and into the guest's tmpfs
# and memory (the defaults write 1 GiB files, grow 256 MiB regions or take
# 512 MiB of shared memory), and --pathological for those stress-ng keeps
# off by default as they might hang a machine.
opts_iomix="--iomix-bytes 32M"
opts_shm="--shm-bytes 2M"
opts_mremap="--mremap-bytes 8M"
opts_mmap="--mmap-bytes 32M"
# clone's first run sets up its table of clones, whose page faults take a
# loaded host most of the run: at most 100 clones.
opts_clone="--clone-max 100"
opts_vm="--vm-bytes 32M"
opts_readahead="--readahead-bytes 16M"
opts_sync_file="--sync-file-bytes 32M"
opts_bind_mount="--pathological"
opts_sysinval="--pathological"
# Stressors that take a system call interrupted by their own end-of-run
# alarm for a failure run to an operation count instead, with a run
# length that only bounds a hung run: no alarm comes.
# - fsize preallocates a 256 KiB file at the start of each round; the
#   alarm landing in it interrupts it (-EINTR, as any pending signal
#   does), and the stressor takes that for a lack of resources (exit
#   status 3).  Its "info:" lines "fallocate unexpectedly succeeded at
#   offset 4294967295" and above are its 64-bit expectations: a 32-bit
#   limit of 0xffffffff is the infinite one, and 64-bit limits with a
#   non-zero upper half become infinite too, so such files grow up to the
#   filesystem's largest size.
# - pty drains every follower it opens (TCSBRK), which fails with -EINTR
#   when a signal is pending, and the stressor reports that as a fail.
# Stressors that counted fewer than about 250 operations in 2 s here (an
# unloaded 15-core host running 15 guests), and vm, whose set-up takes most
# of its 2 s, and readahead, which writes its file first: 8 s each; sigio (a reader and a writer process
# before the first signal): 20 s.
slow="chdir clone dev dev-shm env exec far-branch fp icache itimer link madvise mcontend memfd memthrash
  misaligned mlockmany mmap mmapfixed mmapfork mremap nice oom-pipe pagemove readahead remap resources
  schedpolicy shm spawn stack symlink sync-file syncload sysfs tmpfs unshare vm vm-addr"
opts_fsize="--fsize-ops 300"
secs_fsize=30
opts_pty="--pty-ops 3"
secs_pty=30
# far-branch jumps through code it writes: QEMU translates each new page
# of it, which the guest's counted instructions do not see, so an 8 s run
# took two minutes of the host's time; 40 operations take some seconds.
opts_far_branch="--far-branch-ops 40"
# pipeherd passes one token among 100 processes through a pipe and counts
# what its parent reads last.  On one processor the holder wakes the
# sleeping readers within its first millisecond, too soon for any of them
# to preempt it, then reads its own token back until the 10 ms tick takes
# the processor: the token changes hands about once a tick, so the
# parent's closing read waits up to some 100 ticks, the 1 s the stressor
# allows before it gives up and counts nothing.  Yielding after each
# write hands the token on at every write.
opts_pipeherd="--pipeherd-yield"
# mlockmany and oom-pipe are among those kept off by default.
opts_mlockmany="--pathological"
opts_oom_pipe="--pathological"
# A deadline reservation of 90 % (cyclic's default policy) leaves no room
# for the second one it asks for on one processor: FIFO.
opts_cyclic="--cyclic-policy fifo"
# io-uring unlinks its data file right after opening it, then asks for its
# extended status by the file's own descriptor with the empty-path flag and
# the path name it made, which is not empty: the lookup takes the name.  A
# relative name against a regular file's descriptor fails with -ENOTDIR,
# which the stressor takes for a request this kernel lacks and drops; under
# an absolute temporary directory (the --temp-path /tmp of every run) the
# lookup ignores the descriptor and misses the unlinked name (-ENOENT), a
# "fail:" line on any kernel.  "." (the script runs in /tmp) keeps the name
# relative.
opts_io_uring="--temp-path ."
# seccomp runs 10 s, so that many rounds of its filtered children count.
secs_seccomp=10

# Set-up commands run before a stressor (setup_NAME).  tmpfs fills a file
# the size of a tmpfs's free space, page by page, in each operation: at the
# mounts' default half of the memory one operation took most of 20 s, so
# the tmpfs mounts shrink to 16 MiB for it (the stressors after it in a
# share find them so).  Even so one operation takes some seconds of the
# guest's: it runs to 2 operations, the run length only bounding a hang.
setup_tmpfs="mount -o remount,size=16m /tmp; mount -o remount,size=16m /dev/shm"
opts_tmpfs="--tmpfs-ops 2"
secs_tmpfs=50

# Stressors whose own process SIGKILLs the workers that count its bogo
# operations at the end of a run: sem-sysv's workers bump the shared
# counter with its ready flag cleared around the increment, and a worker
# that a tick preempted inside those three instructions dies there, leaving
# the flag clear.  stress-ng then warns "bogo-ops counter in non-ready
# state, metrics are untrustworthy" and exits with status 7 on any kernel.
# For these, status 7 with that warning and nothing else wrong is its
# count's doubt, not a failure; any other status still fails.
killed_counters="sem-sysv"

# Stressors that refuse to run as root run as "nobody".
unprivileged="exec spawn"

# Waiting for their service (add each to a share when it lands):
#   physpage: /proc/<pid>/pagemap
#   idle-page: page idle tracking (/sys/kernel/mm/page_idle)
#   usersyscall: system-call user dispatch (prctl)
#   inode-flags: a filesystem with inode flags (tmpfs has none)
#   rseq: rseq
#   vm-rw: process_vm_readv and process_vm_writev
#   get: adjtimex and adjtime
#   epoll: sockets (its default domain; --epoll-domain unix with Unix sockets)
#   xattr: extended attributes
#   key: keys and keyrings
#   sock sockpair udp ... (every socket stressor): the network
#   hdd on a block device, loop, rawdev: block devices
# Not for this machine: tsc (an Intel processor), rdrand (RDRAND),
# x86syscall (x86-64 only), cpu-online (a second processor), cache (one
# pass under QEMU's emulation outlasts a minute), opcode (QEMU 7.2 makes
# the stack reads of a far return at user level as supervisor accesses, so
# "lret" with the stack pointer in kernel space takes a page fault of an
# implicit supervisor access from user mode, which oopses), forkheavy
# (its resources, memory files preallocated up to the free memory, take
# most of the 2 s under emulation: some runs count no fork).
waiting="physpage idle-page usersyscall inode-flags rseq vm-rw
  get epoll xattr
  key"

B=/bin/busybox
$B mkdir -p /proc /sys /tmp /dev/shm /dev/pts
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B mount -t tmpfs tmpfs /dev/shm
$B mount -t devpts -o ptmxmode=666 devpts /dev/pts
$B --install -s /bin
chmod 666 /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/tty /dev/ptmx
$B mkdir -p /etc
echo "nobody:x:65534:65534:nobody:/tmp:/bin/sh" >/etc/passwd
echo "nogroup:x:65534:" >/etc/group
# Debian's mount table link: stressors that walk the mounts (fanotify marks each one) read it.
ln -s ../proc/self/mounts /etc/mtab
export PATH=/bin:/usr/bin
cd /tmp || exit 1

list=""
for word in "$@"; do
  case $word in
    [0-9]*) eval "list=\"\$list \$share_$word\"" ;;
    waiting) list="$list $waiting" ;;
    *) list="$list $word" ;;
  esac
done
[ -n "$list" ] || { echo "stress-ng.sh: no stressors named"; exit 2; }

# count_doubt NAME: true when the run's status 7 is only its killed
# counter's doubt (killed_counters above).
count_doubt() {
  [ $status -eq 7 ] || return 1
  case " $killed_counters " in *" $1 "*) ;; *) return 1 ;; esac
  grep -q "bogo-ops counter in non-ready state" /tmp/out
}

# run NAME SECONDS: runs one stressor; leaves its output in /tmp/out, its
# kernel log in /tmp/log, its bogo operations in ops and what was wrong
# with it in why ("" when nothing).
run() {
  eval "opts=\$opts_$(echo "$1" | tr - _)"
  eval "setup=\$setup_$(echo "$1" | tr - _)"
  [ -n "$setup" ] && eval "$setup"
  cmd="stress-ng --$1 1 --verify -t $2 --metrics-brief --temp-path /tmp $opts"
  case " $unprivileged " in
    *" $1 "*) timeout -s KILL 60 su -s /bin/sh nobody -c "$cmd" >/tmp/out 2>&1 ;;
    *) timeout -s KILL 60 $cmd >/tmp/out 2>&1 ;;
  esac
  status=$?
  dmesg -c >/tmp/log
  ops=$(awk -v s="$1" '$1 == "stress-ng:" && $2 == "metrc:" && $4 == s { print $5; exit }' /tmp/out)
  why=""
  if grep -q "fail:" /tmp/out; then why="a fail: line"
  elif [ $status -eq 137 ]; then why="killed after 60 s"
  elif [ $status -ne 0 ] && ! count_doubt "$1"; then why="exit status $status"
  elif [ -z "$ops" ] || [ "$ops" = 0 ]; then why="no bogo ops"
  fi
  if grep -Eq "BUG:|WARNING:|Oops|\[#[0-9]+\]|Kernel panic" /tmp/log; then
    why="${why:+$why, }a kernel report"
  fi
}

dmesg -c >/dev/null
n=0; passed=0; failed=0
for name in $list; do
  n=$((n + 1))
  case " $(echo $slow) " in
    *" $name "*) default=8 ;;
    *) default=2 ;;
  esac
  case $name in sigio) default=20 ;; esac
  eval "secs=\${secs_$(echo "$name" | tr - _):-$default}"
  run "$name" "$secs"
  if [ -z "$why" ]; then
    passed=$((passed + 1))
    echo "ok $n - stress-ng $name: $ops bogo ops"
  else
    failed=$((failed + 1))
    echo "not ok $n - stress-ng $name: $why"
    sed 's/^/# /' /tmp/out
    grep -E -A 20 "BUG:|WARNING:|Oops|\[#[0-9]+\]|Kernel panic" /tmp/log | sed 's/^/# kernel: /'
  fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
