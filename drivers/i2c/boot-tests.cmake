# Boot tests of drivers/i2c/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# new_device and delete_device written by busybox on the test build's model
# adapter: the client, its name, modalias and driver, the refusals, removal.
nolvo_boot_suite(i2c_sysfs BUSYBOX APPLETS mkdir mount cat stat ls grep sed basename readlink SCRIPT user/scripts/i2c-sysfs.sh
    TIMEOUT 40 CMDLINE "i2c_test.enable=1 rdinit=/bin/sh console=ttyS0 -- /t/i2c-sysfs.sh"
    EXPECT "^adapter [0-9]+$" "^modes 444 200 200$" "i2c_test: kt-chip bound at 0x50, register 0 reads 80$"
           "new_device: Instantiated device kt-chip at 0x50$" "^client kt-chip i2c:kt-chip driver kt-chip$"
           "^second new_device refused$" "new_device: Extra parameters$" "^extra parameters refused$"
           "^clients 2$" "delete_device: Can't find device in list$" "^delete of 0x51 refused$"
           "delete_device: Deleting device kt-chip at 0x50$" "i2c_test: kt-chip at 0x50 removed$"
           "^client 0x50 gone$" "^clients 0$" "^i2c-sysfs-done$"
    REJECT "BUG:" "Oops" "WARNING:")
