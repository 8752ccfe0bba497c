# Boot tests of net/unix/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Busybox's syslogd, logger and netstat as local-socket peers.
nolvo_boot_suite(unix_peers BUSYBOX SCRIPT user/scripts/unix-peers.sh DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet debug_boot_weak_hash -- /t/unix-peers.sh"
    EXPECT "user\\.notice root: hello$"
           "^unix +[0-9]+ +\\[ *\\] +DGRAM +[0-9]+ +/dev/log$"
           "^unix-peers-done$"
    REJECT "BUG:"
           "Oops"
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
