# Boot tests of fs/notify/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's i386 inotifywait reporting what busybox does in a watched tmpfs
# directory, and its fsnotifywait driving fanotify (tmpfs reports no
# filesystem id, so marks that report file ids are refused there).
nolvo_boot_suite(inotify_tools BUSYBOX SCRIPT user/scripts/inotify-tools.sh PEERS inotify-tools
    DEVICES null console ttyS0
    TIMEOUT 40 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/inotify-tools.sh"
    EXPECT "^inotifywait: Watches established\\.$"
           "^inotifywait: /tmp/w/ CREATE a$"
           "^inotifywait: /tmp/w/ MOVED_TO b$"
           "^inotifywait: /tmp/w/ DELETE b$"
           "^fsnotifywait: Couldn't watch /tmp/w: No such device$"
           "^inotify-tools done$"
    REJECT "BUG:"
           "WARNING:"
           "Oops")

# Debian's stress-ng fanotify stressor on tmpfs with --verify: the mount
# and filesystem marks on every listed mount report opens, closes, reads
# and writes of its files (user/scripts/fanotify-stress.sh).
set(NOLVO_FANOTIFY_STRESS_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/fanotify-stress.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_STRESS_NG}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/fanotify-stress.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/fanotify-stress.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/fanotify-stress.sh=${NOLVO_FANOTIFY_STRESS_SCRIPT}
              usr/bin/stress-ng=${NOLVO_STRESS_NG}/usr/bin/stress-ng lib/i386-linux-gnu=${NOLVO_STRESS_NG}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2
              dev/null=char:1:3 dev/zero=char:1:5 dev/urandom=char:1:9 dev/kmsg=char:1:11 dev/console=char:5:1
              dev/ttyS0=char:4:64
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_FANOTIFY_STRESS_SCRIPT} ${NOLVO_STRESS_NG}/libs.done
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(fanotify_stress_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/fanotify-stress.cpio.gz)
  nolvo_boot_test(fanotify_stress_tmpfs --timeout 90 --memory 256M
      --initrd ${PROJECT_BINARY_DIR}/user/fanotify-stress.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/fanotify-stress.sh"
      --expect "fanotify: [1-9][0-9]* open, [1-9][0-9]* close write, [1-9][0-9]* close nowrite, [1-9][0-9]* access, [1-9][0-9]* modify"
      --expect "metrics-check: all stressor metrics validated and sane|successful run completed"
      --expect "^fanotify-stress exit 0$"
      --reject "fail:" --reject "BUG:" --reject "WARNING:" --reject "Oops")
endif()
