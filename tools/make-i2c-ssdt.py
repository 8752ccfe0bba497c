#!/usr/bin/env python3
"""Assembles the ACPI I2C tests' SSDT (table id "NOLVI2C "), loaded with
-acpitable: two controllers I2C0 and I2C1 (their nodes are given by hand to
model adapters) and devices with I2cSerialBus connections.  TMP0 has
0x4c at 400 kHz and 0x4d at 100 kHz on I2C0 and an interrupt (GSI 10);
TEN0 has the ten-bit 0x123 at 100 kHz on I2C0; VID0 ("KRVVIDEO") has 0x4e
on I2C0; TSC0 ("MSSL1680") has 0x40 at 100 kHz and OTH0 0x41 at 400 kHz on
I2C1.  I2C2 has a child SEN0 at 0x4c and a GenericSerialBus region (see
serial_bus_region) whose methods reach the device at 0x4c, and 0x4e that
is not there.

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


def field(region, flags, *items):
    """A field list of raw items: connection(), access_as(), unit(), gap()."""
    body = s.path(region) + bytes([flags]) + b"".join(items)
    return b"\x5b\x81" + s.pkglen(len(body)) + body


def connection(template):
    return b"\x02" + template


def access_as(attrib, length=None, raw=None, kind=1):
    """AccessAs (BufferAcc, attrib): the byte-count attributes with their
    count in the attribute byte (length, with bits 6-7 of the type byte
    `kind`: 1 AttribBytes, 2 AttribRawBytes, 3 AttribRawProcessBytes) or
    in the extended form (raw)."""
    if raw is not None:
        return bytes([0x03, 0x05, attrib, raw])
    if length is not None:
        return bytes([0x01, 0x05 | kind << 6, length])
    return bytes([0x01, 0x05, attrib])


def unit(n, bits):
    return s.seg(n) + s.fieldlen(bits)


def gap(bits):
    return b"\x00" + s.fieldlen(bits)


QUICK, SEND_RECEIVE, BYTE, WORD, BLOCK, PROCESS_CALL, BLOCK_PROCESS_CALL, RAW_BYTES = (
    0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0D, 0x0E)


def serial_bus_region():
    """GSB0, GenericSerialBus, with one field over two connections.  To
    0x4c: FB05 and FB06 (byte, commands 5 and 6), FW10 (word, 0x10), FK20
    (block, 0x20), FS21 (send/receive), FM40 (AttribBytes (4), 0x40), FQ41
    (quick), FR42 (AttribRawBytes (3), extended form), FP43 (process
    call), FC44 (block process call) and FX45 (AttribRawProcessBytes (2)).
    To 0x4e: FA50 (byte, 0x50).  Methods: GRB, GRW, GRK, GRS, GRM, GQK,
    GRR, GRP, GRC, GRX, GFL return the field read; GWB, GWW, GWK, GWM store Arg0 into the field and
    return the outcome."""
    me = "\\_SB.I2C2"
    flds = field("GSB0", 0x05,
                 connection(s.resources(i2c(0x4c, 100000, me))),
                 access_as(BYTE), gap(0x05 * 8), unit("FB05", 8), unit("FB06", 8),
                 access_as(WORD), gap((0x10 - 0x07) * 8), unit("FW10", 8),
                 access_as(BLOCK), gap((0x20 - 0x11) * 8), unit("FK20", 8),
                 access_as(SEND_RECEIVE), unit("FS21", 8),
                 access_as(0, length=4), gap((0x40 - 0x22) * 8), unit("FM40", 8),
                 access_as(QUICK), unit("FQ41", 8),
                 access_as(RAW_BYTES, raw=3), unit("FR42", 8),
                 access_as(PROCESS_CALL), unit("FP43", 8),
                 access_as(BLOCK_PROCESS_CALL), unit("FC44", 8),
                 access_as(0, length=2, kind=3), unit("FX45", 8),
                 connection(s.resources(i2c(0x4e, 100000, me))),
                 access_as(BYTE), gap((0x50 - 0x46) * 8), unit("FA50", 8))
    reads = [("GRB", "FB05"), ("GRW", "FW10"), ("GRK", "FK20"), ("GRS", "FS21"), ("GRM", "FM40"),
             ("GQK", "FQ41"), ("GRR", "FR42"), ("GRP", "FP43"), ("GRC", "FC44"), ("GRX", "FX45"),
             ("GFL", "FA50")]
    writes = [("GWB", "FB06"), ("GWW", "FW10"), ("GWK", "FK20"), ("GWM", "FM40")]
    return (s.opregion("GSB0", 9, 0, 0x100), flds,
            *(s.method(m, 0, s.ret(s.seg(f))) for m, f in reads),
            *(s.method(m, 1, s.ret(s.store(s.arg(0), s.seg(f)))) for m, f in writes))


def main():
    aml = s.scope(
        "\\_SB",
        s.device("I2C0", s.name("_HID", s.string("NLV0195"))),
        s.device("I2C1", s.name("_HID", s.string("NLV0196"))),
        dev("TMP0", "NLV0197", i2c(0x4c, 400000, "\\_SB.I2C0"), i2c(0x4d, 100000, "\\_SB.I2C0"), irq(10)),
        dev("TEN0", "NLV0198", i2c(0x123, 100000, "^I2C0", ten_bit=True)),
        dev("VID0", "KRVVIDEO", i2c(0x4e, 100000, "\\_SB.I2C0")),
        dev("TSC0", "MSSL1680", i2c(0x40, 100000, "\\_SB.I2C1")),
        dev("OTH0", "NLV0199", i2c(0x41, 400000, "\\_SB.I2C1")),
        s.device("I2C2", s.name("_HID", s.string("NLV0195")), *serial_bus_region(),
                 dev("SEN0", "NLV019A", i2c(0x4c, 400000, "^^I2C2"))))
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVI2C "))


if __name__ == "__main__":
    main()
