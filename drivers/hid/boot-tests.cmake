# HID devices of QEMU's USB keyboard, tablet and mouse (EHCI and OHCI): the
# "hid" bus, the fixture module's driver binding them through hidraw, and
# the keyboard's reports read by user/tests/hidraw_peer.cpp (a key pressed
# by the runner, an unplug through the monitor).

if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(hid_usb BUSYBOX APPLETS mkdir mount cat ls basename readlink insmod sleep grep sort SCRIPT user/scripts/hid-usb.sh
      FILES lib/hid_raw_fixture.ko=${NOLVO_MODULE_DIR}/hid_raw_fixture.ko
            t/hidraw_peer=${PROJECT_BINARY_DIR}/user/hidraw_peer
      DEPENDS user_hidraw_peer
      TIMEOUT 90 MEMORY 256M
      QEMU_ARGS "-machine q35 -device usb-ehci,id=e -device usb-kbd,bus=e.0,id=k,pcap={capture} -device usb-tablet,bus=e.0 -device pci-ohci,id=o -device usb-mouse,bus=o.0"
      CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/hid-usb.sh"
      EXPECT "^hid hid:b0003g0001v00000627p00000001 unbound$"
             "hidraw[0-9]: USB HID v1\\.11 Keyboard \\[QEMU QEMU USB Keyboard\\] on usb-0000:00:0[0-9]\\.0-1/input0$"
             "^new_id two numbers refused$" "^bound hid_raw_fixture hidraw[0-9]$"
             "^HID_NAME=QEMU QEMU USB Keyboard$" "^HID_NAME=QEMU QEMU USB Mouse$" "^HID_NAME=QEMU QEMU USB Tablet$"
      ARGS --tap --sendkey a --sendkey-ready "^hidraw: press a$" --monitor-ready "^hidraw: unplug now$"
           --monitor-command "device_del k"
           # the keyboard's report-descriptor read and the Num Lock Set_Report (output report 0, byte 0)
           --capture-file --capture-expect 8106002200003f00 --capture-expect 2109000200000100)
  add_dependencies(hid_usb_initramfs test_modules)
endif()

# Input from QEMU's USB devices (user/scripts/hid-input.sh), bound at boot by
# the test-build driver of drivers/hid/tests/hid_qemu_fixture.cpp: the
# keyboard and tablet on EHCI and the mouse on OHCI in /proc/bus/input,
# keys typed through the monitor read from tty1 and traced in the
# keyboard's debug "events" (its "rdesc" read too), hiddev forced on the
# keyboard alone (user/tests/hiddev_peer.cpp), and Caps Lock lit by the
# fixture's input handler reaching the keyboard as a Set_Report with data
# 02.
if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(hid_input BUSYBOX APPLETS mkdir mount cat ls grep tr sleep mdev mknod head kill sort SCRIPT user/scripts/hid-input.sh
      FILES t/hiddev_peer=${PROJECT_BINARY_DIR}/user/hiddev_peer
      DEPENDS user_hiddev_peer
      TIMEOUT 90 MEMORY 256M
      QEMU_ARGS "-machine q35 -device usb-ehci,id=e -device usb-kbd,bus=e.0,pcap={capture} -device usb-tablet,bus=e.0 -device pci-ohci,id=o -device usb-mouse,bus=o.0"
      CMDLINE "rdinit=/bin/sh console=ttyS0 hid_qemu.bind=1 -- /t/hid-input.sh"
      EXPECT "^N: Name=\"QEMU QEMU USB Keyboard\"$" "^N: Name=\"QEMU QEMU USB Mouse\"$" "^N: Name=\"QEMU QEMU USB Tablet\"$"
             "^keyboard H: Handlers=sysrq kbd hid_qemu_led $"
             "^usbmisc: hiddev0 $" "^dev/usb: hiddev0 $" "^rdesc 05 01 09 06 a1 01 75 01 95 08 05 07 19 e0 29 e7 "
             "^tty1 line \\[hi\\]$" "^report \\(size 8\\) \\(unnumbered\\) =  00 00 0b 00 00 00 00 00\nKeyboard\\.000b = 1$"
      ARGS --tap --sendkey-ready "press now$" --sendkey "h i ret" --sendkey a
           # the LED output report: Set_Report (report 0, length 1), then the data byte after the record's 16 bytes
           --capture-file --capture-expect 21090002000001000000000000000000000000000000000002)
endif()

