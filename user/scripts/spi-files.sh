#!/bin/sh
# The SPI files from user space on the test build's controller (spi_test_boot):
# spi0.0's modalias, the statistics after the kernel's one spi_write_then_read
# (3 bytes out, 2 in; no newline after a number), and driver_override: 4095
# bytes are refused, a name binds the test driver through drivers_probe, a
# lone newline clears it.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
D=/sys/bus/spi/devices/spi0.0
S=$D/statistics
echo "modalias $($B cat $D/modalias)"
echo "messages $($B cat $S/messages) transfers $($B cat $S/transfers) sync $($B cat $S/spi_sync)"
echo "bytes $($B cat $S/bytes) tx $($B cat $S/bytes_tx) rx $($B cat $S/bytes_rx)"
echo "histo $($B cat $S/transfer_bytes_histo_2-3) $($B cat $S/transfer_bytes_histo_65536+)"
echo "bytes-file-size $($B wc -c < $S/bytes)"
echo "controller-messages $($B cat /sys/class/spi_master/spi0/statistics/messages)"
echo "files $($B ls $S | $B wc -l)"
echo "driver-before $($B readlink $D/driver || echo none)"
$B awk 'BEGIN { s = sprintf("%4095s", ""); gsub(/ /, "a", s); printf "%s", s }' > /tmp/long
$B cat /tmp/long > $D/driver_override
echo "long-override $?"
echo nlvspi-test-drv > $D/driver_override
echo "override [$($B cat $D/driver_override)]"
echo spi0.0 > /sys/bus/spi/drivers_probe
echo "bound $($B basename $($B readlink $D/driver))"
echo > $D/driver_override
echo "cleared [$($B cat $D/driver_override)]"
echo spi-files-done
