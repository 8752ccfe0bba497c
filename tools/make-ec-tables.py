#!/usr/bin/env python3
"""Assembles the embedded-controller tests' ACPI tables, loaded with
-acpitable: an SSDT with an EC ("PNP0C09", ports 0x62 and 0x66, GPE 0x0E)
whose _REG counts its runs, with byte and word fields, regions past the
EC's 256 bytes and a _Q05 method that counts its runs (table id
"NOLVECSS"), and a second EC without _GPE (ports 0x63 and 0x67) whose
interrupt is a GpioInt on pin 4 of the controller ECGC; and an ECDT naming
the first EC ("NOLVECDT").  The tests'
register model answers for the EC when either table is there.

usage: make-ec-tables.py SSDT-OUTPUT ECDT-OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
ssdt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ssdt)

GPE = 0x0E
EC_SPACE = 3


def io_port(port):
    # I/O descriptor: 16-bit decode, one port.
    return struct.pack("<BBHHBB", 0x47, 1, port, port, 1, 1)


def gpio_int(pin, source):
    """An edge, active-high GpioInt connection on one pin, consumer, no
    debounce or vendor data."""
    src = source.encode() + b"\x00"
    total = 23 + 2 + len(src)
    body = struct.pack("<BBHHBHHHBHHH", 1, 0, 1, 0x1, 0, 0, 0, 23, 0, 25, total, 0)
    return struct.pack("<BH", 0x8C, total - 3) + body + struct.pack("<H", pin) + src


def gas_io(port):
    return struct.pack("<BBBBQ", 1, 8, 0, 1, port)


def ecdt():
    body = gas_io(0x66) + gas_io(0x62) + struct.pack("<IB", 0, GPE) + b"\\_SB_.EC0_\x00"
    length = 36 + len(body)
    head = struct.pack("<4sIBB6s8sI4sI", b"ECDT", length, 1, 0, b"NOLVO ", b"NOLVECDT", 1, b"NOLV", 1)
    data = bytearray(head + body)
    data[9] = (-sum(data)) & 0xFF
    return bytes(data)


def main():
    s = ssdt
    aml = s.scope(
        "\\_SB",
        s.device("EC0", s.name("_HID", s.eisaid("PNP0C09")), s.name("_GPE", s.integer(GPE)),
                 s.name("_CRS", s.buffer(io_port(0x62) + io_port(0x66) + b"\x79\x00")),
                 *s.reg_counter(EC_SPACE),
                 s.opregion("ECOR", EC_SPACE, 0, 0x100),
                 s.field("ECOR", 0x01, (None, 0x20 * 8), ("EB20", 8)),
                 s.field("ECOR", 0x02, (None, 0x10 * 8), ("EW16", 16)),
                 s.opregion("ECHI", EC_SPACE, 0x100, 1),
                 s.field("ECHI", 0x01, ("ECHF", 8)),
                 # A word at 0xFF would run past the last register.
                 s.opregion("ECWR", EC_SPACE, 0xFF, 2),
                 s.field("ECWR", 0x02, ("EWFF", 16)),
                 s.name("Q05C", s.integer(0)),
                 s.method("_Q05", 0, s.increment("Q05C"))),
        # A second EC without _GPE (ports 0x63 and 0x67) whose interrupt is
        # the GpioInt on pin 4 of the controller ECGC (a test chip's node).
        s.device("ECGC", s.name("_HID", s.string("NLV0193"))),
        s.device("EC1", s.name("_HID", s.eisaid("PNP0C09")),
                 s.name("_CRS", s.buffer(io_port(0x63) + io_port(0x67) + gpio_int(4, "\\_SB.ECGC") + b"\x79\x00"))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVECSS"))
    with open(sys.argv[2], "wb") as f:
        f.write(ecdt())


if __name__ == "__main__":
    main()
