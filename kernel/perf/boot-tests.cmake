# Boot tests of kernel/perf (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

nolvo_user_test(perf_events)

# Debian's stress-ng reports the software and clock events of its CPU
# stressor's workers (user/scripts/perf-stress.sh).
nolvo_boot_suite(perf_stress ARCHIVE user/perf-stress.cpio.gz BUSYBOX SCRIPT user/scripts/perf-stress.sh
    PEERS stress-ng DEVICES null zero urandom kmsg console ttyS0
    TIMEOUT 90 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/perf-stress.sh"
    EXPECT "^breakpoint +msr +software$"
           "^1$"
           "[0-9,.]+ +CPU Clock"
           "[0-9,.]+ +Task Clock"
           "[0-9,.]+ +Page Faults Minor"
           "[0-9,.]+ +Context Switches"
           "^perf-stress exit 0$"
    REJECT "BUG:"
           "WARNING:"
           "Oops")

nolvo_user_test(perf_records)
nolvo_user_test(perf_chain)
nolvo_user_test(hw_breakpoint)

# The AUX area against the test build's AUX PMU.
nolvo_user_test(perf_aux aux "perf_aux_test.enable=1")
