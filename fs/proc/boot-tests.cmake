# Boot tests of fs/proc/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Peers over /proc: the /proc suite's program mounts it and runs busybox's ps, readlink and ls.
  nolvo_boot_suite(busybox_procfs_peers ARCHIVE user/procfs-peers.cpio.gz SCRIPT
      ${PROJECT_BINARY_DIR}/user/procfs
      FILES bin/busybox=${NOLVO_BUSYBOX}
      TIMEOUT 60 CMDLINE "rdinit=/t/procfs console=ttyS0 -- peers"
      EXPECT "^/bin/busybox$"
             "^peer readlink: status 0$"
             "^PID +USER +COMMAND$"
             "^ +1 0 +/t/procfs peers$"
             "^ +2 0 +\\[kthreadd\\]$"
             "^peer ps: status 0$"
             "^PID +PPID +PGID +STAT +COMMAND$"
             "^ +[0-9]+ +1 +0 R +{busybox} ps -o pid,ppid,pgid,stat,args$"
             "^peer ps: status 0$"
             "^lrwx------ .* 0 -> /dev/console$"
             "^peer ls: status 0$"
             "^Timer List Version: v0.8$"
             "^peer cat: status 0$"
             "^peer nsenter: status 0$"
             "^ 4: cascade$"
             "^peer cat: status 0$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # busybox top (one batch pass over /proc) and pidof find the shell; pidof
  # is not the last command, which the shell would run in its own place.
  nolvo_boot_test(busybox_top_pidof --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- -c \"mkdir -p /proc && mount -t proc proc /proc && /bin/busybox top -b -n 1 && /bin/busybox pidof sh && echo pidof-done\""
      --expect "^ +PID +PPID +USER +STAT +VSZ +%VSZ +%CPU +COMMAND$"
      --expect "^ +1 +0 +0 +S .* /bin/sh -c mkdir"
      --expect "^ +2 +0 +0 +SW .*\\[kthreadd\\]$"
      --expect "^1$"
      --expect "^pidof-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # /proc, /sys and a tmpfs under busybox's shell, whose applets run through /proc/self/exe.
  nolvo_boot_test(busybox_procfs_script --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/procfs.sh"
      --expect "^exe=/bin/busybox$"
      --expect "^stat-fields=52$"
      --expect "^init= +1 .*/t/procfs.sh$"
      --expect "^fd-console=2$"
      --expect "^status-name=1$"
      --expect "^procfs-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  # /proc/irq: the serial line's directory with its counters and handler.
  nolvo_boot_test(proc_irq --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # "
      --console-send "ls /proc/irq/4\; cat /proc/irq/4/spurious\r"
      --expect "^spurious +ttyS0$" --expect "^count [0-9]+\nunhandled [0-9]+\nlast_unhandled [0-9]+ ms$")
endif()
