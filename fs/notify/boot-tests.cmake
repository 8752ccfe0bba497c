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
nolvo_boot_suite(fanotify_stress_tmpfs ARCHIVE user/fanotify-stress.cpio.gz BUSYBOX SCRIPT user/scripts/fanotify-stress.sh
    PEERS stress-ng DEVICES null zero urandom kmsg console ttyS0
    TIMEOUT 90 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/fanotify-stress.sh"
    EXPECT "fanotify: [1-9][0-9]* open, [1-9][0-9]* close write, [1-9][0-9]* close nowrite, [1-9][0-9]* access, [1-9][0-9]* modify"
           "metrics-check: all stressor metrics validated and sane|successful run completed"
           "^fanotify-stress exit 0$"
    REJECT "fail:"
           "BUG:"
           "WARNING:"
           "Oops")
