#!/bin/sh
# "/sbin/bridge-stp" of the bridge boot tests: logs how it was called and
# declines, so that the kernel runs the spanning tree itself.
echo "bridge-stp $*" >/dev/kmsg
exit 1
