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

# PCI boot tests on QEMU's q35 machine.

# e1000e and edu added through the monitor behind two empty root ports:
# the bus "rescan" file places every BAR inside its port's windows
# (user/scripts/pci-rescan.sh, with Debian's lspci); edu's "remove" file
# takes it away and the next rescan brings it back.
nolvo_boot_suite(pci_rescan BUSYBOX SCRIPT user/scripts/pci-rescan.sh PEERS lspci DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-machine q35 -nic none -device pcie-root-port,id=rp3,bus=pcie.0,chassis=3,addr=3.0 -device pcie-root-port,id=rp4,bus=pcie.0,chassis=4,addr=4.0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/pci-rescan.sh"
    EXPECT "^hot-added 2$"
           "^bars-inside 0x8086:0x10d3 placed [1-9][0-9]* outside 0$"
           "^lspci-unassigned 0x8086:0x10d3 0$"
           "^bars-inside 0x1234:0x11e8 placed 1 outside 0$"
           "^lspci-unassigned 0x1234:0x11e8 0$"
           "^removed 0x1234:0x11e8 gone$"
           "^rescanned 0x1234:0x11e8 back$"
           "^pci-rescan-done$"
    REJECT "^outside " "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
    ARGS --sendkey-ready "^pci-rescan-ready$" --monitor-command "device_add e1000e,bus=rp3,id=hp3"
         --monitor-command "device_add edu,bus=rp4,id=hp4")

# "pci=realloc" below a root port, a switch's upstream and downstream ports:
# three bridges deep, so up to four tries.
nolvo_boot_test(pci_realloc_switch --timeout 40 --cmdline "console=ttyS0 pci=realloc"
    --qemu-args "-machine q35 -nic none -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=1c.0 -device x3130-upstream,id=up,bus=rp1 -device xio3130-downstream,id=dn,bus=up,chassis=2,slot=0 -device edu,bus=dn"
    --expect "${NOLVO_LINE}pci_bus 0000:00: max bus depth: 3 pci_try_num: 4$"
    --expect "${NOLVO_LINE}pci_bus 0000:03: resource 1 \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\]$"
    --reject "Some PCI device resources are unassigned")
