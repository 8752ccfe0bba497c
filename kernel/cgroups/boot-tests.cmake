# Boot tests of kernel/cgroups/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Control groups through busybox: the cgroup2 mount, a move and
  # /proc/self/cgroup, removal of a populated and an empty group, pids.max
  # refusing the third fork of a shell in the group, a counting loop frozen
  # and thawed, thread-mode refusals, the depth limit, /sys/kernel/cgroup and
  # "cgroup.procs" read two bytes at a time.
  # The CPU controller: weight and bandwidth files with their refusals, two
  # spinners sharing by weight 100:300, a spinner held near 20 % by cpu.max
  # (generous bounds: the guest is emulated on a loaded host).
  nolvo_boot_test(busybox_cgroup_cpu --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/cgroup_cpu.sh"
      --expect "^subtree=cpu$" --expect "^files=cpu.max cpu.stat cpu.weight cpu.weight.nice $"
      --expect "^weight-default=100 nice=0 max=max 100000$"
      --expect "^weight-0=1$" --expect "^weight-10001=1$" --expect "^weight-1=1$"
      --expect "^nice-20=-20 weight=8668$" --expect "^nice20=1$"
      --expect "^max-quota=50000 100000$" --expect "^max-max=max 200000$"
      --expect "^max-999=1$" --expect "^period-999=1$" --expect "^period-1000001=1$" --expect "^max-word=1$"
      --expect "^slice-0=1$" --expect "^slice=1000$"
      --expect "^shares=ok$" --expect "^limited=ok$" --expect "^throttled=counted$"
      --expect "^stat-keys=usage_usec user_usec system_usec nr_periods nr_throttled throttled_usec $"
      --expect "^rmdir=0$" --expect "^cgroup-cpu-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # Version-1 hierarchies through busybox: cpu and cpuacct bound to their
  # own mount with the version-1 files, pid lists and usage, the option
  # refusals, a named hierarchy found again by name, a release agent that
  # leaves a marker when its group empties, and the controllers back on
  # the default hierarchy after the unmount.
  nolvo_boot_test(busybox_cgroup_v1 --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/cgroup_v1.sh"
      --expect "^cgroups-before=cpu\t0\t1\t1$" --expect "^v1-mount=0$"
      --expect "^v1-options=none /mnt/v1 cgroup rw,relatime,cpu,cpuacct 0 0$"
      --expect "^v1-self=1:cpu,cpuacct:/$" --expect "^cgroups-v1=cpu\t1\t1\t1$"
      --expect "^v1-root-files=cgroup.clone_children cgroup.procs cgroup.sane_behavior cpu.cfs_period_us cpu.cfs_quota_us cpu.rt_period_us cpu.rt_runtime_us cpu.shares cpu.stat cpuacct.stat "
      --expect " notify_on_release release_agent tasks $"
      --expect "^self-listed=1 procs-listed=1$" --expect "^tasks-order=sorted$"
      --expect "^shares=1024 quota=-1 period=100000$" --expect "^quota-500=1$" --expect "^period-999=1$"
      --expect "^rt=0 1000000 root-rt=950000$" --expect "^rt-over-global=1$" --expect "^rt-runtime=100000$"
      --expect "^usage=grows$" --expect "^notify-default=0 clone-children=0$"
      --expect "^cpu-elsewhere=255$"
      --expect "cgroup: noprefix used incorrectly$" --expect "^noprefix=255$"
      --expect "cgroup: none used incorrectly$" --expect "^none-with-pids=255$"
      --expect "cgroup: subsys name conflicts with all$" --expect "^all-with-pids=255$"
      --expect "cgroup: Invalid name$" --expect "^bad-name=255$"
      --expect "cgroup: No subsys list or none specified$" --expect "^name-alone=255$"
      --expect "cgroup: Unknown subsys name 'nosuch'$" --expect "^unknown=255$"
      --expect "^named=0$" --expect "^named-again=0$"
      --expect "^named-options=none /mnt/n2 cgroup rw,relatime,name=test 0 0$"
      --expect "^named-self=[0-9]+:name=test:/$"
      --expect "^remount-same=0$" --expect "cgroup: option or name mismatch, new: 0x0 \"other\", old: 0x0 \"test\"$"
      --expect "^remount-other-name=255$" --expect "^rename=0 /mnt/n/q2$" --expect "^rename-across=1$"
      --expect "^agent=/tmp/agent$" --expect "^in-r=2$"
      --expect "^marker=released /r$" --expect "^rmdir-r=0$" --expect "^named-gone=0$"
      --expect "^rmdir-g=0$" --expect "^umount=0$" --expect "^cgroups-after=cpu\t0\t1\t1$"
      --expect "^v2-controllers=cpu io memory pids rdma$" --expect "^cgroup-v1-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_cgroup_no_v1 --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "cgroup_no_v1=cpu,named rdinit=/bin/sh console=ttyS0 -- /t/cgroup_v1.sh off"
      --expect "Disabling cpu control group subsystem in v1 mounts$"
      --expect "cgroup: Disabled controller 'cpu'$" --expect "^off-cpu=255$"
      --expect "No such file or directory$" --expect "^off-named=255$" --expect "^off-pids=0$"
      --expect "^cgroup-v1-off-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_cgroup --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/cgroup.sh"
      --expect "^before-mount=\\[\\]$" --expect "^mount-status=0$" --expect "^root-controllers=cpu io memory pids rdma$"
      --expect "^self=0::/g$" --expect "^g-events=populated 1 frozen 0 $"
      --expect "^rmdir: 'g': Device or resource busy$" --expect "^rmdir-empty=0$"
      --expect "^two-started$" --expect "cgroup: fork rejected by pids controller in /g$"
      --expect "^pids-shell-status=2$" --expect "^pids-current=2$" --expect "^pids-events=max 1$"
      --expect "^pids-after-kill=0$" --expect "^pids-max-32769=1$" --expect "^pids-max=32768$"
      --expect "^frozen-events=populated 1 frozen 1 $" --expect "^frozen-count=still$"
      --expect "^thawed-count=moving$" --expect "^thawed-events=populated 1 frozen 0 $"
      --expect "^t-type=domain threaded a-type=threaded b-type=domain invalid$"
      --expect "^move-invalid=1$" --expect "^move-thread-across=1$"
      --expect "^depth-2=1$" --expect "^max-depth=1$"
      --expect "^cpu-stat=usage_usec [0-9]+ user_usec [0-9]+ system_usec [0-9]+ $"
      --expect "^features=nsdelegate memory_localevents memory_recursiveprot $"
      --expect "^delegate=cgroup.procs cgroup.threads cgroup.subtree_control "
      --expect "^procs-small-reads=4 4$"
      --expect "^cgroup-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # Control-group namespaces through Debian's unshare (busybox's has no
  # -C), with the C library it loads; busybox's su writes as a user who
  # does not own the group's files.
  if(EXISTS ${NOLVO_IPC_SCHED_TOOLS}/usr/bin/unshare AND EXISTS ${NOLVO_LIBC6}/libc.so.6)
    nolvo_boot_suite(cgroup_namespace ARCHIVE user/cgroupns.cpio.gz BUSYBOX SCRIPT user/scripts/cgroupns.sh
        FILES ${busybox_links} usr/bin/unshare=${NOLVO_IPC_SCHED_TOOLS}/usr/bin/unshare
            lib/ld-linux.so.2=${NOLVO_LIBC6}/ld-linux.so.2
            lib/i386-linux-gnu/libc.so.6=${NOLVO_LIBC6}/libc.so.6 DEVICES null
        TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/cgroupns.sh"
        EXPECT "^options=none /sys/fs/cgroup cgroup2 rw,relatime,nsdelegate 0 0$"
               "^outside=0::/g$"
               "^0::/$"
               "Operation not permitted"
               "^ns-max-depth=1$"
               "^ns-procs=0$"
               "No such file or directory"
               "^ns-escape=1$"
               "^max-depth-after=max$"
               "Permission denied"
               "^non-owner=1$"
               "^agent-from-userns=1$"
               "^agent-from-init=0 /sbin/agent$"
               "^cgroupns-done$"
               "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  endif()
endif()

# stress-ng's CPU stressor (two workers on CPU 0) in a cgroup2 group with
# cpu.max "20000 100000": throttled, and well below the whole processor.
set(NOLVO_CGROUP_STRESS_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/cgroup-stress.sh)
nolvo_boot_suite(cgroup_cpu_stress ARCHIVE user/cgroup-stress.cpio.gz BUSYBOX APPLETS mkdir mount sed SCRIPT
    ${NOLVO_CGROUP_STRESS_SCRIPT} PEERS stress-ng DEVICES null zero urandom kmsg
    TIMEOUT 120 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/cgroup-stress.sh"
    EXPECT "^stress-status=0$"
           "^stress-limited=ok$"
           "^stress-throttled=counted$"
           "^cgroup-stress-done$"
           "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
    REJECT "BUG:"
           "Oops")

# Debian's i386 programs as peers (unpacked by tools/setup.sh): the static
# and the dynamic busybox, the C library's loader and libraries, and the
# harness as the first program.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BUSYBOX_DYN} AND EXISTS ${NOLVO_LIBC6}/libc.so.6)
  nolvo_boot_suite(peers NO_TEST SCRIPT ${PROJECT_BINARY_DIR}/user/peers
      FILES bin/busybox=${NOLVO_BUSYBOX} dyn/busybox=${NOLVO_BUSYBOX_DYN}
          lib/ld-linux.so.2=${NOLVO_LIBC6}/ld-linux.so.2 lib/i386-linux-gnu/libc.so.6=${NOLVO_LIBC6}/libc.so.6
          lib/i386-linux-gnu/libresolv.so.2=${NOLVO_LIBC6}/libresolv.so.2)
  add_test(NAME user.peers
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
              --user peers --initrd ${PROJECT_BINARY_DIR}/user/peers.cpio.gz --name user.peers
              --results ${PROJECT_BINARY_DIR}/test-results/user.peers.count)
  set_tests_properties(user.peers PROPERTIES TIMEOUT 120 LABELS user)
  # Debian's chrt and taskset (tools/debian-ipc-sched-tools.sh) beside
  # busybox's renice and taskset, on the scheduling calls.
  set(NOLVO_SCHED_TOOLS ${PROJECT_BINARY_DIR}/debian-ipc-sched-tools/usr/bin)
  if(EXISTS ${NOLVO_SCHED_TOOLS}/chrt AND EXISTS ${NOLVO_SCHED_TOOLS}/taskset)
    nolvo_boot_suite(sched_peers NO_TEST BUSYBOX APPLETS true sleep renice SCRIPT
        ${PROJECT_BINARY_DIR}/user/peers
        FILES bin/chrt=${NOLVO_SCHED_TOOLS}/chrt bin/taskset=${NOLVO_SCHED_TOOLS}/taskset
            lib/ld-linux.so.2=${NOLVO_LIBC6}/ld-linux.so.2
            lib/i386-linux-gnu/libc.so.6=${NOLVO_LIBC6}/libc.so.6 DEVICES null)
    add_test(NAME user.peers@sched
        COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
                --user peers --initrd ${PROJECT_BINARY_DIR}/user/sched-peers.cpio.gz --name user.peers@sched
                --results ${PROJECT_BINARY_DIR}/test-results/user.peers@sched.count --cmdline "-- sched")
    set_tests_properties(user.peers@sched PROPERTIES TIMEOUT 120 LABELS user)
    # Debian's chrt in control groups: refused (-1) in a cgroup2 group,
    # which has no real-time run time, and in a version-1 group until it
    # is given some.
    set(rt_links)
    foreach(applet sh cat echo mkdir mount umount rmdir sleep true)
      list(APPEND rt_links bin/${applet}=symlink:busybox)
    endforeach()
    nolvo_boot_suite(cgroup_rt_chrt ARCHIVE user/cgroup-rt.cpio.gz SCRIPT user/scripts/cgroup_rt.sh
        FILES bin/busybox=${NOLVO_BUSYBOX} ${rt_links} bin/chrt=${NOLVO_SCHED_TOOLS}/chrt
            lib/ld-linux.so.2=${NOLVO_LIBC6}/ld-linux.so.2
            lib/i386-linux-gnu/libc.so.6=${NOLVO_LIBC6}/libc.so.6 DEVICES null
        TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/cgroup_rt.sh"
        EXPECT "^chrt-in-group=1$"
               "^chrt-at-root=0$"
               "^rt-move=1$"
               "^v1-mount=0$"
               "^v1-rt=0 1000000$"
               "^v1-chrt-no-runtime=1$"
               "^v1-chrt-with-runtime=0$"
               "^v1-runtime-busy=1$"
               "^cgroup-rt-done$"
               "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    # With "threadirqs" the serial port's handler runs in "irq/4-ttyS0", a
    # FIFO thread at priority 50 (busybox ps, Debian's chrt -p).
    nolvo_boot_suite(irq_threads BUSYBOX APPLETS awk SCRIPT user/scripts/irq-threads.sh
        FILES ${busybox_links} bin/chrt=${NOLVO_SCHED_TOOLS}/chrt
            lib/ld-linux.so.2=${NOLVO_LIBC6}/ld-linux.so.2
            lib/i386-linux-gnu/libc.so.6=${NOLVO_LIBC6}/libc.so.6 DEVICES null
        TIMEOUT 40 CMDLINE "rdinit=/bin/sh console=ttyS0 threadirqs -- /t/irq-threads.sh"
        EXPECT "\\[irq/4-ttyS0\\]$"
               "current scheduling policy: SCHED_FIFO$"
               "current scheduling priority: 50$"
               "^irq-threads-done$")
  endif()
endif()
