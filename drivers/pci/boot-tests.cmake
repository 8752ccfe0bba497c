# Boot tests of drivers/pci/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The chipset quirks on QEMU's machines, in the order the stages log them:
# the header stage claims the south bridges' ACPI and SMBus ranges, the
# final stage notes the PIIX limits, gives the PIIX3 Passive Release and
# finds the boot display's shadowed ROM.
nolvo_boot_test(pci_quirks_pc --timeout 40
    --expect "${NOLVO_LINE}pci 0000:00:01\\.3: quirk: \\[io  0x0600-0x063f\\] claimed by PIIX4 ACPI$"
    --expect "${NOLVO_LINE}pci 0000:00:01\\.3: quirk: \\[io  0x0700-0x070f\\] claimed by PIIX4 SMB$"
    --expect "${NOLVO_LINE}pci 0000:00:00\\.0: Limiting direct PCI/PCI transfers$"
    --expect "${NOLVO_LINE}pci 0000:00:01\\.0: PIIX3: Enabling Passive Release$"
    --expect "${NOLVO_LINE}pci 0000:00:01\\.0: Activating ISA DMA hang workarounds$"
    --expect "${NOLVO_LINE}pci 0000:00:02\\.0: Video device with shadowed ROM at \\[mem 0x000c0000-0x000dffff\\]$"
    --expect "VFS: Unable to mount root fs")
nolvo_boot_test(pci_quirks_q35 --timeout 40 --qemu-args "-machine q35"
    --expect "${NOLVO_LINE}pci 0000:00:1f\\.0: quirk: \\[io  0x0600-0x067f\\] claimed by ICH6 ACPI/GPIO/TCO$"
    --expect "${NOLVO_LINE}pci 0000:00:01\\.0: Video device with shadowed ROM at \\[mem 0x000c0000-0x000dffff\\]$"
    --reject "Limiting direct PCI/PCI transfers"
    --expect "VFS: Unable to mount root fs")

# Debian's pciutils with /sys unmounted: lspci -n lists from /proc/bus/pci
# what it lists from sysfs, setpci writes through a function file, and a
# second user reads 64 bytes of it.
nolvo_boot_suite(pci_proc BUSYBOX SCRIPT user/scripts/pci-proc.sh PEERS lspci
    FILES usr/bin/setpci=${NOLVO_NET_PEERS}/usr/bin/setpci DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/pci-proc.sh"
    EXPECT "^lspci-proc-status 0$"
           "^proc-lists-as-sysfs$"
           "^00:03\\.0 0200: 8086:100e( \\(rev [0-9a-f]+\\))?$"
           "^setpci-status 0$"
           "^line-via-proc 5a$"
           "^line-restored yes$"
           "^root-bytes 256$"
           "^user-bytes 64$"
           "^user-config-lines 4$"
           "^pci-proc-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# An NVMe physical function behind a q35 root port with the test driver of
# the "pci_sriov_test" switch: "echo 2 > sriov_numvfs" adds 01:00.1 and
# 01:00.2 with their BARs inside the PF's VF BAR, "echo 0" removes them.
nolvo_boot_suite(pci_sriov BUSYBOX SCRIPT user/scripts/pci-sriov.sh DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet pci_sriov_test -- /t/pci-sriov.sh"
    QEMU_ARGS "-M q35 -device pcie-root-port,id=rp0,bus=pcie.0,chassis=1,slot=1 -device nvme-subsys,id=ss0 -device nvme,serial=d1,subsys=ss0,bus=rp0,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,max_ioqpairs=6,msix_qsize=4"
    EXPECT "^pf 2 0 1 1 [0-9a-f]+ $"
           "^pf-driver sriov-test$"
           "^enable-status 0$"
           "^vfs 0000:01:00\\.1 0000:01:00\\.2 $"
           "^numvfs 2$"
           "^virtfn1 0000:01:00\\.2$"
           "^physfn 0000:01:00\\.0$"
           "^vf-ids 0x1b36 0x[0-9a-f]{4} $"
           "^vf-bar-inside$"
           "^proc-bus-1-functions 3$"
           "^disable-status 0$"
           "^vfs-left 0$"
           "^pci-sriov-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
