# USB host controllers: a keyboard plugged in through QEMU's monitor once
# the suite is ready is enumerated at the controller's speed.
nolvo_boot_test(usb_ehci_hotplug --timeout 60 --suite usb_hotplug --qemu-args "-device usb-ehci,id=e"
    --sendkey-ready "usb_hotplug: ready" --monitor-command "device_add usb-kbd,bus=e.0,port=1,id=k"
    --expect "new high-speed USB device number 2 using ehci_hcd")
nolvo_boot_test(usb_ohci_hotplug --timeout 60 --suite usb_hotplug --qemu-args "-machine q35 -device pci-ohci,id=o"
    --sendkey-ready "usb_hotplug: ready" --monitor-command "device_add usb-kbd,bus=o.0,port=1,id=k"
    --expect "new full-speed USB device number 2 using ohci_hcd")
