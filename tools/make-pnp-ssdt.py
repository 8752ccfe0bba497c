#!/usr/bin/env python3
"""Assembles the SSDT of the PnP tests, loaded with -acpitable: a device
whose only id has lower-case hex digits, one whose _PRS has a dependent set
of an out-of-range priority, one with a word address space in _CRS, and
one whose _CRS IRQ descriptor lists two interrupts.  The configurable ones
count their _SRS calls in SRSC.  Their ids are entries of the PnP id table,
which is what makes them PnP devices rather than platform devices.

usage: make-pnp-ssdt.py OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
ssdt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ssdt)


def io(base, length):
    # I/O port descriptor, 16-bit decode, fixed at base.
    return struct.pack("<BBHHBB", 0x47, 1, base, base, 1, length)


def irq(*irqs):
    mask = 0
    for n in irqs:
        mask |= 1 << n
    return struct.pack("<BH", 0x22, mask)


def word_io(lo, hi):
    # Word address space descriptor for an I/O range.
    body = struct.pack("<BBBHHHHH", 1, 0x0c, 0x03, 0, lo, hi, 0, hi - lo + 1)
    return struct.pack("<BH", 0x88, len(body)) + body


def start_dependent(compat, perf=0):
    return bytes([0x31, (perf << 2) | compat])


END_DEPENDENT = b"\x38"
END_TAG = b"\x79\x00"


def template(*descriptors):
    return ssdt.buffer(b"".join(descriptors) + END_TAG)


def configurable(hid, crs, prs=None):
    body = [ssdt.name("_HID", ssdt.string(hid)), ssdt.name("SRSC", ssdt.integer(0)),
            ssdt.method("_STA", 0, ssdt.ret(ssdt.integer(0x0F))),
            ssdt.name("_CRS", crs), ssdt.method("_SRS", 1, ssdt.increment("SRSC"))]
    if prs is not None:
        body.append(ssdt.name("_PRS", prs))
    return body


def main():
    aml = ssdt.scope(
        "\\_SB",
        ssdt.device("PLOW", ssdt.name("_HID", ssdt.string("PNP0c0a")), ssdt.name("_CRS", template(io(0x2a0, 8)))),
        ssdt.device("PPRI", *configurable("ENE0100", template(io(0x2b0, 8)),
                                          template(start_dependent(3), io(0x2b0, 8), END_DEPENDENT))),
        ssdt.device("PWAS", *configurable("ENE0200", template(word_io(0x2c0, 0x2c7), io(0x2c8, 8)))),
        ssdt.device("PIRQ", *configurable("ENE0201", template(io(0x2d0, 8), irq(3, 4)))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(ssdt.table(aml))


if __name__ == "__main__":
    main()
