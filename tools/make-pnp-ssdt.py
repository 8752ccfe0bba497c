#!/usr/bin/env python3
"""Assembles the SSDT of the PnP tests, loaded with -acpitable: a device
whose only id has lower-case hex digits, one whose _PRS has a dependent set
of an out-of-range priority, one with a word address space in _CRS, and
one whose _CRS IRQ descriptor lists two interrupts, and one whose _CRS has
an I2C connection and a GpioInt whose controller is not there among its
ports.  The configurable ones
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


def gpio_int(pin, source):
    """A GpioInt connection descriptor: consumer, edge, active high, no
    debounce or drive strength, no vendor data."""
    src = source.encode() + b"\x00"
    pin_off = 23
    name_off = pin_off + 2
    total = name_off + len(src)
    body = struct.pack("<BBHHBHHHBHHH", 1, 0, 1, 0x1, 0, 0, 0, pin_off, 0, name_off, total, 0)
    return struct.pack("<BH", 0x8C, total - 3) + body + struct.pack("<H", pin) + src


def i2c(address, speed, source):
    """An I2cSerialBus connection descriptor: consumer, controller-initiated."""
    src = source.encode() + b"\x00"
    type_data = struct.pack("<IH", speed, address)
    body = struct.pack("<BBBBHBH", 1, 0, 1, 0x02, 0, 1, len(type_data)) + type_data + src
    return struct.pack("<BH", 0x8E, len(body)) + body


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
        ssdt.device("PGPS", ssdt.name("_HID", ssdt.string("ENE0202")),
                    ssdt.name("_CRS", template(i2c(0x50, 100000, "\\_SB.NOI2"), io(0x2e0, 8),
                                               gpio_int(5, "\\_SB.NOGP"), io(0x2e8, 8)))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(ssdt.table(aml))


if __name__ == "__main__":
    main()
