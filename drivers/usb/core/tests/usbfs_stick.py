#!/usr/bin/env python3
# Runs the usbfs suite against a stick image made here (1 MiB of zeros),
# then checks on the host the block the suite wrote at LBA 100 through the
# device file: usbfs_stick.py IMAGE COMMAND...
import subprocess
import sys

image = sys.argv[1]
with open(image, "wb") as f:
    f.truncate(1 << 20)
rc = subprocess.call(sys.argv[2:])
if rc:
    sys.exit(rc)
with open(image, "rb") as f:
    f.seek(100 * 512)
    block = f.read(512)
want = bytes((i * 7 + 3) & 0xFF for i in range(512))
if block != want:
    print("usbfs stick: block 100 differs from the written pattern")
    sys.exit(1)
print("usbfs stick: block 100 holds the written pattern")
