# Boot tests of drivers/leds/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The test build's LEDs on the keyboard's Caps Lock trigger and on netdev:
# the netdev LED watches lo (link and rx, 100 ms; 4 and 10001 refused) and
# flashes off under ping; the Caps Lock LED lights once the monitor's
# sendkey pressed the key on the PS/2 keyboard.
nolvo_boot_suite(leds BUSYBOX SCRIPT user/scripts/leds.sh DEVICES null
    TIMEOUT 60
    CMDLINE "rdinit=/bin/sh console=ttyS0 leds_test.triggers=kbd-capslock,netdev -- /t/leds.sh"
    ARGS --sendkey-ready "^leds: ready$" --sendkey "caps_lock"
    EXPECT "^caps 0$"
           "^netdev lo 100 255$"
           "^netdev flashes ok$"
           "^netdev-end 255$"
           "^caps 255 changes 1$"
           "^leds-done$" "reboot: Power down$"
    REJECT "BUG:" "Oops" "Kernel panic")
