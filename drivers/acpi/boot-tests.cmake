# Boot tests of drivers/acpi/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # QEMU's namespace under /sys/bus/acpi/devices: the root bridge with its
  # path and ids, the five interrupt links of pc, the host bridge's link.
  nolvo_boot_test(acpi_sysfs --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # " --console-send "dmesg -n 1\r"
      --console-send "cat /sys/bus/acpi/devices/PNP0A03:00/path /sys/bus/acpi/devices/PNP0A03:00/hid\r"
      --console-send "echo links-$(ls /sys/bus/acpi/devices | grep -c '^PNP0C0F:0[0-4]$')\r"
      --console-send "cat /sys/bus/acpi/devices/PNP0C0F:00/modalias\r"
      --console-send "readlink /sys/bus/pci/devices/0000:00:00.0/../firmware_node\r"
      --expect "^\\\\_SB_\\.PCI0\nPNP0A03$"
      --expect "^links-5$"
      --expect "^acpi:PNP0C0F:$"
      --expect "/PNP0A03:00$"
      --reject "Kernel panic")
endif()

# The power button pressed through QEMU's monitor reaches the ACPI
# fixed-event handler through the SCI, on pc and q35.
foreach(machine pc q35)
  nolvo_boot_test(acpi_power_button_${machine} --timeout 60 --suite acpi_powerbtn --qemu-args "-machine ${machine}"
      --sendkey-ready "acpi_powerbtn: ready" --monitor-command "system_powerdown")
endforeach()
# Entering S5 powers the machine off (QEMU leaves before the time-out).
nolvo_boot_test(acpi_s5_power_off --timeout 60 --cmdline "console=ttyS0 ktest=acpi_s5"
    --expect "ACPI: Preparing to enter system sleep state S5" --expect-reset --reject "not ok")
# The bus start-up on pc: the sleep states, the root bridge and bus 0 from
# ACPI with the _OSC support it offers (MSI among it), the interrupt links
# with their choices.
nolvo_boot_test(acpi_bus_log --timeout 40 --cmdline "console=ttyS0"
    --expect "${NOLVO_LINE}ACPI: \\(supports S0 S5\\)$"
    --expect "${NOLVO_LINE}ACPI: PCI Root Bridge \\[PCI0\\] \\(domain 0000 \\[bus 00-ff\\]\\)$"
    --expect "${NOLVO_LINE}acpi PNP0A03:00: _OSC: OS supports \\[Segments MSI HPX-Type3\\]$"
    --expect "${NOLVO_LINE}PCI host bridge to bus 0000:00$"
    --expect "${NOLVO_LINE}ACPI: PCI Interrupt Link \\[LNKA\\] \\(IRQs 5 \\*10 11\\)$"
    --expect "${NOLVO_LINE}PCI: Using ACPI for IRQ routing$"
    --reject "PCI: Probing PCI hardware")

# The PCI Express settings of the buses below a root bridge from ACPI:
# with "pci=pcie_bus_safe" the root port and the device below it get their
# payload sizes.
nolvo_boot_test(acpi_root_pcie_settings --timeout 40 --cmdline "console=ttyS0 pci=pcie_bus_safe"
    --qemu-args "-machine q35 -nic none -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=1c.0 -device e1000e,bus=rp1"
    --expect "${NOLVO_LINE}pci 0000:00:1c.0: Max Payload Size set to +[0-9]+/ +[0-9]+ \\(was +[0-9]+\\), Max Read Rq +[0-9]+$"
    --expect "${NOLVO_LINE}pci 0000:01:00.0: Max Payload Size set to +[0-9]+/ +[0-9]+ \\(was +[0-9]+\\), Max Read Rq +[0-9]+$")

# /sys/firmware/acpi on pc with both test SSDTs (user/scripts/acpi-firmware.sh):
# first the sysfs objects of the second one's data subnodes (a namespace
# object's path, none for inline data, a second node of one name refused),
# then the table files, GPE 1 counting QEMU's PCI hot-plug, GPE controls, GPE 2
# masked from the command line, a hot-plug profile's switch, the
# interpreter's version, and Debian's iproute2 "genl" listing "acpi_event".  The second SSDT's digest is
# taken here from the same script the build assembles it with.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/usr/sbin/genl)
  execute_process(COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/make-ssdt.py --props
                          ${PROJECT_BINARY_DIR}/acpi-props-ssdt.digest.aml)
  file(MD5 ${PROJECT_BINARY_DIR}/acpi-props-ssdt.digest.aml nolvo_props_ssdt_md5)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/make-ssdt.py)
  nolvo_boot_suite(acpi_firmware BUSYBOX SCRIPT user/scripts/acpi-firmware.sh PEERS genl DEVICES null
      DEPENDS ${PROJECT_BINARY_DIR}/acpi-test-ssdt.aml ${PROJECT_BINARY_DIR}/acpi-props-ssdt.aml
      TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet acpi_mask_gpe=0x02 -- /t/acpi-firmware.sh"
      QEMU_ARGS "-acpitable file=${PROJECT_BINARY_DIR}/acpi-test-ssdt.aml -acpitable file=${PROJECT_BINARY_DIR}/acpi-props-ssdt.aml"
      EXPECT "ACPI: \\\\_SB_\\.PRP2: Failed to expose \\(-17\\)$"
             "^datanode PRP0001:00/port@0 \\\\_SB_\\.PRP0\\.PRT0$"
             "^datanode PRP0001:00/port@0/endpoint@0 \\\\_SB_\\.PRP0\\.EP00$"
             "^datanode PRP0001:00/nod0 none$" "^datanode NOLV0010:00/prt0/ept0 none$"
             "^datanode NOLV0015:00/twin none$"
             "^tables: APIC DSDT FACP FACS HPET SSDT1 SSDT2 WAET data dynamic $"
             "^ssdt2 ${nolvo_props_ssdt_md5} 400$"
             "^dsdt-sig DSDT$"
             "^profile 0 force 0$"
             "^force-bytes 1$"
             "^hotplug: container force_remove pci_root processor $"
             "^before \\[       0  EN     enabled      unmasked\\]$"
             "^after \\[       [1-9]  EN     enabled      unmasked\\]$"
             "^disable-1 0$"
             "write error: Invalid argument"
             "^disable-2 1$"
             "^disabled \\[ *[1-9]         disabled     unmasked\\]$"
             "^enable 0$"
             "^sci \\[       0\\]$"
             "^gpe02 \\[       0         disabled     masked  \\]$"
             "^enabled-2 1 1$"
             "^enabled-0 0 0$"
             "^version 20200925$"
             "^names 25 16$"
             "^Name: acpi_event\n\tID: 0x[0-9a-f]+  Version: 0x1  header size: 0  max attribs: 1 \n\tmulticast groups:\n\t\t#1:  ID-0x[0-9a-f]+  name: acpi_mc_group $"
             "^acpi-firmware-done$"
      ARGS --sendkey-ready "^add-now" --monitor-command "device_add e1000,id=hp0")
endif()

# The processor SSDT (tools/make-proc-ssdt.py) from user space
# (user/scripts/acpi-proc.sh): the AC adapter's "online" file and, with
# Debian's acpid in netlink mode, acpi_listen's lines for Notify 0x80; the
# zone "acpitz" with its six trips and the processor's and fans' cooling
# devices; past _AC0 the first fan on and below it off; the "acpi_idle"
# states; past _CRT the critical trip's orderly power-off through
# kernel.poweroff_cmd ends the machine.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_ACPID}/libs.done)
  nolvo_boot_suite(acpi_proc BUSYBOX SCRIPT user/scripts/acpi-proc.sh PEERS acpid DEVICES null
      DEPENDS ${PROJECT_BINARY_DIR}/proc-test-ssdt.aml
      TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/acpi-proc.sh"
      QEMU_ARGS "-acpitable file=${PROJECT_BINARY_DIR}/proc-test-ssdt.aml"
      EXPECT "^ac Mains 1$"
             "^ac-off 0$"
             "^ac_adapter ACPI0003:00 00000080 00000000$"
             "^ac_adapter ACPI0003:00 00000080 00000001$"
             "^ac-on 1$"
             "^zone acpitz 30000$"
             "^trip0 critical 100000$"
             "^trip1 hot 90000$"
             "^trip2 passive 80000$"
             "^trip3 active 60000$"
             "^trip4 active 50000$"
             "^trip5 active 40000$"
             "^cooling Processor 0 7$"
             "^cooling Fan 0 1$"
             "^cooling Fan 0 2$"
             "^fan0 1 at 65000$"
             "^fan0 0 at 30000$"
             "^idle acpi_idle POLL C1 C2$"
             "^C1 usage grows$"
             "critical temperature reached \\(101 C\\), shutting down$"
             "reboot: Power down$"
      REJECT "^still-up$" "Kernel panic")
endif()
