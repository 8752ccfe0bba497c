# Boot tests of drivers/pinctrl/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The debugfs listings read by busybox: the test build's controller, its own
# "default" (pull-up and Schmitt trigger on P0), a GPIO range, and a consumer
# that probed in "init" after waiting for the controller, moved to "default"
# and kept it when its "sleep" state failed.
nolvo_boot_suite(pinctrl_debugfs BUSYBOX APPLETS mkdir mount cat stat SCRIPT user/scripts/pinctrl.sh
    TIMEOUT 40 CMDLINE "pinctrl_test.enable=1 rdinit=/bin/sh console=ttyS0 -- /t/pinctrl.sh"
    EXPECT "pinctrl core: initialized pinctrl subsystem$" "pinctrl_test: consumer probed in state init$" "pinctrl_test: sleep state -5, default applied yes$"
           "^== pinctrl-devices 444$" "^name \\[pinmux\\] \\[pinconf\\]$" "^pinctrl-test no yes$"
           "^controlling device pinctrl-test$" "^pin PIN2$" "^config 00000103$" "^type DUMMY_STATE \\(1\\)$"
           "^device: pinctrl-test current state: default$" "^device: pinctrl-test-con current state: default$"
           "^    type: CONFIGS_PIN controller pinctrl-test pin P1 \\(1\\)config 00000209$" "^  state: sleep$"
           "^== pins 444$" "^registered pins: 11$" "^pin 2 \\(PIN2\\) 0:\\? $" "^pin 47 \\(PIN47\\) 0:\\? $"
           "^group: pair$" "^pin 1 \\(P1\\)$"
           "^2: range GPIOS \\[100 - 107\\] PINS \\[40 - 47\\]$"
           "^pin 0 \\(P0\\): input bias pull up \\(47000 ohms\\), input schmitt trigger$"
           "^pin 1 \\(P1\\): output drive strength \\(2 mA\\)$"
           "^== pinconf-groups 444$" "^0 \\(pair\\): $" "^pinctrl-done$"
    REJECT "BUG:" "Oops" "WARNING:")
