# Boot tests of drivers/leds/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The test build's LEDs and GPIO LEDs on the keyboard's Caps Lock trigger,
# netdev, timer and heartbeat: the netdev LEDs watch lo (link and rx,
# 100 ms; 4 and 10001 refused) and flash off under busybox's ping, the
# timer and heartbeat lines change, and the Caps Lock LEDs light once the
# monitor's sendkey pressed the key on the PS/2 keyboard.
nolvo_boot_suite(leds BUSYBOX SCRIPT user/scripts/leds.sh DEVICES null
    TIMEOUT 60
    CMDLINE "rdinit=/bin/sh console=ttyS0 leds_test.triggers=kbd-capslock,netdev leds_test.gpio=kbd-capslock,netdev,timer,heartbeat -- /t/leds.sh"
    ARGS --sendkey-ready "^leds: ready$" --sendkey "caps_lock"
    EXPECT "^caps 0 gpio 0 line 0$"
           "^netdev lo 100 255 gpio 255 line 1$"
           "^netdev flashes ok$"
           "^gpio netdev flashes ok$"
           "^gpio timer ok$"
           "^gpio heartbeat ok$"
           "^netdev-end 255 gpio 255$"
           "^caps 255 changes 1 gpio 255 line 1$"
           "^leds-done$" "reboot: Power down$"
    REJECT "BUG:" "Oops" "Kernel panic")
