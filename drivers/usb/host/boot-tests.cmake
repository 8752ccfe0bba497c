# USB host controllers: a keyboard plugged in through QEMU's monitor once
# the suite is ready is enumerated at the controller's speed.
nolvo_boot_test(usb_ehci_hotplug --timeout 60 --suite usb_hotplug --qemu-args "-device usb-ehci,id=e"
    --sendkey-ready "usb_hotplug: ready" --monitor-command "device_add usb-kbd,bus=e.0,port=1,id=k"
    --expect "new high-speed USB device number 2 using ehci_hcd")
nolvo_boot_test(usb_ohci_hotplug --timeout 60 --suite usb_hotplug --qemu-args "-machine q35 -device pci-ohci,id=o"
    --sendkey-ready "usb_hotplug: ready" --monitor-command "device_add usb-kbd,bus=o.0,port=1,id=k"
    --expect "new full-speed USB device number 2 using ohci_hcd")
# From user space: the devices in sysfs at their speeds (480 Mb/s behind
# EHCI, 12 Mb/s behind OHCI) with QEMU's ids.
nolvo_boot_suite(usb_speed_ehci BUSYBOX SCRIPT user/scripts/usb-speed.sh TIMEOUT 60
    QEMU_ARGS "-device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -device usb-tablet,bus=e.0,port=2"
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-speed.sh"
    EXPECT "^usb-device 1-1 480 0627:0001$" "^usb-device 1-2 480 0627:0001$" "^usb-root 480$" "^usb-speed-done$"
    REJECT "Oops" "BUG:" "cut here")
nolvo_boot_suite(usb_speed_ohci ARCHIVE user/usb-speed-ehci.cpio.gz TIMEOUT 60
    QEMU_ARGS "-device pci-ohci,id=o -device usb-kbd,bus=o.0,port=1 -device usb-tablet,bus=o.0,port=2"
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-speed.sh"
    EXPECT "^usb-device 1-1 12 0627:0001$" "^usb-device 1-2 12 0627:0001$" "^usb-root 12$" "^usb-speed-done$"
    REJECT "Oops" "BUG:" "cut here")
