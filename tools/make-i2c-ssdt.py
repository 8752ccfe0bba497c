#!/usr/bin/env python3
"""Assembles the ACPI I2C tests' SSDT (table id "NOLVI2C "), loaded with
-acpitable: two controllers I2C0 and I2C1 (their nodes are given by hand to
model adapters) and devices with I2cSerialBus connections.  TMP0 has
0x4c at 400 kHz and 0x4d at 100 kHz on I2C0 and an interrupt (GSI 10);
TEN0 has the ten-bit 0x123 at 100 kHz on I2C0; VID0 ("KRVVIDEO") has 0x4e
on I2C0; TSC0 ("MSSL1680") has 0x40 at 100 kHz and OTH0 0x41 at 400 kHz on
I2C1.

usage: make-i2c-ssdt.py OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
s = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(s)


def i2c(address, speed, source, ten_bit=False):
    """An I2cSerialBus connection descriptor: consumer, controller-initiated."""
    src = source.encode() + b"\x00"
    type_data = struct.pack("<IH", speed, address)
    body = struct.pack("<BBBBHBH", 1, 0, 1, 0x02, 1 if ten_bit else 0, 1, len(type_data)) + type_data + src
    return struct.pack("<BH", 0x8E, len(body)) + body


def irq(gsi):
    """An extended interrupt descriptor: consumer, edge, active high, shared."""
    return b"\x89\x06\x00\x0b\x01" + struct.pack("<I", gsi)


def dev(n, hid, *descs):
    return s.device(n, s.name("_HID", s.string(hid)), s.name("_CRS", s.resources(*descs)))


def main():
    aml = s.scope(
        "\\_SB",
        s.device("I2C0", s.name("_HID", s.string("NLV0195"))),
        s.device("I2C1", s.name("_HID", s.string("NLV0196"))),
        dev("TMP0", "NLV0197", i2c(0x4c, 400000, "\\_SB.I2C0"), i2c(0x4d, 100000, "\\_SB.I2C0"), irq(10)),
        dev("TEN0", "NLV0198", i2c(0x123, 100000, "^I2C0", ten_bit=True)),
        dev("VID0", "KRVVIDEO", i2c(0x4e, 100000, "\\_SB.I2C0")),
        dev("TSC0", "MSSL1680", i2c(0x40, 100000, "\\_SB.I2C1")),
        dev("OTH0", "NLV0199", i2c(0x41, 400000, "\\_SB.I2C1")))
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVI2C "))


if __name__ == "__main__":
    main()
