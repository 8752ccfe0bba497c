# Boot tests of x86/events (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The emulator's processors have no performance counters.  Its P6 models
# (qemu32 and pentium3: models 6 and 7) reach the P6 driver, whose counters
# do not answer under the hypervisor; core2duo (model 15, no architectural
# counters under emulation) is a P6 model the driver does not know; the AMD
# ones (families 6 and 16) find counters that drop writes under a hypervisor.
foreach(cpu qemu32 pentium3)
  nolvo_boot_test(pmu_software_only_${cpu} --timeout 30 --qemu-args "-cpu ${cpu}"
      --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
      --expect "Performance Events: PMU not available due to virtualization, using software events only\\.$"
      --reject "PMU driver\\.$")
endforeach()
nolvo_boot_test(pmu_software_only_core2duo --timeout 30 --qemu-args "-cpu core2duo"
    --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
    --expect "Performance Events: unsupported p6 CPU model 15 no PMU driver, software events only\\.$"
    --reject "PMU driver\\.$")
foreach(cpu max phenom)
  nolvo_boot_test(pmu_software_only_${cpu} --timeout 30 --qemu-args "-cpu ${cpu}"
      --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
      --expect "Performance Events: PMU not available due to virtualization, using software events only\\.$"
      --reject "PMU driver\\.$")
endforeach()

# A family-5 Intel processor (qemu32 with family 5; the emulator's pentium
# cannot start this kernel) has no driver at all.
nolvo_boot_test(pmu_software_only_family5 --timeout 30 --qemu-args "-cpu qemu32,family=5"
    --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
    --expect "Performance Events: no PMU driver, software events only\\.$"
    --reject "PMU driver\\.$")

# The "msr" pmu counts the time-stamp counter under the emulator.
nolvo_user_test(perf_msr)

# The emulator's Netburst (family 15; the miscellaneous enable MSR says
# performance monitoring is not available) boots with software events only.
nolvo_boot_test(pmu_software_only_kvm32 --timeout 30 --qemu-args "-cpu kvm32"
    --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0"
    --expect "Performance Events: unsupported Netburst CPU model 6 no PMU driver, software events only\\.$"
    --reject "PMU driver\\.$")

# Hardware events from user space on the register model's Skylake.
nolvo_user_test(perf_hw skylake "pmu_model=skylake")
# And on the register model's Netburst.
nolvo_user_test(perf_p4 netburst "pmu_model=netburst")
# The same with the debug store and PEBS (record format 0): precise samples.
nolvo_user_test(perf_hw pebs "pmu_model=skylake pmu_model_pebs=1")
# The register model's AMD processor (family 17h) under the emulator's AMD
# processor: core counters, IBS samples through the NMI, amd_l3 CPU-wide.
nolvo_user_test(perf_amd amd17h "pmu_model=amd17h" "-cpu max")

# Debian's stress-ng adds hardware events to its report on the register
# model's Skylake (user/scripts/perf-stress.sh).
nolvo_boot_suite(perf_stress_hw ARCHIVE user/perf-stress-hw.cpio.gz BUSYBOX SCRIPT user/scripts/perf-stress.sh
    PEERS stress-ng DEVICES null zero urandom kmsg console ttyS0
    TIMEOUT 90 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet pmu_model=skylake -- /t/perf-stress.sh"
    EXPECT "^breakpoint +cpu +msr +software$"
           "[0-9,.]+ +CPU Cycles"
           "[0-9,.]+ +Instructions"
           "[0-9,.]+ +Task Clock"
           "^perf-stress exit 0$"
    REJECT "BUG:"
           "WARNING:"
           "Oops")

# The model's counters, trace and branch records advance with its ticks, and
# the cases run their loops for a time of the guest's clock: on the counted
# clock a loaded host cannot give those times fewer ticks.
# Processor trace from user space: on the register model's Skylake with its
# trace ("intel_pt", AUX records of the model's bytes), and under the
# emulator's qemu32 processor, which has no trace.
nolvo_user_test(perf_pt model "pmu_model=skylake pmu_model_pt=1" "${NOLVO_GUEST_CLOCK}")
nolvo_user_test(perf_pt tcg "" "-cpu qemu32")

# The branch trace store from user space: on the register model's Skylake
# with the debug store ("intel_bts" AUX areas, the pseudo-counter's
# refusal), and under the emulator's qemu32 processor, which has neither.
nolvo_user_test(perf_bts model "pmu_model=skylake pmu_model_pebs=1" "${NOLVO_GUEST_CLOCK}")
nolvo_user_test(perf_bts tcg "" "-cpu qemu32")

# Branch stacks from user space: on the register model's Skylake with its
# 32-deep last-branch records, and under the emulator's qemu32 processor,
# which has none.
nolvo_user_test(perf_lbr model "pmu_model=skylake pmu_model_lbr=1" "${NOLVO_GUEST_CLOCK}")
nolvo_user_test(perf_lbr tcg "" "-cpu qemu32")

# The client uncore from user space on the register model's one-core
# Skylake client, which runs without the hypervisor bit (the emulator's
# processors have no uncore: user.perf_bts@tcg).
nolvo_user_test(perf_uncore client "pmu_model=skylake_client")
