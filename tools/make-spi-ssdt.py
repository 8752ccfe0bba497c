#!/usr/bin/env python3
"""Assembles the SPI tests' SSDT (table id "NOLVSPI"), loaded with
-acpitable: a controller "\\_SB.SPI0" ("NLVS001", which gets a platform
device), a device below it whose _CRS holds an SpiSerialBus connection to
it (chip select 1, 1 MHz, mode 3, chip select active high, 8-bit words)
and an interrupt, and one whose connection names a controller that does
not exist (no SPI device is made for it).

usage: make-spi-ssdt.py OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
s = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(s)


def spi_serial_bus(cs, speed, phase, polarity, cs_high, bits, source):
    src = source.encode() + b"\x00"
    type_flags = 0x02 if cs_high else 0x00  # bit 0: four-wire; bit 1: device polarity
    type_data = struct.pack("<IBBBH", speed, bits, phase, polarity, cs)
    body = struct.pack("<BBBBHBH", 2, 0, 2, 0x02, type_flags, 1, len(type_data)) + type_data + src
    return struct.pack("<BH", 0x8E, len(body)) + body


def ext_irq(gsi):
    return b"\x89\x06\x00\x0b\x01" + struct.pack("<I", gsi)


def main():
    aml = s.scope(
        "\\_SB",
        s.device("SPI0", s.name("_HID", s.string("NLVS001")),
                 s.device("SD00", s.name("_HID", s.string("NLVS002")),
                          s.name("_CRS", s.resources(spi_serial_bus(1, 1000000, 1, 1, True, 8, "\\_SB.SPI0"),
                                                     ext_irq(7)))),
                 s.device("SD01", s.name("_HID", s.string("NLVS003")),
                          s.name("_CRS", s.resources(spi_serial_bus(0, 500000, 0, 0, False, 8, "\\_SB.SPIX"))))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVSPI"))


if __name__ == "__main__":
    main()
