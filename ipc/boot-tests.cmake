# Boot tests of ipc/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The widened System V identifiers are announced at the start.
nolvo_boot_test(ipcmni_extend --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "ipcmni_extend"
    --expect "IPCMNI extended to 16777216\\.$"
    --expect "Kernel panic - not syncing: No working init found")
