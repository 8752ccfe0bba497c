#!/usr/bin/env python3
"""Assembles the test SSDT that QEMU loads with -acpitable: devices that
report themselves absent, wait on others through _DEP (one naming the same
supplier twice), wake the machine (lids with _PRW, one for S5), answer _OSC
(in full or one word short), have only _PS0 and _PS3, record their _OST
answers, list idle states, one whose _STA never ends, and regions of
space 7 whose _REG methods count their runs.

usage: make-ssdt.py OUTPUT
"""
import struct
import sys


def pkglen(body_len):
    # The length counts its own bytes.
    for extra in range(4):
        total = body_len + 1 + extra
        if extra == 0 and total < 0x40:
            return bytes([total])
        if extra and total < 1 << (4 + 8 * extra):
            out = [(extra << 6) | (total & 0xF)]
            for i in range(extra):
                out.append((total >> (4 + 8 * i)) & 0xFF)
            return bytes(out)
    raise ValueError("package too long")


def seg(name):
    name = name.ljust(4, "_")
    assert len(name) == 4
    return name.encode()


def path(p):
    out = b""
    if p.startswith("\\"):
        out += b"\\"
        p = p[1:]
    parts = p.split(".") if p else []
    if len(parts) == 1:
        return out + seg(parts[0])
    if len(parts) == 2:
        return out + b"\x2e" + seg(parts[0]) + seg(parts[1])
    return out + b"\x2f" + bytes([len(parts)]) + b"".join(seg(x) for x in parts)


def integer(v):
    if v == 0:
        return b"\x00"
    if v == 1:
        return b"\x01"
    if v < 0x100:
        return b"\x0a" + bytes([v])
    if v < 0x10000:
        return b"\x0b" + struct.pack("<H", v)
    if v < 1 << 32:
        return b"\x0c" + struct.pack("<I", v)
    return b"\x0e" + struct.pack("<Q", v)


def string(s):
    return b"\x0d" + s.encode() + b"\x00"


def eisaid(s):
    v = ((ord(s[0]) - 0x40) << 26) | ((ord(s[1]) - 0x40) << 21) | ((ord(s[2]) - 0x40) << 16) | int(s[3:], 16)
    return integer(struct.unpack("<I", struct.pack(">I", v))[0])


def package(*elems):
    body = bytes([len(elems)]) + b"".join(elems)
    return b"\x12" + pkglen(len(body)) + body


def name(n, value):
    return b"\x08" + seg(n) + value


def method(n, argc, body):
    inner = seg(n) + bytes([argc]) + body
    return b"\x14" + pkglen(len(inner)) + inner


def device(n, *body):
    inner = seg(n) + b"".join(body)
    return b"\x5b\x82" + pkglen(len(inner)) + inner


def scope(p, *body):
    inner = path(p) + b"".join(body)
    return b"\x10" + pkglen(len(inner)) + inner


def while_(pred, body=b""):
    inner = pred + body
    return b"\xa2" + pkglen(len(inner)) + inner


def ret(v):
    return b"\xa4" + v


def buffer(data):
    body = integer(len(data)) + data
    return b"\x11" + pkglen(len(body)) + body


def generic_register(space, width, offset, access, address):
    # A resource template with one generic-register descriptor.
    return buffer(b"\x82\x0c\x00" + bytes([space, width, offset, access]) + struct.pack("<Q", address) + b"\x79\x00")


def increment(n):
    return b"\x75" + seg(n)


def fieldlen(bits):
    # A field element's width: the package-length encoding of the value itself.
    if bits < 0x40:
        return bytes([bits])
    assert bits < 1 << 12
    return bytes([0x40 | (bits & 0xF), bits >> 4])


def opregion(n, space, offset, length):
    return b"\x5b\x80" + seg(n) + bytes([space]) + integer(offset) + integer(length)


def field(region, flags, *elements):
    # Elements: (name, bits) or (None, bits) for a gap.
    body = path(region) + bytes([flags])
    for n, bits in elements:
        body += (seg(n) if n else b"\x00") + fieldlen(bits)
    return b"\x5b\x81" + pkglen(len(body)) + body


def if_(pred, body):
    inner = pred + body
    return b"\xa0" + pkglen(len(inner)) + inner


def lequal(a, b):
    return b"\x93" + a + b


def store(src, dst):
    return b"\x70" + src + dst


def arg(i):
    return bytes([0x68 + i])


def reg_counter(space):
    # _REG (space, connect) for one space: REGC counts the runs, REGA keeps
    # the last connect argument.
    return (name("REGC", integer(0)), name("REGA", integer(0xFF)),
            method("_REG", 2, if_(lequal(arg(0), integer(space)), increment("REGC") + store(arg(1), seg("REGA")))))


def notify(target, value):
    return b"\x86" + target + value


def power_resource(n, level, order, *body):
    inner = seg(n) + bytes([level]) + struct.pack("<H", order) + b"".join(body)
    return b"\x5b\x84" + pkglen(len(inner)) + inner


def counted_power_resource(x, level, order, on=True, off=True, initial=0):
    """Power resource \\_SB.PR<x> whose state is \\_SB.S<x>; _ON and _OFF
    count their runs in \\_SB.N<x> and \\_SB.F<x> (a missing one fails)."""
    state, ons, offs = path("\\_SB.S" + x), path("\\_SB.N" + x), path("\\_SB.F" + x)
    body = [method("_STA", 0, ret(state))]
    if on:
        body.append(method("_ON", 0, b"\x75" + ons + store(b"\x01", state)))
    if off:
        body.append(method("_OFF", 0, b"\x75" + offs + store(b"\x00", state)))
    return (name("S" + x, integer(initial)) + name("N" + x, integer(0)) + name("F" + x, integer(0))
            + power_resource("PR" + x, level, order, *body))


def refs(*names):
    return package(*(path("\\_SB." + n) for n in names))


def power_devices():
    """Devices that use power resources: shared D0/D3hot resources (PD1),
    a repeated reference (PD2), inferred states (PD3, PD4), two devices on
    one resource (PD5, PD6), a failing _ON (PD7) and _OFF (PD8), and wake
    power with _DSW (PD9)."""
    def dev(n, hid, *body):
        return device(n, name("_HID", string(hid)), *body)
    return b"".join([
        counted_power_resource("A", 0, 0), counted_power_resource("B", 0, 1),
        counted_power_resource("C", 0, 0), counted_power_resource("D", 0, 0, initial=1),
        counted_power_resource("E", 0, 0, initial=1), counted_power_resource("G", 0, 1),
        counted_power_resource("H", 0, 0), counted_power_resource("I", 0, 0),
        counted_power_resource("N", 0, 1, on=False), counted_power_resource("X", 0, 0, off=False),
        counted_power_resource("J", 0, 1), counted_power_resource("K", 1, 0),
        # What the tests flip: PRD and PRE reading off.
        method("PSD0", 0, store(b"\x00", path("\\_SB.SD"))), method("PSE0", 0, store(b"\x00", path("\\_SB.SE"))),
        # Listed out of order: the lists follow the resource order.
        dev("PD1", "NOLV0101", name("_PR0", refs("PRB", "PRA")), name("_PR3", refs("PRA"))),
        dev("PD2", "NOLV0102", name("_PR0", refs("PRC", "PRC"))),
        dev("PD3", "NOLV0103", name("_PR0", refs("PRD"))),
        dev("PD4", "NOLV0104", name("_PR0", refs("PRE")), name("_PR3", refs("PRG"))),
        dev("PD5", "NOLV0105", name("_PR0", refs("PRH"))),
        dev("PD6", "NOLV0106", name("_PR0", refs("PRH"))),
        dev("PD7", "NOLV0107", name("_PR0", refs("PRI", "PRN"))),
        dev("PD8", "NOLV0108", name("_PR0", refs("PRX", "PRJ"))),
        # Wakes from S3 through GPE 0x0d, but its resource allows S1 only.
        dev("PD9", "NOLV0109", name("_PRW", package(integer(0x0D), integer(0x03), path("\\_SB.PRK"))),
            name("DSWC", integer(0)), name("DSWA", integer(0xFF)), name("DSWB", integer(0xFF)),
            name("DSWD", integer(0xFF)),
            method("_DSW", 3, b"\x75" + seg("DSWC") + store(b"\x68", seg("DSWA")) + store(b"\x69", seg("DSWB"))
                   + store(b"\x6a", seg("DSWD")))),
    ])


def fixed_memory32(base, length):
    return struct.pack("<BHBII", 0x86, 9, 1, base, length)


def dword_memory_prefetchable(lo, hi):
    # A consumer's fixed read-write range, cacheable and prefetchable.
    return struct.pack("<BHBBBIIIII", 0x87, 23, 0, 0x0D, 0x07, 0, lo, hi, 0, hi - lo + 1)


def resources(*descs):
    return buffer(b"".join(descs) + b"\x79\x00")


def hotplug_root():
    """A PCI root (bus 0x40) absent at boot, with I/O APIC objects below:
    one at the GSI base the boot tables registered, one at GSI 24 that the
    platform cannot register, and two more (one whose first memory range
    is prefetchable).  \\_SB.HPLG(sta) sets its _STA and notifies it; _OST
    counts the answers in OSTC."""
    def ioapic(n, gsb, *crs):
        body = [name("_HID", string("ACPI000A")), name("_GSB", integer(gsb))]
        if crs:
            body.append(name("_CRS", resources(*crs)))
        return device(n, *body)
    return (device("PCI4", name("_HID", eisaid("PNP0A03")), name("_UID", integer(4)), name("_BBN", integer(0x40)),
                   name("STAV", integer(0)), method("_STA", 0, ret(seg("STAV"))), name("OSTC", integer(0)),
                   method("_OST", 3, increment("OSTC")),
                   ioapic("IOA0", 0),
                   ioapic("IOA1", 24, fixed_memory32(0xFEC10000, 0x100)),
                   ioapic("IOA2", 48, fixed_memory32(0xFEC20000, 0x100)),
                   ioapic("IOA3", 72, dword_memory_prefetchable(0xFEC30000, 0xFEC300FF),
                          fixed_memory32(0xFEC40000, 0x100)))
            + method("HPLG", 1, store(b"\x68", path("\\_SB.PCI4.STAV")) + notify(path("\\_SB.PCI4"), b"\x01")))


def table(aml, table_id=b"TESTSSDT"):
    length = 36 + len(aml)
    head = struct.pack("<4sIBB6s8sI4sI", b"SSDT", length, 2, 0, b"NOLVO ", table_id, 1, b"NOLV", 1)
    data = bytearray(head + aml)
    data[9] = (-sum(data)) & 0xFF
    return bytes(data)


def main():
    aml = scope(
        "\\_SB",
        # _STA never returns.
        device("HANG", name("_HID", string("NOLV0001")), method("_STA", 0, while_(b"\x01") + ret(integer(0x0F)))),
        # Absent.
        device("ABSN", name("_HID", string("NOLV0002")), method("_STA", 0, ret(integer(0)))),
        # Two devices waiting on others, one on two suppliers.
        device("DEP1", name("_HID", string("NOLV0003")), name("_DEP", package(path("\\_SB.ABSN"), path("\\_SB.DEP2")))),
        device("DEP2", name("_HID", string("NOLV0004")), name("_DEP", package(path("\\_SB.ABSN")))),
        # A lid that wakes the machine from S3 through GPE 0x0b.
        device("LID0", name("_HID", eisaid("PNP0C0D")), name("_PRW", package(integer(0x0B), integer(0x03))),
               method("_LID", 0, ret(integer(1)))),
        # _OSC (UUID, revision, count, capabilities): masks the capabilities
        # (bit 4 of word 0) and gives the buffer back.
        device("OSC0", name("_HID", string("NOLV0005")),
               method("_OSC", 4,
                      # CreateDWordField (Arg3, 0, CDW1); CDW1 |= 0x10; Return (Arg3)
                      b"\x8a\x6b\x00" + seg("CDW1") + b"\x7d" + seg("CDW1") + integer(0x10) + seg("CDW1")
                      + ret(b"\x6b"))),
        # _OSC whose answer is one word shorter than what it was given.
        device("OSC1", name("_HID", string("NOLV0007")), method("_OSC", 4, ret(buffer(b"\x00" * 4)))),
        # A lid that asks to wake the machine from S5.
        device("LID1", name("_HID", eisaid("PNP0C0D")), name("_PRW", package(integer(0x0C), integer(0x05)))),
        # Power states through _PS0 and _PS3 only; P0CN counts _PS0 runs.
        device("PWR0", name("_HID", string("NOLV0006")), name("P0CN", integer(0)),
               method("_PS0", 0, increment("P0CN")), method("_PS3", 0, b"")),
        # An ejectable container that records the _OST answers it gets.
        device("OST0", name("_HID", string("PNP0A06")), name("OSTE", integer(0xFF)), name("OSTS", integer(0xFF)),
               method("_OST", 3, b"\x70\x68" + seg("OSTE") + b"\x70\x69" + seg("OSTS")),
               name("EJCN", integer(0)), method("_EJ0", 1, increment("EJCN"))),
        # Idle states C2 and C3 through I/O port reads, no C1.
        device("CST0", name("_HID", string("NOLV0009")),
               name("_CST", package(integer(2),
                                    package(generic_register(1, 8, 0, 0, 0x514), integer(2), integer(100), integer(500)),
                                    package(generic_register(1, 8, 0, 0, 0x515), integer(3), integer(200), integer(250))))),
        # The same supplier named twice.
        device("DUP0", name("_HID", string("NOLV0008")), name("_DEP", package(path("\\_SB.DEP2"), path("\\_SB.DEP2")))),
        # Regions of space 7 in two devices (address-space handlers per
        # scope): each counts its _REG runs; RGD1 holds RGD2, which has none.
        device("RGD0", name("_HID", string("NOLV000A")), *reg_counter(7), opregion("RGR0", 7, 0x10, 0x10),
               field("RGR0", 0x01, ("RGF0", 8))),
        device("RGD1", name("_HID", string("NOLV000B")), *reg_counter(7), opregion("RGR1", 7, 0x20, 0x10),
               field("RGR1", 0x01, ("RGF1", 8)),
               device("RGD2", opregion("RGR2", 7, 0x30, 0x10), field("RGR2", 0x01, ("RGF2", 8)))),
        power_devices(),
        hotplug_root(),
    ) + scope(
        "\\_SB.PCI0",
        # Hot-plug parameters: a type-0 _HPX record of revision 2, which is
        # refused, and the _HPP used instead (cache line 16 dwords).
        name("_HPX", package(package(integer(0), integer(2), integer(0x20), integer(0x40), integer(0), integer(0)))),
        name("_HPP", package(integer(0x10), integer(0x40), integer(0), integer(0))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(table(aml))


if __name__ == "__main__":
    main()
