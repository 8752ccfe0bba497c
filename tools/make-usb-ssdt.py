#!/usr/bin/env python3
"""Assembles the SSDT of the USB port tests, loaded with -acpitable: under
the PCI slot-4 node (\\_SB.PCI0.S20, where the test puts QEMU's EHCI) a
root hub RHUB (_ADR 0) with port nodes: port 1 user-visible and
connectable (_UPC element 0 non-zero), port 2 connectable but not
visible, port 3 neither, port 4 with _PLD only, port 5 with a _UPC of
three elements; each _PLD (revision 2) with its group token and position.
Port 6 has no node.  With --xhci, the same slot holds QEMU's xHCI
(raw ports 1-4 SuperSpeed, 5-8 USB 2): USB 2 ports 1 and 2 and SuperSpeed
ports 2 and 1 share locations, SuperSpeed ports 3 and 4 repeat them,
USB 2 port 3 has none and USB 2 port 4 one of its own.

usage: make-usb-ssdt.py [--xhci] OUTPUT
"""
import importlib.util
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
ssdt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ssdt)


def pld(visible, token, position):
    # Words 0-3 of a revision-2 _PLD: revision, then (word 2) user visible
    # in bit 0, the group token in bits 15-22 and the position in 23-30.
    word2 = (1 if visible else 0) | token << 15 | position << 23
    return ssdt.name("_PLD", ssdt.package(ssdt.buffer(struct.pack("<IIII", 0x82, 0, word2, 0))))


def upc(*elems):
    return ssdt.name("_UPC", ssdt.package(*[ssdt.integer(e) for e in elems]))


def port(n, *body):
    return ssdt.device("PRT%d" % n, ssdt.name("_ADR", ssdt.integer(n)), *body)


def xhci_table():
    return ssdt.table(ssdt.scope(
        "\\_SB.PCI0.S20",
        ssdt.device("RHUB", ssdt.name("_ADR", ssdt.integer(0)),
                    port(5, pld(True, 1, 1)), port(6, pld(True, 1, 2)), port(7), port(8, pld(True, 1, 4)),
                    port(1, pld(True, 1, 2)), port(2, pld(True, 1, 1)), port(3, pld(True, 1, 2)),
                    port(4, pld(True, 1, 1)))), b"USBXSSDT")


def main():
    if sys.argv[1] == "--xhci":
        with open(sys.argv[2], "wb") as f:
            f.write(xhci_table())
        return
    aml = ssdt.scope(
        "\\_SB.PCI0.S20",
        ssdt.device("RHUB", ssdt.name("_ADR", ssdt.integer(0)),
                    port(1, upc(0xFF, 0, 0, 0), pld(True, 1, 1)),
                    port(2, upc(0xFF, 0, 0, 0), pld(False, 1, 2)),
                    port(3, upc(0, 0, 0, 0), pld(False, 2, 3)),
                    port(4, pld(True, 2, 4)),
                    port(5, upc(0xFF, 0, 0), pld(True, 3, 5))))
    with open(sys.argv[1], "wb") as f:
        f.write(ssdt.table(aml, b"USBSSDT "))


if __name__ == "__main__":
    main()
