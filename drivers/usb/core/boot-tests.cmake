# Boot tests of drivers/usb/core/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The USB device files: user/tests/usbfs.cpp drives QEMU's usb-storage
# through its node (behind EHCI at 480 Mb/s and on xHCI's SuperSpeed bus),
# and the host checks the block the suite wrote at LBA 100 afterwards.  The
# unplug variant has the runner remove the stick when the suite asks.
function(nolvo_usbfs_test variant controller bus cmdline)
  set(test user.usbfs@${variant})
  set(image ${PROJECT_BINARY_DIR}/test-results/usbfs-${variant}.img)
  add_test(NAME ${test}
      COMMAND python3 ${PROJECT_SOURCE_DIR}/drivers/usb/core/tests/usbfs_stick.py ${image}
              python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
              --user usbfs --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz --name ${test}
              --results ${PROJECT_BINARY_DIR}/test-results/${test}.count --cmdline "${cmdline}"
              --qemu-args "-device ${controller},id=hc -drive if=none,id=stick,file=${image},format=raw -device usb-storage,bus=hc.0,drive=stick,id=u"
              --reject "BUG: |Oops: " ${ARGN})
  set_tests_properties(${test} PROPERTIES TIMEOUT 120 LABELS user)
endfunction()

nolvo_usbfs_test(ehci usb-ehci 1 "")
nolvo_usbfs_test(xhci qemu-xhci 2 "")
nolvo_usbfs_test(unplug usb-ehci 1 "usbfs-unplug" --monitor-ready "^usbfs: unplug now" --monitor-command "device_del u")
# Isochronous OUT to QEMU's full-speed usb-audio behind OHCI.
add_test(NAME user.usbfs@audio
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
            --user usbfs --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz --name user.usbfs@audio
            --results ${PROJECT_BINARY_DIR}/test-results/user.usbfs@audio.count --cmdline "usbfs-audio"
            --qemu-args "-device pci-ohci,id=hc -audiodev none,id=a -device usb-audio,bus=hc.0,audiodev=a"
            --reject "BUG: |Oops: ")
set_tests_properties(user.usbfs@audio PROPERTIES TIMEOUT 120 LABELS user)
# Bulk streams on QEMU's usb-uas (a scsi-hd behind it) on xHCI's SuperSpeed bus.
add_test(NAME user.usbfs@uas
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
            --user usbfs --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz --name user.usbfs@uas
            --results ${PROJECT_BINARY_DIR}/test-results/user.usbfs@uas.count --cmdline "usbfs-uas"
            --qemu-args "-device qemu-xhci,id=hc -device usb-uas,bus=hc.0,id=uas -drive if=none,id=d,file=null-co://,format=raw -device scsi-hd,bus=uas.0,drive=d"
            --reject "BUG: |Oops: ")
set_tests_properties(user.usbfs@uas PROPERTIES TIMEOUT 120 LABELS user)

# Debian's usbutils as the peer: lsusb (list, tree, verbose), usb-devices,
# usbreset and usbhid-dump on a keyboard and a stick behind EHCI.
nolvo_boot_suite(usb_lsusb BUSYBOX APPLETS sed ls basename readlink mdev timeout SCRIPT user/scripts/usb-lsusb.sh
    PEERS usbutils setarch DEVICES null TIMEOUT 150 MEMORY 256M
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-lsusb.sh"
    QEMU_ARGS "-device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -drive if=none,id=stick,file=null-co://,format=raw -device usb-storage,bus=e.0,port=2,drive=stick"
    EXPECT "^node 001$" "^002$" "^003$"
           "^lsusb: Bus 001 Device 003: ID 46f4:0001 QEMU QEMU USB HARDDRIVE$"
           "^lsusb: Bus 001 Device 002: ID 0627:0001 QEMU QEMU USB Keyboard$"
           "^lsusb: Bus 001 Device 001: ID 1d6b:0002 Nolvo [^ ]+ ehci_hcd EHCI Host Controller$"
           "^tree: /:  Bus 01\\.Port 1: Dev 1, Class=root_hub, Driver=ehci-pci/6p, 480M$"
           "^tree:     \\|__ Port 1: Dev 2, If 0, Class=.*, Driver=usbhid, 480M$"
           "^tree:     \\|__ Port 2: Dev 3, If 0, Class=.*, Driver=, 480M$"
           "^verbose:   iSerial                 3 1-0000:00:04\\.0-2$"
           "^verbose:         bEndpointAddress     0x81  EP 1 IN$"
           "^verbose: Device Status:     0x0001$"
           "^devices: T:  Bus=01 Lev=01 Prnt=02 Port=01 Cnt=01 Dev#=  3 Spd=480 MxCh= 0$"
           "^devices: I:  If#= 0 Alt= 0 #EPs= 2 Cls=08\\(stor\\.\\) Sub=06 Prot=50 Driver=\\(none\\)$"
           "^usbreset: Resetting QEMU USB HARDDRIVE \\.\\.\\. ok$"
           "^hid-desc:  05 01 09 06 A1 01 75 01 95 08 05 07 19 E0 29 E7$"
           "^driver-after usbhid$"
           "^hid-stream:  00 00 04 00 00 00 00 00$"
           "^usb-lsusb-done$"
    REJECT "BUG: |Oops: " "Failed to attach" "Terminated"
    ARGS --sendkey a --sendkey-ready "^usbhid: press now$")
