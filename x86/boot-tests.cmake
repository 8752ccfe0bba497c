# Boot tests of x86/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# A preset delay-loop value skips the calibration.
nolvo_boot_test(lpj_preset --timeout 20 --cmdline "console=ttyS0 lpj=1000000"
    --expect "Calibrating delay loop \\(skipped\\) preset value\\.\\. 200\\.00 BogoMIPS \\(lpj=1000000\\)$")

# Interrupt modes chosen at start-up: symmetric I/O through the IO-APIC the
# MADT lists (pc and q35), the 8259 alone, virtual wire without IO-APIC, and
# virtual wire without any firmware table.
foreach(machine pc q35)
  # The timer check runs (the runner skips it elsewhere), with QEMU counting
  # instructions so that a loaded host cannot starve it.
  nolvo_boot_test(apic_symmetric_${machine} --timeout 40 --qemu-args "-machine ${machine} ${NOLVO_GUEST_CLOCK}"
      --timer-check --cmdline "apic=verbose"
      --expect "${NOLVO_LINE}IOAPIC\\[0\\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23$"
      --expect "${NOLVO_LINE}ACPI: INT_SRC_OVR \\(bus 0 bus_irq 0 global_irq 2 dfl dfl\\)$"
      --expect "${NOLVO_LINE}APIC: Switch to symmetric I/O mode setup$"
      --expect "${NOLVO_LINE}\\.\\.TIMER: vector=0x30 apic1=0 pin1=2 "
      --expect "VFS: Unable to mount root fs")
  # The calibration is checked against the PM timer; under emulation a
  # loaded host can stretch one of the samples, so either verdict is
  # accepted: the PM timer's within 1 % or the APIC delta adjusted to it.
  nolvo_boot_test(apic_pm_timer_${machine} --timeout 40 --qemu-args "-machine ${machine}"
      --cmdline "apic=verbose"
      --expect "${NOLVO_LINE}\\.\\.\\. PM-Timer delta = [0-9]+$"
      --expect "${NOLVO_LINE}(\\.\\.\\. PM-Timer result ok|APIC delta adjusted to PM-Timer: [0-9]+ \\([0-9]+\\))$")
endforeach()
# The early PCI quirks walk QEMU's own PIIX and ICH9 functions: none of
# them needs a fix, so the firmware's IRQ0 override stays (the timer on
# pin 2).  "acpi_skip_timer_override" drops it: the timer check finds pin 0.
foreach(machine pc q35)
  nolvo_boot_test(early_quirks_${machine} --timeout 40 --qemu-args "-machine ${machine}"
      --cmdline "apic=verbose"
      --expect "${NOLVO_LINE}\\.\\.TIMER: vector=0x30 apic1=0 pin1=2 "
      --reject "Ignoring ACPI timer override" --reject "Reserving Intel graphics memory"
      --expect "VFS: Unable to mount root fs")
endforeach()
nolvo_boot_test(acpi_skip_timer_override --timeout 40 --qemu-args "${NOLVO_GUEST_CLOCK}" --timer-check
    --cmdline "apic=verbose acpi_skip_timer_override"
    --expect "${NOLVO_LINE}\\.\\.TIMER: vector=0x30 apic1=0 pin1=0 apic2=-1 pin2=-1$"
    --expect "VFS: Unable to mount root fs")
nolvo_boot_test(apic_nolapic --timeout 40 --cmdline "nolapic"
    --expect "${NOLVO_LINE}APIC: Keep in PIC mode\\(8259\\)$"
    --expect "VFS: Unable to mount root fs")
nolvo_boot_test(apic_noapic --timeout 40 --cmdline "noapic"
    --expect "${NOLVO_LINE}APIC: Switch to virtual wire mode setup$"
    --expect "VFS: Unable to mount root fs")
# "nolapic" is reported as the reason for PIC mode even without any
# firmware table.
nolvo_boot_test(apic_nolapic_acpi_off --timeout 40 --cmdline "nolapic acpi=off"
    --expect "${NOLVO_LINE}APIC disabled via kernel command line$"
    --expect "${NOLVO_LINE}APIC: Keep in PIC mode\\(8259\\)$"
    --expect "VFS: Unable to mount root fs")
# "lapic" on a processor without an APIC: the base register cannot bring
# one up, CPUID still shows none, and start-up goes on with the noop driver.
nolvo_boot_test(apic_lapic_absent --timeout 40 --qemu-args "-cpu qemu32,-apic" --cmdline "lapic"
    --expect "${NOLVO_LINE}Could not enable APIC!$"
    --expect "${NOLVO_LINE}APIC: switched to apic NOOP$"
    --expect "VFS: Unable to mount root fs")
# A 486 with the 8-byte compare-exchange added (QEMU's 486 has no CMOV):
# kernel code runs without CMOV, identifies the processor and boots to the
# root mount.
nolvo_boot_test(cpu_i486_cx8 --timeout 40 --qemu-args "-cpu 486,+cx8"
    --expect "${NOLVO_LINE}CPU: Intel 486 DX/4 \\(family: 0x4, model: 0x8, stepping: 0x0\\)$"
    --expect "VFS: Unable to mount root fs")
# A Pentium MMX (family 5, no CMOV) identifies itself and boots to the root mount.
nolvo_boot_test(cpu_pentium --timeout 40 --qemu-args "-cpu pentium"
    --expect "${NOLVO_LINE}CPU: Intel Pentium MMX \\(family: 0x5, model: 0x4, stepping: 0x3\\)$"
    --expect "VFS: Unable to mount root fs")
nolvo_boot_test(apic_acpi_off --timeout 40 --cmdline "acpi=off"
    --expect "${NOLVO_LINE}APIC: ACPI MADT or MP tables are not detected$"
    --expect "${NOLVO_LINE}APIC: Switch to virtual wire mode setup with no configuration$"
    --expect "VFS: Unable to mount root fs")

if(EXISTS ${NOLVO_BUSYBOX})
  # Host-made partition tables with the busybox of the disk tests.
  # The processor's topology group and, with "-cpu max", one cache index
  # directory per CPUID cache leaf.
  nolvo_boot_test(cpu_topology_cache --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "-cpu max"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /sys\; $B mount -t sysfs sysfs /sys\; cd /sys/devices/system/cpu/cpu0\; $B grep . topology/* cache/index*/type cache/index*/level\""
      --expect "^topology/core_siblings_list:0$" --expect "^topology/physical_package_id:0$"
      --expect "^topology/thread_siblings:1$"
      --expect "^cache/index0/type:Data$" --expect "^cache/index1/type:Instruction$"
      --expect "^cache/index2/type:Unified$" --expect "^cache/index3/type:Unified$"
      --expect "^cache/index0/level:1$" --expect "^cache/index3/level:3$")
  # The firmware's memory type ranges in /proc/mtrr, one added and removed
  # again by text lines; a processor without MTRRs has no such file.
  nolvo_boot_test(proc_mtrr_pentium3 --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "-cpu pentium3"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"mkdir -p /proc && mount -t proc p /proc && cat /proc/mtrr && echo base=0xf0000000 size=0x100000 type=write-combining >/proc/mtrr && cat /proc/mtrr && echo disable=1 >/proc/mtrr && echo removed && cat /proc/mtrr && ! echo base=0x1000 size=0x1800 type=uncachable >/proc/mtrr && echo misaligned refused\""
      --expect "^reg00: base=0x080000000 \\( 2048MB\\), size= 2048MB, count=1: uncachable$"
      --expect "^reg01: base=0x0f0000000 \\( 3840MB\\), size=    1MB, count=1: write-combining$"
      --expect "^removed$"
      --expect "^misaligned refused$"
      --expect "Attempted to kill init! exitcode=0x00000000$")
  # A processor with MTRRs and a whole PAT programs the full table.
  nolvo_boot_test(pat_configuration_max --timeout 30 --qemu-args "-cpu max" --cmdline "console=ttyS0"
      --expect "x86/PAT: Configuration \\[0-7\\]: WB  WC  UC- UC  WB  WP  UC- WT  $"
      --expect "VFS: Unable to mount root fs")
  # SeaBIOS leaves its video BIOS at 0xc0000: registered as the video ROM.
  # The IO-APIC's register window is reserved under its number.
  nolvo_boot_test(option_roms_iomem --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"mkdir -p /proc && mount -t proc p /proc && cat /proc/iomem\""
      --expect "^000c0000-000c[0-9a-f]{4} : Video ROM$"
      --expect "^  000f0000-000fffff : System ROM$"
      --expect "^fec00000-fec00fff : IOAPIC 0$")
  nolvo_boot_test(proc_mtrr_absent --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "-cpu qemu32"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"mkdir -p /proc && mount -t proc p /proc && test ! -e /proc/mtrr && test -e /proc/cpuinfo && echo no mtrr file\""
      --expect "x86/PAT: MTRRs disabled, skipping PAT initialization too.$"
      --expect "x86/PAT: Configuration \\[0-7\\]: WB  WT  UC- UC  WB  WT  UC- UC  $"
      --expect "^no mtrr file$")
  # PAT's reservations listed in debugfs, read by busybox (the HPET window).
  nolvo_boot_test(busybox_pat_memtype_list --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "-cpu max"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /d\; $B mount -t debugfs none /d\; $B cat /d/x86/pat_memtype_list\""
      --expect "^PAT memtype list:$"
      --expect "^PAT: \\[mem 0x00000000fed00000-0x00000000fed01000\\] uncached-minus$")
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  # Busybox's forced reboot resets the machine (QEMU exits under -no-reboot)
  # with the method the "reboot=" word names, and the reset must be that
  # method's: QEMU's log shows the keyboard controller's reset command or
  # the triple fault, and the firmware (its debug port) never runs again,
  # as it would after a fall-through to the BIOS method.  The keyboard
  # method boots on q35, whose ACPI tables have a reset register (pc's
  # have none), so that a restart that tried ACPI or 0xcf9 first would
  # reset without the controller; the triple fault and 0xcf9 boot without
  # the controller and ACPI, so that nothing but the method named (or the
  # BIOS, which the debug port shows) can reset the machine.
  foreach(row "k;-machine q35;cpu_reset,trace:pckbd_kbd_write_command;--qemu-log-expect;^pckbd_kbd_write_command 0xfe$;--qemu-log-reject;^Triple fault$"
              "t;-machine pc,i8042=off,acpi=off;cpu_reset;--qemu-log-expect;^Triple fault$"
              "pci;-machine pc,i8042=off,acpi=off;cpu_reset;--qemu-log-reject;^Triple fault$")
    list(GET row 0 method)
    list(GET row 1 machine)
    list(GET row 2 log)
    list(SUBLIST row 3 -1 log_checks)
    nolvo_boot_test(reboot_${method} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
        --cmdline "console=ttyS0 reboot=${method}" --memory 256M --console-prompt "^/ # "
        --console-send "reboot -f\r" --expect "reboot: Restarting system$" --expect "reboot: machine restart$"
        --qemu-args "${machine} -device isa-debugcon,iobase=0x402,chardev=bios" --chardev-file bios
        --chardev-reject "^In resume" --qemu-log ${log} ${log_checks}
        --expect-reset --reject "Kernel panic")
  endforeach()
  # The BIOS method leaves protected mode through the real-mode trampoline
  # and jumps to the reset vector: the firmware, seeing shutdown status 0,
  # reports its resume on its debug port (a triple fault never reaches it).
  nolvo_boot_test(reboot_b --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 reboot=b" --memory 256M --console-prompt "^/ # "
      --console-send "reboot -f\r" --expect "reboot: Restarting system$" --expect "reboot: machine restart$"
      --qemu-args "-device isa-debugcon,iobase=0x402,chardev=bios" --chardev-file bios
      --chardev-expect "^In resume \\(status=0\\)$" --expect-reset --reject "Kernel panic")
  # The monitor's NMI has no reason the platform knows: reported and survived,
  # or a panic with unknown_nmi_panic.
  nolvo_boot_test(nmi_unknown_reason --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --sendkey-ready "^/ # " --monitor-command nmi
      --console-prompt "^/ # " --console-send "sleep 2\; echo alive-$((6*7))\r"
      --expect "Uhhuh. NMI received for unknown reason [0-9a-f]{2} on CPU 0.$"
      --expect "Do you have a strange power saving mode enabled\\?$"
      --expect "Dazed and confused, but trying to continue$" --expect "^alive-42"
      --reject "Kernel panic")
  nolvo_boot_test(nmi_unknown_panic --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 unknown_nmi_panic" --memory 256M --sendkey-ready "^/ # " --monitor-command nmi
      --expect "Uhhuh. NMI received for unknown reason [0-9a-f]{2} on CPU 0.$"
      --expect "Kernel panic - not syncing: NMI: Not continuing")
  # The idle routine: MWAIT on Intel processors with MONITOR, HLT with
  # idle=halt on those, polling with idle=poll; the shell sleeps and wakes.
  foreach(row "n270\;" "coreduo\;" "max,vendor=GenuineIntel\;")
    list(GET row 0 cpu)
    string(REGEX REPLACE "[,=]" "_" label "${cpu}")
    nolvo_boot_test(idle_mwait_${label} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
        --cmdline "console=ttyS0" --qemu-args "-cpu ${cpu}" --memory 256M --console-prompt "^/ # "
        --console-send "sleep 1\; echo idle-$((6*7))\r"
        --expect "process: using mwait in idle threads$" --expect "^idle-42")
  endforeach()
  nolvo_boot_test(idle_halt_n270 --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 idle=halt" --qemu-args "-cpu n270" --memory 256M --console-prompt "^/ # "
      --console-send "sleep 1\; echo idle-$((6*7))\r" --expect "^idle-42" --reject "using mwait")
  nolvo_boot_test(idle_poll --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 idle=poll" --memory 256M --console-prompt "^/ # "
      --console-send "sleep 1\; echo idle-$((6*7))\r"
      --expect "process: using polling idle threads$" --expect "^idle-42")
endif()

# Debian's i386 msr-tools and cpuid with their C library (tools/setup.sh
# unpacks them) read the MSR and CPUID devices from a busybox shell.  By
# default writes pass with a complaint (never for MSR 0x1b0); with
# "msr.allow_writes=off" they are refused.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_MSR_TOOLS}/usr/sbin/rdmsr AND EXISTS ${NOLVO_MSR_TOOLS}/usr/bin/cpuid)
  nolvo_boot_suite(msr_tools
      FILES bin/busybox=${NOLVO_BUSYBOX} usr/sbin/rdmsr=${NOLVO_MSR_TOOLS}/usr/sbin/rdmsr
          usr/sbin/wrmsr=${NOLVO_MSR_TOOLS}/usr/sbin/wrmsr usr/bin/cpuid=${NOLVO_MSR_TOOLS}/usr/bin/cpuid
          lib/ld-linux.so.2=${NOLVO_MSR_TOOLS}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_MSR_TOOLS}/lib/i386-linux-gnu/libc.so.6 dev/cpu/0/msr=char:202:0
          dev/cpu/0/cpuid=char:203:0 dev/cpu/microcode=char:10:184
      TIMEOUT 60 CMDLINE
          "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/usr/sbin/rdmsr 0x10 && echo tsc read && /usr/sbin/rdmsr -X 0x1b && /usr/bin/cpuid -1 -r -l 0 && /usr/sbin/wrmsr 0x1b0 0 && ! /usr/sbin/wrmsr 0x6e1 0xffffffffffffffff && echo write failed\""
      EXPECT "^tsc read$"
             "^FEE00900$"
             "^ +0x00000000 0x00: eax=0x[0-9a-f]{8} ebx=0x756e6547 ecx=0x6c65746e edx=0x49656e69$"
             "msr: Write to unrecognized MSR 0x6e1 by wrmsr \\(pid: [0-9]+\\)\\.$"
             "^wrmsr: CPU 0 cannot set MSR 0x000006e1 to 0xffffffffffffffff$"
             "^write failed$"
      REJECT "unrecognized MSR 0x1b0")
  # The CPU-model matrix: the mitigation lines of the boot log and the
  # vulnerability files, read by busybox from sysfs, for each model QEMU's
  # TCG runs this kernel on (';' in a report is matched as '.').
  set(vuln_show "/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys && /bin/busybox grep . /sys/devices/system/cpu/vulnerabilities/*")
  set(ts "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?")
  set(vf "^/sys/devices/system/cpu/vulnerabilities/")
  set(v1_line "${ts}Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization$")
  set(v2_lines --expect "${ts}Spectre V2 : Mitigation: Retpolines$"
      --expect "${ts}Spectre V2 : Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch$"
      --expect "${ts}Spectre V2 : Spectre v2 / SpectreRSB : Filling RSB on VMEXIT$")
  set(v1_file "${vf}spectre_v1:Mitigation: usercopy/swapgs barriers and __user pointer sanitization$")
  set(v2_file "${vf}spectre_v2:Mitigation: Retpolines, STIBP: disabled, RSB filling, PBRSB-eIBRS: Not affected$")
  # Intel family 6 models without a whitelist entry (SSB given as ARG).
  function(nolvo_vulns_intel model ssb)
    if(ssb STREQUAL "Vulnerable")
      set(ssb_line --expect "${ts}Speculative Store Bypass: Vulnerable$")
    else()
      set(ssb_line --reject "Speculative Store Bypass:")
    endif()
    nolvo_boot_test(cpu_vulns_${model} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
        --qemu-args "-cpu ${model}" --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"${vuln_show}\""
        --expect "${v1_line}" ${v2_lines} ${ssb_line}
        --expect "${ts}L1TF: Kernel not compiled for PAE. No mitigation for L1TF$"
        --expect "${ts}MDS: Vulnerable: Clear CPU buffers attempted, no microcode$"
        --expect "${ts}MMIO Stale Data: Unknown: No mitigations$"
        --expect "${vf}itlb_multihit:Processor vulnerable$" --expect "${vf}l1tf:Vulnerable$"
        --expect "${vf}mds:Vulnerable: Clear CPU buffers attempted, no microcode. SMT Host state unknown$"
        --expect "${vf}meltdown:Vulnerable$" --expect "${vf}mmio_stale_data:Unknown: No mitigations$"
        --expect "${vf}retbleed:Not affected$" --expect "${vf}spec_store_bypass:${ssb}$"
        --expect "${v1_file}" --expect "${v2_file}"
        --expect "${vf}srbds:Not affected$" --expect "${vf}tsx_async_abort:Not affected$"
        --reject "TAA:|SRBDS:|RETBleed:")
  endfunction()
  nolvo_vulns_intel(qemu32 "Vulnerable")
  nolvo_vulns_intel(pentium3 "Vulnerable")
  nolvo_vulns_intel(coreduo "Not affected")
  # AMD: only the Spectre variants and, outside families 0xf-0x12, store bypass.
  function(nolvo_vulns_amd model ssb)
    if(ssb STREQUAL "Vulnerable")
      set(ssb_line --expect "${ts}Speculative Store Bypass: Vulnerable$")
    else()
      set(ssb_line --reject "Speculative Store Bypass:")
    endif()
    nolvo_boot_test(cpu_vulns_${model} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
        --qemu-args "-cpu ${model}" --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"${vuln_show}\""
        --expect "${v1_line}" ${v2_lines} ${ssb_line}
        --expect "${vf}itlb_multihit:Not affected$" --expect "${vf}l1tf:Not affected$"
        --expect "${vf}mds:Not affected$" --expect "${vf}meltdown:Not affected$"
        --expect "${vf}mmio_stale_data:Not affected$" --expect "${vf}retbleed:Not affected$"
        --expect "${vf}spec_store_bypass:${ssb}$" --expect "${v1_file}" --expect "${v2_file}"
        --expect "${vf}srbds:Not affected$" --expect "${vf}tsx_async_abort:Not affected$"
        --reject "L1TF:|MDS:|TAA:|MMIO Stale Data:|SRBDS:|RETBleed:")
  endfunction()
  nolvo_vulns_amd(athlon "Vulnerable")
  nolvo_vulns_amd(max "Vulnerable")
  nolvo_vulns_amd(Opteron_G1 "Not affected")
  nolvo_vulns_amd(phenom "Not affected")
  # The early Atom is whitelisted for everything.
  nolvo_boot_test(cpu_vulns_n270 --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
      --qemu-args "-cpu n270" --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"${vuln_show}\""
      --expect "${vf}itlb_multihit:Not affected$" --expect "${vf}l1tf:Not affected$"
      --expect "${vf}mds:Not affected$" --expect "${vf}meltdown:Not affected$"
      --expect "${vf}mmio_stale_data:Not affected$" --expect "${vf}retbleed:Not affected$"
      --expect "${vf}spec_store_bypass:Not affected$" --expect "${vf}spectre_v1:Not affected$"
      --expect "${vf}spectre_v2:Not affected$" --expect "${vf}srbds:Not affected$"
      --expect "${vf}tsx_async_abort:Not affected$"
      --reject "Spectre V|L1TF:|MDS:|TAA:|MMIO Stale Data:|SRBDS:|RETBleed:")
  # With mitigations off nothing is chosen: no mode lines, the files report
  # the unmitigated state.
  nolvo_boot_test(cpu_vulns_mitigations_off --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
      --qemu-args "-cpu qemu32" --cmdline "mitigations=off rdinit=/bin/busybox console=ttyS0 -- sh -c \"${vuln_show}\""
      --expect "${vf}mds:Vulnerable. SMT Host state unknown$"
      --expect "${vf}spectre_v1:Vulnerable: __user pointer sanitization and usercopy barriers only. no swapgs barriers$"
      --expect "${vf}spectre_v2:Vulnerable, STIBP: disabled, PBRSB-eIBRS: Not affected$"
      --reject "Spectre V|MDS:|MMIO Stale Data:")
  # Choices the processor cannot honour fall back to the automatic one;
  # "off" is reported and leaves the mode lines out.
  nolvo_boot_test(cpu_vulns_spectre_v2_eibrs --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
      --qemu-args "-cpu qemu32" --cmdline "spectre_v2=eibrs rdinit=/bin/busybox console=ttyS0 -- sh -c \"${vuln_show}\""
      --expect "${ts}Spectre V2 : eibrs selected but CPU doesn't have eIBRS. Switching to AUTO select$"
      ${v2_lines} --expect "${v2_file}")
  nolvo_boot_test(cpu_vulns_spectre_v2_off --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
      --qemu-args "-cpu qemu32" --cmdline "spectre_v2=off rdinit=/bin/busybox console=ttyS0 -- sh -c \"${vuln_show}\""
      --expect "${ts}Spectre V2 : off selected on command line.$"
      --expect "${vf}spectre_v2:Vulnerable, STIBP: disabled, PBRSB-eIBRS: Not affected$"
      --reject "Spectre V2 : Mitigation|Filling RSB")
  # Microcode: crafted blobs in an uncompressed archive ahead of the
  # compressed one.  Without the hypervisor bit the loader runs; QEMU
  # ignores the load, so a newer patch reports the failed update.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/microcode.cpio
      COMMAND python3 ${NOLVO_TOOLS}/make-microcode-initrd.py ${PROJECT_BINARY_DIR}/user/microcode.cpio
              ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
      DEPENDS ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz ${NOLVO_TOOLS}/make-microcode-initrd.py VERBATIM)
  add_custom_target(microcode_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/microcode.cpio)
  set(ucode_dir /sys/devices/system/cpu)
  set(ucode_bin /kernel/x86/microcode)
  nolvo_boot_test(microcode_intel --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/microcode.cpio
      --qemu-args "-cpu qemu32,-hypervisor"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys && /bin/busybox cat ${ucode_dir}/cpu0/microcode/version && echo 1 > ${ucode_dir}/microcode/reload && echo reload done && ! echo x > ${ucode_dir}/microcode/reload && /bin/busybox cat ${ucode_bin}/GenuineIntel.bin > /dev/cpu/microcode && echo write done && ! /bin/busybox cat ${ucode_bin}/bad-intel.bin > /dev/cpu/microcode && echo bad write refused\""
      --expect "${ts}File kernel/x86/microcode/GenuineIntel.bin.0123456789abcdefghi exceeding MAX_CPIO_FILE_NAME \\[18\\]$"
      --expect "${ts}microcode: sig=0x663, pf=0x1, revision=0x[0-9a-f]+$"
      --expect "${ts}microcode: Microcode Update Driver: v2.2.$"
      --expect "^0x[0-9a-f]+$" --expect "^reload done$"
      --expect "${ts}microcode: CPU0 update to revision 0x20 failed$" --expect "^write done$"
      --expect "${ts}microcode: error! Bad data in microcode data file \\(truncated file\\?\\)$"
      --expect "^bad write refused$")
  nolvo_boot_test(microcode_amd --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/microcode.cpio
      --qemu-args "-cpu phenom,-hypervisor"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys && echo 1 > ${ucode_dir}/microcode/reload && echo reload done && ! /bin/busybox cat ${ucode_bin}/AuthenticAMD.bin > /dev/cpu/microcode && echo write refused\""
      --expect "${ts}microcode: CPU0: patch_level=0x[0-9a-f]{8}$"
      --expect "${ts}microcode: Microcode Update Driver: v2.2.$"
      --expect "^reload done$" --expect "^write refused$")
  # "dis_ucode_ldr", and a hypervisor, keep the loader off: no driver, no files.
  nolvo_boot_test(microcode_disabled --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/microcode.cpio
      --qemu-args "-cpu qemu32,-hypervisor"
      --cmdline "dis_ucode_ldr rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys && ! /bin/busybox ls ${ucode_dir}/microcode && echo no reload file\""
      --expect "^no reload file$" --reject "Microcode Update Driver")
  nolvo_boot_test(microcode_hypervisor --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/microcode.cpio
      --qemu-args "-cpu qemu32"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys && ! /bin/busybox ls ${ucode_dir}/microcode && echo no reload file\""
      --expect "^no reload file$" --reject "Microcode Update Driver")
  # The cache directories: Intel's leaf 4 (qemu32) and AMD's legacy leaves
  # (athlon), each index as type:level:size:ways:sets; without an L3 the
  # AMD processor has three leaves.
  set(cache_show "cd /sys/devices/system/cpu/cpu0/cache && /bin/busybox grep -r . index0 index1 index2 index3")
  function(nolvo_cache_test name cpu)
    set(expects "")
    set(i 0)
    foreach(leaf ${ARGN})
      string(REPLACE ":" ";" f "${leaf}")
      list(GET f 0 type)
      list(GET f 1 level)
      list(GET f 2 size)
      list(GET f 3 ways)
      list(GET f 4 sets)
      # (in the order of the files in the directory)
      list(APPEND expects --expect "^index${i}/ways_of_associativity:${ways}$"
           --expect "^index${i}/shared_cpu_list:0$" --expect "^index${i}/type:${type}$"
           --expect "^index${i}/size:${size}$" --expect "^index${i}/coherency_line_size:64$"
           --expect "^index${i}/level:${level}$" --expect "^index${i}/number_of_sets:${sets}$")
      math(EXPR i "${i} + 1")
    endforeach()
    if(i LESS 4)
      list(APPEND expects --reject "^index3/")
    endif()
    nolvo_boot_test(cpu_cache_${name} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
        --qemu-args "-cpu ${cpu}"
        --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys && ${cache_show}\""
        ${expects})
  endfunction()
  nolvo_cache_test(qemu32 qemu32 Data:1:32K:8:64 Instruction:1:32K:8:64 Unified:2:4096K:16:4096
      Unified:3:16384K:16:16384)
  nolvo_cache_test(athlon athlon Data:1:64K:2:512 Instruction:1:64K:2:512 Unified:2:512K:16:512
      Unified:3:16384K:16:16384)
  nolvo_cache_test(athlon_no_l3 athlon,l3-cache=off Data:1:64K:2:512 Instruction:1:64K:2:512
      Unified:2:512K:16:512)
  nolvo_boot_test(msr_tools_writes_off --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/msr-tools.cpio.gz
      --cmdline "msr.allow_writes=off rdinit=/bin/busybox console=ttyS0 -- sh -c \"/usr/sbin/rdmsr -X 0x1b && ! /usr/sbin/wrmsr 0x6e1 0 && echo write failed\""
      --expect "^FEE00900$"
      --expect "^wrmsr: pwrite: Operation not permitted$"
      --expect "^write failed$"
      --reject "unrecognized MSR")
endif()

# A double fault (an int3 with the stack pointer in unmapped memory) reaches
# the double-fault task, which reports it with the faulting context: the
# int3's address (the probe notes it first) and the stack pointer.
nolvo_boot_test(double_fault --timeout 30 --cmdline "ktest=double_fault"
    --expect "^# double fault at (0x[0-9a-f]{8})$[\\s\\S]*traps: PANIC: double fault, error_code: 0x0$[\\s\\S]*double fault: 0000 \\[#1\\]$[\\s\\S]*EIP: \\1$"
    --expect "EBP: [0-9a-f]{8} ESP: e0000ff0$"
    --expect "CR2: e0000fec "
    --expect "# aborted: kernel oops")

# The build-time check of alternative tables refuses a replacement longer
# than its site.
add_test(NAME host.check_alternatives
    COMMAND python3 ${NOLVO_TOOLS}/test-check-alternatives.py ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR}/host-check-alternatives)
set_tests_properties(host.check_alternatives PROPERTIES LABELS host)

# "debug-alternative" prints what the boot-time patching does: on a
# processor with SMAP the user-access slots become STAC and CLAC.
nolvo_boot_test(alternatives_debug --timeout 30 --qemu-args "-cpu max"
    --cmdline "debug-alternative loglevel=8 ktest=init_exit_probe"
    --expect "SMP alternatives: alt table [0-9a-f]{8}, -> [0-9a-f]{8}$"
    --expect "SMP alternatives: feat: 9\\*32\\+20, old: \\(.* len: 3\\), repl: \\([0-9a-f]{8}, len: 3\\)$"
    --expect "SMP alternatives: [0-9a-f]{8}: old_insn: 0f 1f 00$"
    --expect "SMP alternatives: [0-9a-f]{8}: final_insn: 0f 01 c[ab]$")
