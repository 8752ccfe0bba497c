# Boot tests of x86/events (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The emulator's processors have no performance counters: the Intel one
# (no architectural counters) boots with software events only; the AMD ones
# (families 6 and 16) find counters that drop writes under a hypervisor.
foreach(cpu qemu32)
  nolvo_boot_test(pmu_software_only_${cpu} --timeout 30 --qemu-args "-cpu ${cpu}"
      --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
      --expect "Performance Events: no PMU driver, software events only\\.$"
      --reject "PMU driver\\.$")
endforeach()
foreach(cpu max phenom)
  nolvo_boot_test(pmu_software_only_${cpu} --timeout 30 --qemu-args "-cpu ${cpu}"
      --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
      --expect "Performance Events: PMU not available due to virtualization, using software events only\\.$"
      --reject "PMU driver\\.$")
endforeach()

# Hardware events from user space on the register model's Skylake.
nolvo_user_test(perf_hw skylake "pmu_model=skylake")
# The register model's AMD processor (family 17h) under the emulator's AMD
# processor: core counters, IBS samples through the NMI, amd_l3 CPU-wide.
nolvo_user_test(perf_amd amd17h "pmu_model=amd17h" "-cpu max")

# Debian's stress-ng adds hardware events to its report on the register
# model's Skylake (user/scripts/perf-stress.sh).
nolvo_boot_suite(perf_stress_hw ARCHIVE user/perf-stress-hw.cpio.gz BUSYBOX SCRIPT user/scripts/perf-stress.sh
    PEERS stress-ng DEVICES null zero urandom kmsg console ttyS0
    TIMEOUT 90 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet pmu_model=skylake -- /t/perf-stress.sh"
    EXPECT "^breakpoint +cpu +software$"
           "[0-9,.]+ +CPU Cycles"
           "[0-9,.]+ +Instructions"
           "[0-9,.]+ +Task Clock"
           "^perf-stress exit 0$"
    REJECT "BUG:"
           "WARNING:"
           "Oops")
