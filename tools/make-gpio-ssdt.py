#!/usr/bin/env python3
"""Assembles the ACPI GPIO tests' SSDT (table id "NOLVGPIO"), loaded with
-acpitable: a controller GPO0 (its node is given by hand to a test chip's
parent) and two consumers.  CON0 has GpioIo {3} (output only, pull-up),
GpioInt {0x12, 0x13} (edge, active low, pull-down), GpioIo {7} (input
only), a GpioIo on a controller that is not there, and the properties
"reset-gpios" (resource 0, line 0, active low), "irq-gpios" (resource 1,
line 1) and "bad-gpios" (two arguments only).  CON1 has GpioIo {5} and no
properties.

usage: make-gpio-ssdt.py OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
s = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(s)


def gpio(kind, flags, pin_config, pins, source):
    """A GPIO connection descriptor: kind 0 GpioInt, 1 GpioIo; consumer,
    no debounce or drive strength, no vendor data."""
    src = source.encode() + b"\x00"
    pin_off = 23
    name_off = pin_off + 2 * len(pins)
    total = name_off + len(src)
    body = struct.pack("<BBHHBHHHBHHH", 1, kind, 1, flags, pin_config, 0, 0, pin_off, 0, name_off, total, 0)
    desc = struct.pack("<BH", 0x8C, total - 3) + body + b"".join(struct.pack("<H", p) for p in pins) + src
    assert len(desc) == total
    return desc


EDGE, ACTIVE_LOW = 0x1, 0x1 << 1
INPUT_ONLY, OUTPUT_ONLY = 1, 2
PULL_UP, PULL_DOWN = 1, 2


def main():
    ref = s.path("\\_SB.CON0")
    con0 = s.device(
        "CON0", s.name("_HID", s.string("NLV0191")),
        s.name("_CRS", s.resources(
            gpio(1, OUTPUT_ONLY, PULL_UP, [3], "\\_SB.GPO0"),
            gpio(0, EDGE | ACTIVE_LOW, PULL_DOWN, [0x12, 0x13], "\\_SB.GPO0"),
            gpio(1, INPUT_ONLY, 0, [7], "\\_SB.GPO0"),
            gpio(1, 0, 0, [1], "\\_SB.NONE"))),
        s.name("_DSD", s.package(s.uuid(s.DEV_PROPS), s.package(
            s.prop("reset-gpios", s.package(ref, s.integer(0), s.integer(0), s.integer(1))),
            s.prop("irq-gpios", s.package(ref, s.integer(1), s.integer(1), s.integer(0))),
            s.prop("bad-gpios", s.package(ref, s.integer(0), s.integer(0)))))))
    con1 = s.device("CON1", s.name("_HID", s.string("NLV0192")),
                    s.name("_CRS", s.resources(gpio(1, 0, 0, [5], "^GPO0"))))
    aml = s.scope("\\_SB", s.device("GPO0", s.name("_HID", s.string("NLV0190"))), con0, con1)
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVGPIO"))


if __name__ == "__main__":
    main()
