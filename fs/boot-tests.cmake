# Boot tests of fs/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Peers of the mount lists and meminfo: busybox mount lists /proc/mounts,
  # df reads it for a new tmpfs, umount takes the mount away again, and
  # free takes its cache and available columns from /proc/meminfo.
  nolvo_boot_test(busybox_mount_peers --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox && mkdir /proc /m && $B mount -t proc proc /proc && $B mount && $B mount -t tmpfs -o size=1m tmpfs /m && $B df /m && $B umount /m && echo umount $? && $B free\""
      --expect "^proc on /proc type proc \\(rw,relatime\\)$"
      --expect "^tmpfs +1024 +0 +1024 +0% /m$"
      --expect "^umount 0$"
      --expect "^Mem: +[1-9][0-9]* +[0-9]+ +[1-9][0-9]* +[0-9]+ +[1-9][0-9]* +[1-9][0-9]*$"
      --expect "^Swap: +0 +0 +0$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # "read -t" on a silent FIFO opened for reading and writing (which never
  # waits for a writer) times out through poll with nothing read.
  nolvo_boot_test(busybox_read_timeout --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mkfifo /f && read -t 1 x <> /f || echo timed out x=[$x]\""
      --expect "^timed out x=\\[\\]$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # Pipelines, $(...), here-documents, a FIFO with a background writer and
  # a sequential /proc file through a pipe, in one shell script ("quiet", so
  # no kernel line lands inside the script's output).
  nolvo_boot_test(busybox_pipes --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/pipes.sh"
      --expect "^a B c$"
      --expect "^substituted=INNER$"
      --expect "^here-document 3$"
      --expect "^yes-bytes=100000$"
      --expect "^fifo=through-fifo$"
      --expect "^meminfo-bytes=[1-9][0-9]*$"
      --expect "^pipes-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_ramfs_root --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rootfstype=ramfs rdinit=/bin/busybox console=ttyS0 -- stat -f -c %t /"
      --expect "^858458f6$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

# Debian's flock (unpacked by tools/setup.sh with the
# libraries it loads) over whole-file locks: refused beside an exclusive
# holder and beside a shared one, granted beside a shared one when shared.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPC_SCHED_TOOLS}/libs.done)
  nolvo_boot_suite(flock_peers BUSYBOX APPLETS true SCRIPT user/scripts/flock-peers.sh
      FILES usr/bin/flock=${NOLVO_IPC_SCHED_TOOLS}/usr/bin/flock
          lib/i386-linux-gnu=${NOLVO_IPC_SCHED_TOOLS}/libs/
          lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 DEVICES null kmsg
      DEPENDS ${NOLVO_IPC_SCHED_TOOLS}/libs.done
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/flock-peers.sh"
      EXPECT "^exclusive-beside-exclusive 1$"
             "^flock-lines 1$"
             "^holder-status 0$"
             "^shared-beside-shared 0$"
             "^exclusive-beside-shared 1$"
             "^exclusive-alone 0$"
             "^flock-peers-done$"
      REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
