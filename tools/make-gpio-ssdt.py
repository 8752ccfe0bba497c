#!/usr/bin/env python3
"""Assembles the ACPI GPIO tests' SSDT (table id "NOLVGPIO"), loaded with
-acpitable: a controller GPO0 (its node is given by hand to a test chip's
parent) whose _AEI has an edge GpioInt {0x12} run by _E12 (counting into
ECNT) and a level-low GpioInt {300} run by _EVT (storing its argument in
EVTA), and two consumers.  CON0 has GpioIo {3} (output only, pull-up),
GpioInt {0x10, 0x13} (edge, active low, pull-down), GpioIo {7} (input
only), a GpioIo on a controller that is not there, and the properties
"reset-gpios" (resource 0, line 0, active low), "irq-gpios" (resource 1,
line 1), "bad-gpios" (two arguments only), and "cnt-gpios" (a package
holding a string) beside "cnt-gpio" (resource 0).  CON1 has GpioIo {5}
and no properties; CON2 a level GpioInt {0x14} of both polarities (which
names no trigger).  GPO0 also has a GeneralPurposeIo region (see region_objects)
and "gpio-hog" children (see hogs).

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


EDGE, ACTIVE_LOW, ACTIVE_BOTH = 0x1, 0x1 << 1, 0x2 << 1
INPUT_ONLY, OUTPUT_ONLY, SHARED = 1, 2, 0x08
PULL_UP, PULL_DOWN = 1, 2


def field(region, flags, *items):
    """A field list with Connection items: raw bytes from connection(),
    unit() and gap()."""
    body = s.path(region) + bytes([flags]) + b"".join(items)
    return b"\x5b\x81" + s.pkglen(len(body)) + body


def connection(template):
    return b"\x02" + template


def unit(n, bits):
    return s.seg(n) + s.fieldlen(bits)


def gap(bits):
    return b"\x00" + s.fieldlen(bits)


def region_objects():
    """GPO0's GeneralPurposeIo region GPOR with _REG counting (REGC, REGA)
    and a field: WLO (pin 20) and WHI (pins 21-23) through an inline
    GpioIo (output only, pull-down: outputs starting low); RIN (entries 1-3 of the named template GCON, input only, pins
    24-27); RDO (pin 28, input only: a write is refused); EVS (a shared
    input on the event pin 0x12: a read borrows the event's line); EVN
    (pin 300, not shared: its event holds it); NGP (a connection that is
    no GPIO one).  Methods GWL, GWH (Arg0 into WLO, WHI), GRD (RIN), GRO
    (writes RDO), GES (EVS), GEN (EVN), GNG (NGP)."""
    me = "\\_SB.GPO0"
    return (
        *s.reg_counter(8),
        s.opregion("GPOR", 8, 0, 0x10),
        s.name("GCON", s.resources(gpio(1, INPUT_ONLY, 0, [24, 25, 26, 27], me))),
        field("GPOR", 0x01,
              connection(s.resources(gpio(1, OUTPUT_ONLY, PULL_DOWN, [20, 21, 22, 23], me))), unit("WLO", 1), unit("WHI", 3),
              connection(s.seg("GCON")), gap(1), unit("RIN", 3),
              connection(s.resources(gpio(1, INPUT_ONLY, 0, [28], me))), unit("RDO", 1),
              connection(s.resources(gpio(1, INPUT_ONLY | SHARED, 0, [0x12], me))), unit("EVS", 1),
              connection(s.resources(gpio(1, INPUT_ONLY, 0, [300], me))), unit("EVN", 1),
              connection(s.resources(s.fixed_memory32(0x1000, 0x100))), unit("NGP", 1)),
        s.method("GWL", 1, s.store(s.arg(0), s.seg("WLO"))),
        s.method("GWH", 1, s.store(s.arg(0), s.seg("WHI"))),
        s.method("GRD", 0, s.ret(s.seg("RIN"))),
        s.method("GRO", 0, s.store(s.integer(1), s.seg("RDO"))),
        s.method("GES", 0, s.ret(s.seg("EVS"))),
        s.method("GEN", 0, s.ret(s.seg("EVN"))),
        s.method("GNG", 0, s.ret(s.seg("NGP"))))


def hogs():
    """GPO0's _DSD: "gpio-hog" data nodes.  HOG0 pin 40 output high named
    "kt-hog", HOG1 pin 41 input, active low, unnamed; skipped: HOG2 (pin
    600, past the chip), HOG3 (no direction), NOHG (no "gpio-hog"); HOG4
    hogs pin 40 again and fails, so HOG5 (pin 44) is never reached."""
    def hog(pin, flags, *extra, marked=True):
        props = ((s.prop("gpio-hog", s.integer(1)),) if marked else ()) + (
            s.prop("gpios", s.package(s.integer(pin), s.integer(flags))),) + extra
        return s.package(s.uuid(s.DEV_PROPS), s.package(*props))
    nodes = [
        ("HOG0", hog(40, 0, s.prop("output-high", s.integer(1)), s.prop("line-name", s.string("kt-hog")))),
        ("HOG1", hog(41, 1, s.prop("input", s.integer(1)))),
        ("HOG2", hog(600, 0, s.prop("output-low", s.integer(1)))),
        ("HOG3", hog(42, 0)),
        ("NOHG", hog(43, 0, s.prop("output-high", s.integer(1)), marked=False)),
        ("HOG4", hog(40, 0, s.prop("output-low", s.integer(1)))),
        ("HOG5", hog(44, 0, s.prop("output-high", s.integer(1)))),
    ]
    return s.name("_DSD", s.package(
        s.uuid(s.DATA_EXT), s.package(*(s.package(s.string(n), v) for n, v in nodes))))


def main():
    ref = s.path("\\_SB.CON0")
    con0 = s.device(
        "CON0", s.name("_HID", s.string("NLV0191")),
        s.name("_CRS", s.resources(
            gpio(1, OUTPUT_ONLY, PULL_UP, [3], "\\_SB.GPO0"),
            gpio(0, EDGE | ACTIVE_LOW, PULL_DOWN, [0x10, 0x13], "\\_SB.GPO0"),
            gpio(1, INPUT_ONLY, 0, [7], "\\_SB.GPO0"),
            gpio(1, 0, 0, [1], "\\_SB.NONE"))),
        s.name("_DSD", s.package(s.uuid(s.DEV_PROPS), s.package(
            s.prop("reset-gpios", s.package(ref, s.integer(0), s.integer(0), s.integer(1))),
            s.prop("irq-gpios", s.package(ref, s.integer(1), s.integer(1), s.integer(0))),
            s.prop("bad-gpios", s.package(ref, s.integer(0), s.integer(0))),
            s.prop("cnt-gpios", s.package(s.string("x"))),
            s.prop("cnt-gpio", s.package(ref, s.integer(0), s.integer(0), s.integer(0)))))))
    con1 = s.device("CON1", s.name("_HID", s.string("NLV0192")),
                    s.name("_CRS", s.resources(gpio(1, 0, 0, [5], "^GPO0"))))
    con2 = s.device("CON2", s.name("_HID", s.string("NLV0193")),
                    s.name("_CRS", s.resources(gpio(0, ACTIVE_BOTH, 0, [0x14], "\\_SB.GPO0"))))
    gpo0 = s.device(
        "GPO0", s.name("_HID", s.string("NLV0190")),
        s.name("_AEI", s.resources(gpio(0, EDGE, 0, [0x12], "\\_SB.GPO0"),
                                   gpio(0, ACTIVE_LOW, 0, [300], "\\_SB.GPO0"))),
        s.name("ECNT", s.integer(0)), s.name("EVTA", s.integer(0)),
        s.method("_E12", 0, s.increment("ECNT")),
        s.method("_EVT", 1, s.store(s.arg(0), s.path("EVTA"))),
        *region_objects(), hogs())
    aml = s.scope("\\_SB", gpo0, con0, con1, con2)
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVGPIO"))


if __name__ == "__main__":
    main()
