# Boot tests of security/keys/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's keyutils (tools/debian-keyutils.sh unpacks keyctl and
# request-key with the libraries they load) managing keys: add, print,
# show, search, link, unlink, timeout and revoke, a logon key that cannot
# be printed, and request2 through Debian's /sbin/request-key, once
# instantiating and once leaving a negative key.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_KEYUTILS}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/keyutils.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/keyutils.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox bin/cat=symlink:busybox
              t/keyutils.sh=${PROJECT_SOURCE_DIR}/user/scripts/keyutils.sh
              t/neg-handler.sh=${PROJECT_SOURCE_DIR}/user/scripts/neg-handler.sh
              bin/keyctl=${NOLVO_KEYUTILS}/bin/keyctl sbin/request-key=${NOLVO_KEYUTILS}/sbin/request-key
              lib/i386-linux-gnu=${NOLVO_KEYUTILS}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3 dev/kmsg=char:1:11
      DEPENDS ${NOLVO_BUSYBOX} ${PROJECT_SOURCE_DIR}/user/scripts/keyutils.sh
              ${PROJECT_SOURCE_DIR}/user/scripts/neg-handler.sh ${NOLVO_KEYUTILS}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(keyutils_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/keyutils.cpio.gz)
  nolvo_boot_test(keyutils --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/keyutils.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/keyutils.sh"
      --expect "^add-status 0$"
      --expect "^print hello$"
      --expect "^show-lists-k1 1$"
      --expect "^search-finds-k1$"
      --expect "^link-status 0$"
      --expect "^unlink-status 0$"
      --expect "^proc-keys-k1 I--Q---     [0-9] perm 3f010000     0     0 user      k1: 5$"
      --expect "^timeout-shown 1$"
      --expect "^revoked: .*Key has been revoked"
      --expect "^logon-print-status 1$"
      --expect "^request2-status 0$"
      --expect "^requested payload$"
      --expect "^neg1: .*Required key not available"
      --expect "^neg2: .*Required key not available"
      --expect "^upcalls 1$"
      --expect "^proc-keys-neg I--Q-N-     . +[0-9]+[sm] 3f010000     0     0 user      debug:neg$"
      --expect "^keyutils-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
