# The test frequency driver of the "cpufreq_test_driver" switch under the
# ondemand and performance governors, seen through sysfs and /proc/cpuinfo.
nolvo_boot_suite(cpufreq BUSYBOX SCRIPT user/scripts/cpufreq.sh DEVICES null
    TIMEOUT 120 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet cpufreq_test_driver -- /t/cpufreq.sh"
    QEMU_ARGS "-cpu qemu32"
    EXPECT "^driver cpufreq-test$"
           "^governor ondemand$"
           "^available 800000 1600000 2400000 $"
           "^governors ondemand performance $"
           "^limits 800000 2400000 $"
           "^link \\.\\./cpufreq/policy0$"
           "^rate 20000$"
           "^rate-19999 refused$"
           "^busy-top 1$"
           "^idle-low 1$"
           "^tis 2400000 [1-9][0-9]*$"
           "^trans [1-9][0-9]*$"
           "^trans-after-reset 0$"
           "^now performance 2400000$"
           "^capped 1600000 1600000$"
           "^cpu MHz\\s+: 1600\\.000$"
           "^cpufreq-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's cpupower against the same driver: frequency-info shows the
# driver, the governors, the limits and the available frequencies;
# frequency-set -g performance switches the governor.
nolvo_boot_suite(cpupower_freq BUSYBOX SCRIPT user/scripts/cpupower-freq.sh PEERS cpupower DEVICES null
    TIMEOUT 60
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet cpufreq_test_driver -- /t/cpupower-freq.sh"
    EXPECT "^  driver: cpufreq-test$"
           "^  hardware limits: 800 MHz - 2\\.40 GHz$"
           "^  available frequency steps:  800 MHz, 1\\.60 GHz, 2\\.40 GHz$"
           "^  available cpufreq governors: ondemand performance$"
           "The governor \"ondemand\" may decide"
           "^frequency-info 0$"
           "^frequency-set 0$"
           "^governor performance 2400000$"
           "The governor \"performance\" may decide"
           "^cpupower-freq done$"
    REJECT "cpufreq-test: registration failed")

# "cpufreq.off=1": the driver's registration is refused and cpupower finds
# no driver.
if(NOT cpupower_freq_SKIPPED)
  nolvo_boot_suite(cpupower_freq_off ARCHIVE user/cpupower-freq.cpio.gz TIMEOUT 60
      CMDLINE "rdinit=/bin/sh console=ttyS0 quiet cpufreq.off=1 cpufreq_test_driver -- /t/cpupower-freq.sh"
      EXPECT "cpufreq-test: registration failed: -19"
             "^  no or unknown cpufreq driver is active on this CPU$"
             "^cpupower-freq done$"
      REJECT "^  driver: cpufreq-test$")
endif()
