# Boot tests of drivers/spi/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The SPI files from user space on the test build's loopback controller
# (spi_test_boot): modalias, statistics and driver_override.
nolvo_boot_suite(spi_files BUSYBOX SCRIPT user/scripts/spi-files.sh
    TIMEOUT 60 CMDLINE "spi_test_boot rdinit=/bin/sh console=ttyS0 -- /t/spi-files.sh"
    EXPECT "^modalias spi:nlvspi-test$" "^messages 1 transfers 2 sync 1$" "^bytes 5 tx 3 rx 2$"
           "^histo 2 0$" "^bytes-file-size 1$" "^controller-messages 1$" "^files 28$" "^driver-before none$"
           "Invalid argument" "^long-override 1$" "^override \\[nlvspi-test-drv\\]$" "^bound nlvspi-test-drv$"
           "^cleared \\[\\]$" "^spi-files-done$")
