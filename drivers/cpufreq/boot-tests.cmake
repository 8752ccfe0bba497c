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
    EXPECT "^cpupower-freq done$"
    REJECT "cpufreq-test: registration failed")
