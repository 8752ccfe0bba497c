#!/bin/sh
# Debian's hwclock on rtc0 (QEMU's CMOS clock): --verbose -r takes its tick
# from the clock's update events, then the system clock set to 2033 is
# written with -w, which the runner reads back through QEMU's monitor once
# "rtc-written" showed.
B=/bin/busybox
$B mkdir -p /proc /sys /dev /etc /run
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mknod /dev/rtc0 c $($B cut -d: -f1 /sys/class/rtc/rtc0/dev) 0
$B grep HPET_emulated /proc/driver/rtc
/usr/sbin/hwclock --verbose -r
echo hwclock-read-status $?
$B date -u -s "2033-02-03 04:05:06" >/dev/null
/usr/sbin/hwclock -u -w
echo hwclock-write-status $?
echo rtc-written
$B sleep 3
/usr/sbin/hwclock -u -r
echo rtc-hwclock-done
