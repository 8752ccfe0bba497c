# Boot tests of x86/pci/ (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Interrupt routing without ACPI on the pc machine: SeaBIOS's routing table
# names the PIIX3 at 00:01.0; two NICs at slots 2 and 6 use INT A on the
# same link, so the first one enabled finds its IRQ and hands it to the
# other.  Under "acpi=noirq" the IO-APIC must be off too, else it routes.
set(pirq_nics "-vga none -nic none -device rtl8139,addr=2 -device rtl8139,addr=6")
set(pirq_expect
    --expect "${NOLVO_LINE}pci 0000:00:01\\.0: PIIX/ICH IRQ router \\[8086:7000\\]$"
    --expect "${NOLVO_LINE}8139cp 0000:00:02\\.0: found PCI INT A -> IRQ 10$"
    --expect "${NOLVO_LINE}8139cp 0000:00:02\\.0: sharing IRQ 10 with 0000:00:06\\.0$"
    --expect "${NOLVO_LINE}8139cp 0000:00:06\\.0: found PCI INT A -> IRQ 10$"
    --expect "VFS: Unable to mount root fs"
    --reject "can't find IRQ" --reject "Using ACPI for IRQ routing")
nolvo_boot_test(pirq_acpi_off --timeout 40 --qemu-args "${pirq_nics}" --cmdline "acpi=off" ${pirq_expect})
nolvo_boot_test(pirq_acpi_noirq --timeout 40 --qemu-args "${pirq_nics}" --cmdline "acpi=noirq noapic" ${pirq_expect})
# A "pirqaddr=" with no table there warns, and the scan of the BIOS area
# still finds firmware's.
nolvo_boot_test(pirq_pirqaddr --timeout 40 --qemu-args "${pirq_nics}" --cmdline "acpi=off pci=pirqaddr=0xf0000"
    --expect "${NOLVO_LINE}PCI: PIRQ table NOT found at pirqaddr$" ${pirq_expect})
