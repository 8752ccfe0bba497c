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
# Isochronous OUT to QEMU's full-speed usb-audio behind OHCI and on xHCI's
# USB 2 bus.
foreach(hc ohci xhci)
  if(hc STREQUAL "ohci")
    set(test user.usbfs@audio)
    set(hc_device pci-ohci)
  else()
    set(test user.usbfs@audio_xhci)
    set(hc_device qemu-xhci)
  endif()
  add_test(NAME ${test}
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
              --user usbfs --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz --name ${test}
              --results ${PROJECT_BINARY_DIR}/test-results/${test}.count --cmdline "usbfs-audio"
              --qemu-args "-device ${hc_device},id=hc -audiodev none,id=a -device usb-audio,bus=hc.0,audiodev=a"
              --reject "BUG: |Oops: ")
  set_tests_properties(${test} PROPERTIES TIMEOUT 120 LABELS user)
endforeach()
# Bulk streams on QEMU's usb-uas (a scsi-hd behind it) on xHCI's SuperSpeed bus.
add_test(NAME user.usbfs@uas
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
            --user usbfs --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz --name user.usbfs@uas
            --results ${PROJECT_BINARY_DIR}/test-results/user.usbfs@uas.count --cmdline "usbfs-uas"
            --qemu-args "-device qemu-xhci,id=hc -device usb-uas,bus=hc.0,id=uas -drive if=none,id=d,file=null-co://,format=raw -device scsi-hd,bus=uas.0,drive=d"
            --reject "BUG: |Oops: ")
set_tests_properties(user.usbfs@uas PROPERTIES TIMEOUT 120 LABELS user)

# Debian's usbutils as the peer: lsusb (list, tree, verbose), usb-devices,
# usbreset and usbhid-dump on a keyboard, a tablet and a stick (behind EHCI
# at 480 Mb/s, OHCI at 12 Mb/s; on xHCI, on q35, the stick on the
# SuperSpeed bus at 5000 Mb/s).  The runner presses a key while the keyboard's reports stream
# and clicks the tablet's button while its reports do.
set(usb_lsusb_args --sendkey a --sendkey-ready "^usbhid: press now$"
    --monitor-ready "^usbhid: click now$" --monitor-command "mouse_button 1" --monitor-command "mouse_button 0")
set(usb_lsusb_hid
    "^hid-desc:  05 01 09 06 A1 01 75 01 95 08 05 07 19 E0 29 E7$" "^driver-after usbhid$"
    "^hid-stream:  00 00 04 00 00 00 00 00$"
    "^tablet-desc:  05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 03$" "^tablet-stream:  01 00 00 00 00 00$" "^tablet-stream:  00 00 00 00 00 00$")
nolvo_boot_suite(usb_lsusb BUSYBOX APPLETS sed ls basename readlink mdev SCRIPT user/scripts/usb-lsusb.sh
    PEERS usbutils setarch DEVICES null TIMEOUT 150 MEMORY 256M
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-lsusb.sh 1-2 1-1 1-3"
    QEMU_ARGS "-device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -drive if=none,id=stick,file=null-co://,format=raw -device usb-storage,bus=e.0,port=2,drive=stick -device usb-tablet,bus=e.0,port=3"
    EXPECT "^node 001$" "^002$" "^003$" "^004$"
           "^lsusb: Bus 001 Device 004: ID 0627:0001 QEMU QEMU USB Tablet$"
           "^lsusb: Bus 001 Device 003: ID 46f4:0001 QEMU QEMU USB HARDDRIVE$"
           "^lsusb: Bus 001 Device 002: ID 0627:0001 QEMU QEMU USB Keyboard$"
           "^lsusb: Bus 001 Device 001: ID 1d6b:0002 Nolvo [^ ]+ ehci_hcd EHCI Host Controller$"
           "^tree: /:  Bus 01\\.Port 1: Dev 1, Class=root_hub, Driver=ehci-pci/6p, 480M$"
           "^tree:     \\|__ Port 1: Dev 2, If 0, Class=.*, Driver=usbhid, 480M$"
           "^tree:     \\|__ Port 2: Dev 3, If 0, Class=.*, Driver=, 480M$"
           "^tree:     \\|__ Port 3: Dev 4, If 0, Class=.*, Driver=usbhid, 480M$"
           "^verbose:   iSerial                 3 1-0000:00:04\\.0-2$"
           "^verbose:         bEndpointAddress     0x81  EP 1 IN$"
           "^verbose: Device Status:     0x0001$"
           "^devices: T:  Bus=01 Lev=01 Prnt=02 Port=01 Cnt=01 Dev#=  3 Spd=480 MxCh= 0$"
           "^devices: I:  If#= 0 Alt= 0 #EPs= 2 Cls=08\\(stor\\.\\) Sub=06 Prot=50 Driver=\\(none\\)$"
           "^usbreset: Resetting QEMU USB HARDDRIVE \\.\\.\\. ok$"
           ${usb_lsusb_hid} "^usb-lsusb-done$"
    REJECT "BUG: |Oops: " "Failed to attach" "Terminated"
    ARGS ${usb_lsusb_args})
if(NOT usb_lsusb_SKIPPED)
  nolvo_boot_suite(usb_lsusb_ohci ARCHIVE user/usb-lsusb.cpio.gz TIMEOUT 150 MEMORY 256M
      CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-lsusb.sh 1-2 1-1 1-3"
      QEMU_ARGS "-machine q35 -device pci-ohci,id=o -device usb-kbd,bus=o.0,port=1 -drive if=none,id=stick,file=null-co://,format=raw -device usb-storage,bus=o.0,port=2,drive=stick -device usb-tablet,bus=o.0,port=3"
      EXPECT "^lsusb: Bus 001 Device 003: ID 46f4:0001 QEMU QEMU USB HARDDRIVE$"
             "^lsusb: Bus 001 Device 001: ID 1d6b:0001 Nolvo [^ ]+ ohci_hcd .*$"
             "^tree: /:  Bus 01\\.Port 1: Dev 1, Class=root_hub, Driver=ohci-pci/[0-9]+p, 12M$"
             "^tree:     \\|__ Port 1: Dev 2, If 0, Class=.*, Driver=usbhid, 12M$"
             "^tree:     \\|__ Port 2: Dev 3, If 0, Class=.*, Driver=, 12M$"
             "^tree:     \\|__ Port 3: Dev 4, If 0, Class=.*, Driver=usbhid, 12M$"
             "^devices: T:  Bus=01 Lev=01 Prnt=02 Port=01 Cnt=01 Dev#=  3 Spd=12  MxCh= 0$"
             "^usbreset: Resetting QEMU USB HARDDRIVE \\.\\.\\. ok$"
             ${usb_lsusb_hid} "^usb-lsusb-done$"
      REJECT "BUG: |Oops: " "Failed to attach" "Terminated"
      ARGS ${usb_lsusb_args})
  nolvo_boot_suite(usb_lsusb_xhci ARCHIVE user/usb-lsusb.cpio.gz TIMEOUT 150 MEMORY 256M
      CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-lsusb.sh 2-3 1-1 1-2"
      QEMU_ARGS "-machine q35 -device qemu-xhci,id=x -device usb-kbd,bus=x.0,port=1 -device usb-tablet,bus=x.0,port=2 -drive if=none,id=stick,file=null-co://,format=raw -device usb-storage,bus=x.0,port=3,drive=stick"
      EXPECT "^lsusb: Bus 002 Device 002: ID 46f4:0001 QEMU QEMU USB HARDDRIVE$"
             "^lsusb: Bus 002 Device 001: ID 1d6b:0003 Nolvo [^ ]+ xhci-hcd xHCI Host Controller$"
             "^lsusb: Bus 001 Device 001: ID 1d6b:0002 Nolvo [^ ]+ xhci-hcd xHCI Host Controller$"
             "^tree: /:  Bus 02\\.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 5000M$"
             "^tree:     \\|__ Port 3: Dev 2, If 0, Class=.*, Driver=, 5000M$"
             "^tree: /:  Bus 01\\.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 480M$"
             "^tree:     \\|__ Port 1: Dev [0-9], If 0, Class=.*, Driver=usbhid, 480M$"
             "^tree:     \\|__ Port 2: Dev [0-9], If 0, Class=.*, Driver=usbhid, 480M$"
             "^devices: T:  Bus=02 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=  2 Spd=5000 MxCh= 0$"
             "^usbreset: Resetting QEMU USB HARDDRIVE \\.\\.\\. ok$"
             ${usb_lsusb_hid} "^usb-lsusb-done$"
      REJECT "BUG: |Oops: " "Failed to attach" "Terminated"
      ARGS ${usb_lsusb_args})
endif()
