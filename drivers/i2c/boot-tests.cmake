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

# The modelled lm90 of the test build's hardware-monitoring bus
# (i2c_test.hwmon=1), found by detection, through its hwmon files and
# Debian's i386 lm-sensors `sensors`: readings and limits of both channels;
# a temp2_max write reaching the chip's register 0x0d; a max6657 made with
# new_device, shown by sensors, and deleted.
if(EXISTS ${NOLVO_LM_SENSORS}/usr/bin/sensors)
  nolvo_boot_suite(i2c_lm90 BUSYBOX APPLETS mkdir mount cat ls basename readlink SCRIPT user/scripts/i2c-lm90.sh
      FILES usr/bin/sensors=${NOLVO_LM_SENSORS}/usr/bin/sensors
          usr/lib/i386-linux-gnu/libsensors.so.5=${NOLVO_LM_SENSORS}/usr/lib/i386-linux-gnu/libsensors.so.5
          etc/sensors3.conf=${NOLVO_LM_SENSORS}/etc/sensors3.conf
          lib/ld-linux.so.2=${NOLVO_LM_SENSORS}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_LM_SENSORS}/lib/i386-linux-gnu/libc.so.6
          lib/i386-linux-gnu/libm.so.6=${NOLVO_LM_SENSORS}/lib/i386-linux-gnu/libm.so.6
      TIMEOUT 60 CMDLINE "i2c_test.hwmon=1 rdinit=/bin/sh console=ttyS0 -- /t/i2c-lm90.sh"
      EXPECT "i2c_test: sensor 0x4c register 0x0a written 0x05$" "^client lm90 driver lm90$"
             "^hwmon lm90 45000 52500 80000 500$" "^lm90-i2c-[0-9]+-4c$" "^Adapter: i2c-test hwmon$"
             "^temp1: +\\+45\\.0.C +\\(low += +\\+5\\.0.C, high = \\+70\\.0.C\\)$"
             "^ +\\(crit = \\+85\\.0.C, hyst = \\+75\\.0.C\\)$"
             "^temp2: +\\+52\\.5.C +\\(low += \\+10\\.0.C, high = \\+80\\.0.C\\)$"
             "^ +\\(crit = \\+100\\.0.C, hyst = \\+90\\.0.C\\)$"
             "i2c_test: sensor 0x4c register 0x0d written 0x4b$" "^temp2_max 75000$"
             "i2c_test: sensor 0x4c register 0x21 written 0x00$" "^temp1_crit_hyst 85000$"
             "new_device: Instantiated device max6657 at 0x4d$" "^client max6657 driver lm90$"
             "^max6657-i2c-[0-9]+-4d$" "^temp1: +\\+38\\.0.C" "^temp2: +\\+41\\.0.C"
             "delete_device: Deleting device max6657 at 0x4d$" "^client 0x4d gone$" "^i2c-lm90-done$"
      REJECT "BUG:" "Oops" "WARNING:" "crit_hyst refused")
endif()
