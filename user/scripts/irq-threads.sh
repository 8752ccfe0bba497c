#!/bin/sh
# Handler threads under "threadirqs": the serial port's thread is listed by
# ps and runs under the FIFO policy at priority 50.
mkdir -p /proc
mount -t proc proc /proc
ps | grep '\[irq/'
pid=$(ps | awk '/\[irq\/4-ttyS0\]/ {print $1}')
chrt -p "$pid"
echo irq-threads-done
