# Boot tests of drivers/usb/host/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# QEMU's xHCI controllers: the USB 2 and USB 3 root hubs registered as two
# buses, and the interrupt chosen: two MSI-X vectors named "xhci_hcd" on
# qemu-xhci; on the NEC controller without MSI-X one MSI vector, and
# without MSI the shared line named "xhci-hcd:usb1", each taking the
# completion of the NEC firmware command queued at start.
nolvo_boot_suite(xhci_qemu BUSYBOX SCRIPT user/scripts/xhci-qemu.sh DEVICES null
    TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-qemu.sh"
    QEMU_ARGS "-device qemu-xhci -device usb-kbd"
    EXPECT "xhci_hcd 0000:00:04\\.0: new USB bus registered, assigned bus number 1$"
           "xhci_hcd 0000:00:04\\.0: hcc params 0x[0-9a-f]+ hci version 0x100 quirks 0x0000000000000010$"
           "xhci_hcd 0000:00:04\\.0: new USB bus registered, assigned bus number 2$"
           "xhci_hcd 0000:00:04\\.0: Host supports USB 3\\.0 SuperSpeed$"
           "^bus usb1$" "^bus usb2$"
           "^irq PCI-MSI [0-9]+-edge +xhci_hcd$"
           "^irq PCI-MSI [0-9]+-edge +xhci_hcd$" "^xhci-qemu-done$")
if(NOT xhci_qemu_SKIPPED)
  nolvo_boot_suite(xhci_qemu_msi ARCHIVE user/xhci-qemu.cpio.gz
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-qemu.sh"
      QEMU_ARGS "-machine q35 -device nec-usb-xhci,msix=off"
      EXPECT "hci version 0x100 quirks 0x0000000000000014$"
             "^bus usb1$" "^bus usb2$"
             "^irq PCI-MSI [0-9]+-edge +xhci_hcd$" "^xhci-interrupts-taken$" "^xhci-qemu-done$")
  nolvo_boot_suite(xhci_qemu_line ARCHIVE user/xhci-qemu.cpio.gz
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 xhci_hcd.quirks=0x40 -- /t/xhci-qemu.sh"
      QEMU_ARGS "-device nec-usb-xhci,msi=off,msix=off"
      EXPECT "hci version 0x100 quirks 0x0000000000000054$"
             "^bus usb1$" "^bus usb2$"
             "^irq IO-APIC +[0-9]+-fasteoi +xhci-hcd:usb1$" "^xhci-interrupts-taken$" "^xhci-qemu-done$"
      REJECT "PCI-MSI")
endif()
