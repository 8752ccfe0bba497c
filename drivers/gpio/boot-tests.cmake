# Boot tests of drivers/gpio/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The class files from busybox on the test build's loopback chip: a line
# the kernel holds refused, direction, value, active_low through the
# loopback, an input's value refused, the debugfs listing, unexport.
nolvo_boot_suite(gpio_busybox BUSYBOX APPLETS mkdir mount cat stat grep ls SCRIPT user/scripts/gpio.sh
    TIMEOUT 40 CMDLINE "gpio_test.enable=1 rdinit=/bin/sh console=ttyS0 -- /t/gpio.sh"
    EXPECT "gpio-test: 32 lines at 480$" "^== class 200 200$" "^== chip 480 gpio-test 32$"
           "write error: Device or resource busy" "^export 485 refused$" "^export 482 ok$"
           "^== direction in 644$" "^== loopback 1 1$" "^== loopback 0 1$" "write error: Operation not permitted"
           "^value of an input refused$"
           "^ gpio-482 \\(                    \\|sysfs               \\) out lo $"
           "^ gpio-483 \\(                    \\|sysfs               \\) in  lo ACTIVE LOW$"
           "^ gpio-485 \\(                    \\|kernel              \\) out lo $"
           "^export +gpiochip480 +unexport$" "^gpio-done$"
    REJECT "BUG:" "Oops" "WARNING:")

# The class files from a program: claimed and missing lines, direction,
# value, active_low, and poll() woken by a loopback edge.
nolvo_user_test(gpio_sysfs loopback "gpio_test.enable=1")
