# Boot tests of fs/notify/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's i386 inotifywait reporting what busybox does in a watched tmpfs
# directory, and its fsnotifywait driving fanotify (tmpfs reports no
# filesystem id, so marks that report file ids are refused there).
set(NOLVO_INOTIFY_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/inotify-tools.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_INOTIFY_TOOLS}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/inotify-tools.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/inotify-tools.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/inotify-tools.sh=${NOLVO_INOTIFY_SCRIPT}
              usr/bin/inotifywait=${NOLVO_INOTIFY_TOOLS}/usr/bin/inotifywait
              usr/bin/fsnotifywait=${NOLVO_INOTIFY_TOOLS}/usr/bin/fsnotifywait
              lib/i386-linux-gnu=${NOLVO_INOTIFY_TOOLS}/libs/ lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2
              dev/null=char:1:3 dev/console=char:5:1 dev/ttyS0=char:4:64
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_INOTIFY_SCRIPT} ${NOLVO_INOTIFY_TOOLS}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(inotify_tools_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/inotify-tools.cpio.gz)
  nolvo_boot_test(inotify_tools --timeout 40 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/inotify-tools.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/inotify-tools.sh"
      --expect "^inotifywait: Watches established\\.$"
      --expect "^inotifywait: /tmp/w/ CREATE a$" --expect "^inotifywait: /tmp/w/ MOVED_TO b$"
      --expect "^inotifywait: /tmp/w/ DELETE b$"
      --expect "^fsnotifywait: Couldn't watch /tmp/w: No such device$"
      --expect "^inotify-tools done$"
      --reject "BUG:" --reject "WARNING:" --reject "Oops")
endif()
