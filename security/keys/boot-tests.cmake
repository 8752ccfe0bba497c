# Boot tests of security/keys/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's keyutils (tools/debian-keyutils.sh unpacks keyctl and
# request-key with the libraries they load) managing keys: add, print,
# show, search, link, unlink, timeout and revoke, a logon key that cannot
# be printed, and request2 through Debian's /sbin/request-key, once
# instantiating and once leaving a negative key.
nolvo_boot_suite(keyutils BUSYBOX APPLETS cat SCRIPT user/scripts/keyutils.sh PEERS
    keyutils
    FILES t/neg-handler.sh=${PROJECT_SOURCE_DIR}/user/scripts/neg-handler.sh DEVICES null kmsg
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/keyutils.sh"
    EXPECT "^add-status 0$"
           "^print hello$"
           "^show-lists-k1 1$"
           "^search-finds-k1$"
           "^link-status 0$"
           "^unlink-status 0$"
           "^proc-keys-k1 I--Q---     [0-9] perm 3f010000     0     0 user      k1: 5$"
           "^timeout-shown 1$"
           "^revoked: .*Key has been revoked"
           "^logon-print-status 1$"
           "^request2-status 0$"
           "^requested payload$"
           "^neg1: .*Required key not available"
           "^neg2: .*Required key not available"
           "^upcalls 1$"
           "^proc-keys-neg I--Q-N-     . +[0-9]+[sm] 3f010000     0     0 user      debug:neg$"
           "^keyutils-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
