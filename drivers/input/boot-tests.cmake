# Boot tests of drivers/input/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # The PS/2 keyboard behind the i8042 stands in /proc/bus/input with the
  # console keyboard and the SysRq filter as its handlers.
  nolvo_boot_test(input_devices --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"mkdir -p /proc && mount -t proc proc /proc && cat /proc/bus/input/devices /proc/bus/input/handlers\""
      --expect "^I: Bus=0011 Vendor=0001 Product=0001 Version=ab41$"
      --expect "^N: Name=\"AT Translated Set 2 keyboard\"$"
      --expect "^P: Phys=isa0060/serio0/input0$"
      --expect "^S: Sysfs=/devices/platform/i8042/serio0/input/input0$"
      --expect "^H: Handlers=sysrq kbd $"
      --expect "^B: EV=120013$"
      --expect "^N: Number=0 Name=kbd$"
      --expect "^N: Number=1 Name=sysrq \\(filter\\)$")
endif()

# Debian's inputattach attaches a pseudo-terminal's slave as a PS/2
# keyboard on a serial line ("--ps2serkbd"); user/tests/serport.cpp plays
# the keyboard on the master: the AT keyboard binds the port and the keys
# typed reach tty1.
nolvo_boot_suite(serport_inputattach PEERS inputattach
    FILES t/serport=${PROJECT_BINARY_DIR}/user/serport
    DEVICES ptmx tty1 ttyS1
    DEPENDS user_serport
    TIMEOUT 60
    CMDLINE "rdinit=/t/serport console=ttyS0 -- inputattach"
    EXPECT "serio: Serial port pts0$" "input: AT Raw Set 2 keyboard as /devices/serio[0-9]+/input/input[0-9]+$"
    REJECT "BUG:" "Oops" "WARNING:"
    ARGS --tap)
# The same on the serial port ttyS1 (COM2), behind which the runner plays
# the keyboard.
nolvo_boot_suite(serport_serial_line ARCHIVE user/serport-inputattach.cpio.gz
    TIMEOUT 60
    CMDLINE "rdinit=/t/serport console=ttyS0 -- ttyS1"
    EXPECT "serio: Serial port ttyS1$" "input: AT Raw Set 2 keyboard as /devices/[^ ]*serio[0-9]+/input/input[0-9]+$"
    REJECT "BUG:" "Oops" "WARNING:"
    ARGS --tap --serial2-keyboard 1cf01c5af05a --serial2-ready "^serport: keyboard ready$")
