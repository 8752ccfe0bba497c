# Boot tests of net/wireless-ext/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# /proc/net/wireless without wireless devices: the header with version 22 and no device lines.
nolvo_boot_suite(wireless_proc BUSYBOX SCRIPT user/scripts/wireless-proc.sh
    TIMEOUT 120 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/wireless-proc.sh"
    EXPECT "^Inter-\\| sta-\\|   Quality        \\|   Discarded packets               \\| Missed \\| WE\n face \\| tus \\| link level noise \\|  nwid  crypt   frag  retry   misc \\| beacon \\| 22\nwireless 0 lines 2$"
           "^-r--r--r--\nwireless-proc-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")
