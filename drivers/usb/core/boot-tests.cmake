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

# Debian's usbutils as the peer: lsusb (list, tree, verbose), usb-devices,
# usbreset and usbhid-dump on a keyboard and a stick behind EHCI.
nolvo_boot_suite(usb_lsusb BUSYBOX APPLETS sed ls basename readlink mdev timeout SCRIPT user/scripts/usb-lsusb.sh
    PEERS usbutils setarch DEVICES null TIMEOUT 150 MEMORY 256M
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-lsusb.sh"
    QEMU_ARGS "-device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -drive if=none,id=stick,file=null-co://,format=raw -device usb-storage,bus=e.0,port=2,drive=stick"
    EXPECT "^usb-lsusb-done$"
    REJECT "BUG: |Oops: "
    ARGS --sendkey a --sendkey-ready "^usbhid: press now$")
