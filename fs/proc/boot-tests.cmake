# Boot tests of fs/proc/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Peers over /proc: the /proc suite's program mounts it and runs busybox's ps, readlink and ls.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/procfs-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/procfs-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} t/procfs=${PROJECT_BINARY_DIR}/user/procfs
      DEPENDS ${NOLVO_BUSYBOX} ${PROJECT_BINARY_DIR}/user/procfs ${NOLVO_TOOLS}/pack-user-initramfs.py
      VERBATIM)
  add_custom_target(procfs_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/procfs-peers.cpio.gz)
  nolvo_boot_test(busybox_procfs_peers --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/procfs-peers.cpio.gz
      --cmdline "rdinit=/t/procfs console=ttyS0 -- peers"
      --expect "^/bin/busybox$"
      --expect "^peer readlink: status 0$"
      --expect "^PID +USER +COMMAND$" --expect "^ +1 0 +/t/procfs peers$" --expect "^ +2 0 +\\[kthreadd\\]$"
      --expect "^peer ps: status 0$"
      --expect "^PID +PPID +PGID +STAT +COMMAND$" --expect "^ +[0-9]+ +1 +0 R +{busybox} ps -o pid,ppid,pgid,stat,args$"
      --expect "^peer ps: status 0$"
      --expect "^lrwx------ .* 0 -> /dev/console$"
      --expect "^peer ls: status 0$"
      --expect "^Timer List Version: v0.8$" --expect "^peer cat: status 0$"
      --expect "^peer nsenter: status 0$"
      --expect "^ 4: cascade$"
      --expect "^peer cat: status 0$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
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
