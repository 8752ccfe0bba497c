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
