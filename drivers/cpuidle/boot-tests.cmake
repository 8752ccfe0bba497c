# Boot tests of drivers/cpuidle/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's cpupower against the test build's idle driver
# ("cpuidle_test.driver=1"): idle-info names the driver, "ladder" and the
# three states; idle-set -d 2 disables HLT-TS (shown DISABLED), -e 2 enables
# it; the idle loop has entered HLT and HLT-TS (the tick on broadcast).
nolvo_boot_suite(cpupower_idle BUSYBOX SCRIPT user/scripts/cpupower-idle.sh PEERS cpupower DEVICES null
    TIMEOUT 60
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet cpuidle_test.driver=1 -- /t/cpupower-idle.sh"
    EXPECT "^CPUidle driver: test_idle$"
           "^CPUidle governor: ladder$"
           "^Number of idle states: 3$"
           "^Available idle states: POLL HLT HLT-TS$"
           "^idle-info 0$"
           "^usage1 [1-9][0-9]* usage2 [1-9][0-9]*$"
           "^Idlestate 2 disabled on CPU 0$"
           "^idle-set-d 0$"
           "^disable2 1$"
           "^HLT-TS \\(DISABLED\\) :$"
           "^idle-set-e 0$"
           "^disable2 0$"
           "^governors ladder $"
           "^cpupower-idle done$"
    REJECT "cpuidle_test: the test idle driver is not registered")

# "cpuidle.off=1": neither the driver nor the governor registers, no
# cpuidle directory appears, and the idle loop keeps its default routine.
if(NOT cpupower_idle_SKIPPED)
  nolvo_boot_suite(cpupower_idle_off ARCHIVE user/cpupower-idle.cpio.gz TIMEOUT 60
      CMDLINE "rdinit=/bin/sh console=ttyS0 quiet cpuidle.off=1 cpuidle_test.driver=1 -- /t/cpupower-idle.sh"
      EXPECT "failed to register cpuidle driver"
             "cpuidle_test: the test idle driver is not registered \\(-19\\)"
             "^Could not determine cpuidle driver$"
             "^CPU 0: No idle states$"
             "^cpupower-idle done$"
      REJECT "cpuidle: using governor")
endif()
