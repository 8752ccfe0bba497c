# Boot tests of x86/events (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The emulator's processors have no performance counters: the Intel one
# (no architectural counters) and the AMD one (no AMD driver yet) boot with
# software events only.
foreach(cpu qemu32 max)
  nolvo_boot_test(pmu_software_only_${cpu} --timeout 30 --qemu-args "-cpu ${cpu}"
      --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
      --expect "Performance Events: no PMU driver, software events only\\.$"
      --reject "PMU driver\\.$")
endforeach()

# Hardware events from user space on the register model's Skylake.
nolvo_user_test(perf_hw skylake "pmu_model=skylake")
