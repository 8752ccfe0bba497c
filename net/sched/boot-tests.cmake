# Boot tests of net/sched/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The "net_cls" control-group controller through busybox
# (user/scripts/net-cls.sh): class ids written, truncated, inherited by a
# new group, and a task moved in; the first write turns version-2 socket
# matching off, with its one notice.
nolvo_boot_suite(net_cls BUSYBOX SCRIPT user/scripts/net-cls.sh DEVICES null
    TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/net-cls.sh"
    EXPECT "^mount 0$"
           "^root 0$"
           "^matching-off-before 0$"
           "^matching-off 1$"
           "^a 1048577$"
           "^b-inherits 1048577$"
           "^a-truncated 2 b-keeps 1048577$"
           "^self [0-9]+:net_cls:/a/b$"
           "^b 7$"
           "^matching-off-once 1$"
           "^net-cls-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")
