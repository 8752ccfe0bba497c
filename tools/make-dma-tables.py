#!/usr/bin/env python3
"""Assembles the DMA engine tests' ACPI tables, loaded with -acpitable:
an SSDT with two DMA controllers and a client whose _CRS holds FixedDMA
resources, and a CSRT whose first resource group describes the first
controller (its MMIO base, its GSI and request lines 0x10..0x17) and whose
second group has a length of 0.

usage: make-dma-tables.py SSDT-OUTPUT CSRT-OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
ssdt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ssdt)

MMIO_BASE = 0xFED40000
GSI = 20
END_TAG = b"\x79\x00"


def memory32_fixed(base, length):
    return struct.pack("<BHBII", 0x86, 9, 1, base, length)


def interrupt(gsi):
    # Extended interrupt: consumer, level, active high, exclusive.
    return struct.pack("<BHBBI", 0x89, 6, 0x01, 1, gsi)


def fixed_dma(request_line, channel, width=0):
    return struct.pack("<BHHB", 0x55, request_line, channel, width)


def crs(*descriptors):
    return ssdt.name("_CRS", ssdt.buffer(b"".join(descriptors) + END_TAG))


def checksummed(data):
    data = bytearray(data)
    data[9] = (-sum(data)) & 0xFF
    return bytes(data)


def csrt():
    shared = struct.pack("<HHIIIBBBBHHI", 1, 0, MMIO_BASE, 0, GSI, 0, 0, 2, 32, 0x10, 8, 4096)
    group = struct.pack("<IIIHHHHI", 24 + len(shared), 0x4f564c4e, 0, 1, 0, 1, 0, len(shared)) + shared
    broken = struct.pack("<IIIHHHHI", 0, 0, 0, 0, 0, 0, 0, len(shared)) + bytes(len(shared))
    body = group + broken
    head = struct.pack("<4sIBB6s8sI4sI", b"CSRT", 36 + len(body), 0, 0, b"NOLVO ", b"TESTCSRT", 1, b"NOLV", 1)
    return checksummed(head + body)


def main():
    aml = ssdt.scope(
        "\\_SB",
        ssdt.device("DMAC", ssdt.name("_HID", ssdt.string("NLVD001")), crs(memory32_fixed(MMIO_BASE, 0x1000),
                                                                           interrupt(GSI))),
        ssdt.device("DMAD", ssdt.name("_HID", ssdt.string("NLVD002"))),
        ssdt.device("DCLI", ssdt.name("_HID", ssdt.string("NLVD003")),
                    crs(fixed_dma(0x12, 3), fixed_dma(0x13, 4), fixed_dma(0x40, 1))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(ssdt.table(aml))
    with open(sys.argv[2], "wb") as f:
        f.write(csrt())


if __name__ == "__main__":
    main()
