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
