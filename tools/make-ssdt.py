#!/usr/bin/env python3
"""Assembles the test SSDT that QEMU loads with -acpitable: devices that
report themselves absent (one with an _INI), run _INI, wait on others through _DEP (one naming the same
supplier twice), wake the machine (lids with _PRW, one for S5), answer _OSC
(in full or one word short), have only _PS0 and _PS3, record their _OST
answers (with a child whose presence a method sets), describe themselves at length, list idle states, one whose _STA never ends, and regions of
space 7 whose _REG methods count their runs, and an I/O APIC entry in a
_MAT, and a \\_TTS that records its argument (or fails, when asked).  With --props, a second
table: devices with _DSD properties, data subnodes (two of one name on one
device) and a port graph (one "PRP0001" device), LPAT tables, a CMOS field under the CMOS clock, two
generic event devices, and a device whose properties come from a _DSM the
way Apple firmware gives them.

usage: make-ssdt.py [--props] OUTPUT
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
    counts the answers in OSTC.  Beside it, \\_SB.PCI5 in segment 1."""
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
            + method("HPLG", 1, store(b"\x68", path("\\_SB.PCI4.STAV")) + notify(path("\\_SB.PCI4"), b"\x01"))
            # A second root absent at boot, in segment 1 (bus 0x50): no
            # MMCONFIG region covers it.  \_SB.HPL5(sta) plugs it.
            + device("PCI5", name("_HID", eisaid("PNP0A03")), name("_UID", integer(5)), name("_SEG", integer(1)),
                     name("_BBN", integer(0x50)), name("STAV", integer(0)), method("_STA", 0, ret(seg("STAV"))),
                     name("OSTC", integer(0)), method("_OST", 3, increment("OSTC")))
            + method("HPL5", 1, store(b"\x68", path("\\_SB.PCI5.STAV")) + notify(path("\\_SB.PCI5"), b"\x01")))

def uuid(text):
    # The 16 bytes of ToUUID: the first three fields little-endian.
    raw = bytes.fromhex(text.replace("-", ""))
    return buffer(raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:])


def signed(v):
    return integer(v & 0xFFFFFFFFFFFFFFFF)


def ext_irq(gsi):
    # An extended interrupt descriptor: consumer, edge, active-high, shared.
    return buffer(b"\x89\x06\x00\x0b\x01" + struct.pack("<I", gsi) + b"\x79\x00")


def table(aml, table_id=b"TESTSSDT"):
    length = 36 + len(aml)
    head = struct.pack("<4sIBB6s8sI4sI", b"SSDT", length, 2, 0, b"NOLVO ", table_id, 1, b"NOLV", 1)
    data = bytearray(head + aml)
    data[9] = (-sum(data)) & 0xFF
    return bytes(data)


DEV_PROPS = "daffd814-6eba-4d8c-8a91-bc9bbf4aa301"
DATA_EXT = "dbb8e3e6-5886-4ba6-8795-1319f52a966b"


def prop(key, value):
    return package(string(key), value)


def props_table():
    ports = [
        # PRP0's graph: port@0 (a string link to PRT0) with endpoint@0,
        # whose remote end is PRP1's port 0, endpoint 0.
        name("PRT0", package(uuid(DEV_PROPS), package(prop("reg", integer(0))),
                             uuid(DATA_EXT), package(package(string("endpoint@0"), string("EP00"))))),
        name("EP00", package(uuid(DEV_PROPS), package(prop("reg", integer(0)),
                                                      prop("remote-endpoint", package(path("\\_SB.PRP1"), integer(0), integer(0)))))),
    ]
    prp0_props = package(
        prop("compatible", string("nolvo,prop-test")),
        prop("small", integer(200)), prop("big", integer(300)),
        prop("vals", package(integer(1), integer(2), integer(3))),
        prop("label", string("abc")), prop("strs", package(string("a"), string("b"))),
        prop("mixed", package(integer(1), string("x"))),
        # Two groups: PRP1's child "nod0" with two arguments, PRP1 alone.
        prop("refs", package(path("\\_SB.PRP1"), string("nod0"), integer(5), integer(6), path("\\_SB.PRP1"))),
        prop("single", path("\\_SB.PRP1")))
    prp0_nodes = package(
        package(string("port@0"), string("PRT0")),
        package(string("nod0"), package(uuid(DEV_PROPS), package(prop("x", integer(7))))))
    prp0_dsd = package(
        # A set under an unknown GUID, skipped.
        uuid("00112233-4455-6677-8899-aabbccddeeff"), package(prop("hidden", integer(1))),
        uuid(DEV_PROPS), prp0_props,
        # A property whose package holds a buffer: the whole set is rejected.
        uuid(DEV_PROPS), package(prop("broken", package(buffer(b"\x01"))), prop("lost", integer(2))),
        uuid(DATA_EXT), prp0_nodes)
    # PRP1: port "prt0" (port 0) with endpoint "ept0" (endpoint 0), whose
    # remote end names a device with one argument only.
    ept0 = package(uuid(DEV_PROPS), package(prop("endpoint", integer(0)),
                                            prop("remote-endpoint", package(path("\\_SB.PRP1"), integer(1)))))
    prt0 = package(uuid(DEV_PROPS), package(prop("port", integer(0))),
                   uuid(DATA_EXT), package(package(string("ept0"), ept0)))
    prp1_dsd = package(
        uuid(DEV_PROPS), package(prop("far", package(path("\\_SB.PRP1"), integer(1)))),
        uuid(DATA_EXT), package(
            package(string("nod0"), package(uuid(DEV_PROPS), package(prop("y", integer(8))))),
            package(string("prt0"), prt0)))
    aml = scope(
        "\\_SB",
        device("PRP0", name("_HID", string("PRP0001")), *ports, name("_DSD", prp0_dsd)),
        device("PRP1", name("_HID", string("NOLV0010")), name("_DSD", prp1_dsd)),
        # Two data subnodes of one name: the second gets no sysfs object.
        device("PRP2", name("_HID", string("NOLV0015")), name("_DSD", package(
            uuid(DATA_EXT), package(
                package(string("twin"), package(uuid(DEV_PROPS), package(prop("a", integer(1))))),
                package(string("twin"), package(uuid(DEV_PROPS), package(prop("b", integer(2))))))))),
        device("LPT0", name("_HID", string("NOLV0011")),
               name("LPAT", package(signed(-40), integer(3000), integer(0), integer(2000), integer(40), integer(1000)))),
        device("LPT1", name("_HID", string("NOLV0012")),
               name("LPAT", package(integer(0), integer(1000), integer(10), integer(1000)))),
        device("LPT2", name("_HID", string("NOLV0013")),
               name("LPAT", package(integer(0), integer(1000), integer(10)))),
        # Generic event devices on shared edge-triggered GSIs 7 (with _E07)
        # and 3 (without _E03: _EVT runs); each method keeps its argument.
        device("GED0", name("_HID", string("ACPI0013")), name("_CRS", ext_irq(7)),
               name("ECNT", integer(0)), name("EARG", integer(0)), name("VCNT", integer(0)),
               method("_E07", 1, increment("ECNT") + store(b"\x68", seg("EARG"))),
               method("_EVT", 1, increment("VCNT"))),
        # Function 0 answers version 3, function 1 the key/value list (the
        # last pair, two integers, is of the wrong kind).
        device("APL0", name("_HID", string("NOLV0014")),
               method("_DSM", 4, if_(b"\x93\x6a\x00", ret(buffer(b"\x03")))
                      + ret(package(string("apl-int"), integer(42), string("apl-buf"), buffer(b"\x01\x02"),
                                    integer(7), integer(8))))),
        device("GED1", name("_HID", string("ACPI0013")), name("_CRS", ext_irq(3)),
               name("VCNT", integer(0)), name("VARG", integer(0)),
               method("_EVT", 1, increment("VCNT") + store(b"\x68", seg("VARG")))),
    )
    # The CMOS clock of QEMU's pc: status register B and one RAM byte.
    aml += scope(
        "\\_SB.PCI0.S08.RTC",
        opregion("CMS1", 5, 0, 0x80),
        field("CMS1", 0x01, (None, 0x0B * 8), ("STSB", 8), (None, (0x6E - 0x0C) * 8), ("SCR0", 8)),
        method("RDSB", 0, ret(seg("STSB"))),
        method("RDSC", 0, ret(seg("SCR0"))),
        method("WRSC", 1, store(b"\x68", seg("SCR0"))),
    )
    return table(aml, b"PROPSSDT")


# Divide (One, Zero): a method that runs it fails.
DIVIDE_BY_ZERO = b"\x78\x01\x00\x00\x00"


def irq_template(*irqs):
    # A resource template with one small IRQ descriptor (level, active-low,
    # shared) listing irqs.
    mask = sum(1 << i for i in irqs)
    return buffer(b"\x23" + struct.pack("<H", mask) + b"\x18\x79\x00")


def prt_table():
    """The routing table of a PCI-to-PCI bridge in slot 5 of pc's bus 0
    (QEMU's \\_SB.PCI0.S28): INTA of the function in its slot 0 goes to
    GSI 22.  Beside it two interrupt links offering IRQs 5, 10 and 11: LKT1
    disabled with no current IRQ, LKT2 enabled at IRQ 7, which it does not
    offer; LKT3, whose status and current IRQ cannot be read once set; and
    LKT4, which lists GSI 20 twice.
    And a PCI root, \\_SB.PCI6, whose _CRS fails."""
    aml = scope("\\_SB.PCI0.S28",
                name("_PRT", package(package(integer(0xFFFF), integer(0), integer(0), integer(22)))))
    aml += scope("\\_SB",
                 device("LKT1", name("_HID", eisaid("PNP0C0F")), name("_UID", integer(0x71)),
                        method("_STA", 0, ret(integer(0x09))), name("_PRS", irq_template(5, 10, 11)),
                        name("_CRS", irq_template())),
                 device("LKT2", name("_HID", eisaid("PNP0C0F")), name("_UID", integer(0x72)),
                        method("_STA", 0, ret(integer(0x0B))), name("_PRS", irq_template(5, 10, 11)),
                        name("_CRS", irq_template(7))),
                 # LKT3's _STA and _CRS fail (a division by zero) once
                 # _SRS has run.
                 device("LKT3", name("_HID", eisaid("PNP0C0F")), name("_UID", integer(0x73)),
                        name("FAIL", integer(0)),
                        method("_STA", 0, if_(seg("FAIL"), ret(DIVIDE_BY_ZERO)) + ret(integer(0x0B))),
                        name("_PRS", irq_template(5, 10, 11)),
                        method("_CRS", 0, if_(seg("FAIL"), ret(DIVIDE_BY_ZERO)) + ret(irq_template())),
                        method("_SRS", 1, store(integer(1), seg("FAIL")))),
                 # LKT4 offers GSI 20 twice in one extended descriptor.
                 device("LKT4", name("_HID", eisaid("PNP0C0F")), name("_UID", integer(0x74)),
                        name("_PRS", buffer(b"\x89\x0a\x00\x0d\x02" + struct.pack("<II", 20, 20) + b"\x79\x00")),
                        name("_CRS", buffer(b"\x89\x06\x00\x0d\x01" + struct.pack("<I", 20) + b"\x79\x00"))),
                 # A PCI root absent at boot (bus 0x60) whose _CRS fails:
                 # \_SB.HPL6(sta) sets its _STA and notifies it; _OST
                 # counts the answers in OSTC.
                 device("PCI6", name("_HID", eisaid("PNP0A03")), name("_UID", integer(6)),
                        name("_BBN", integer(0x60)), name("STAV", integer(0)), method("_STA", 0, ret(seg("STAV"))),
                        name("OSTC", integer(0)), method("_OST", 3, increment("OSTC")),
                        method("_CRS", 0, ret(DIVIDE_BY_ZERO))),
                 method("HPL6", 1, store(b"\x68", path("\\_SB.PCI6.STAV")) + notify(path("\\_SB.PCI6"), b"\x01")))
    return table(aml, b"NOLVPRT\x00")


def main():
    if sys.argv[1] == "--props":
        with open(sys.argv[2], "wb") as f:
            f.write(props_table())
        return
    if sys.argv[1] == "--prt":
        with open(sys.argv[2], "wb") as f:
            f.write(prt_table())
        return
    aml = scope(
        "\\_SB",
        # _STA never returns.
        device("HANG", name("_HID", string("NOLV0001")), method("_STA", 0, while_(b"\x01") + ret(integer(0x0F)))),
        # Absent.
        device("ABSN", name("_HID", string("NOLV0002")), method("_STA", 0, ret(integer(0))),
               name("INCN", integer(0)), method("_INI", 0, increment("INCN"))),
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
        # Power states through _PS0 and _PS3 only; P0CN counts _PS0 runs,
        # INCN the runs of _INI (ABSN's is never run).
        device("PWR0", name("_HID", string("NOLV0006")), name("P0CN", integer(0)),
               method("_PS0", 0, increment("P0CN")), method("_PS3", 0, b""),
               name("INCN", integer(0)), method("_INI", 0, increment("INCN"))),
        # An ejectable container that records the _OST answers it gets.
        device("OST0", name("_HID", string("PNP0A06")), name("OSTE", integer(0xFF)), name("OSTS", integer(0xFF)),
               method("_OST", 3, b"\x70\x68" + seg("OSTE") + b"\x70\x69" + seg("OSTS")),
               name("EJCN", integer(0)), method("_EJ0", 1, increment("EJCN")),
               # A child whose presence BCSS (Arg0) sets.
               device("BCC0", name("_HID", string("NOLV000D")), name("BCST", integer(0x0F)),
                      method("_STA", 0, ret(seg("BCST"))), method("BCSS", 1, b"\x70\x68" + seg("BCST")))),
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
        # A description longer than its file holds (4100 characters of UTF-16).
        device("STR0", name("_HID", string("NOLV000E")), name("_STR", buffer("A".encode("utf-16-le") * 4100 + b"\0\0"))),
        power_devices(),
        hotplug_root(),
        # A firmware object whose _MAT holds an I/O APIC entry (ID 9 at
        # 0xFEC50000, GSI base 96), with _UID 9.
        device("IOMT", name("_HID", string("NOLV000C")), name("_UID", integer(9)),
               name("_MAT", buffer(struct.pack("<BBBBII", 1, 12, 9, 0, 0xFEC50000, 96)))),
    ) + scope(
        "\\_SB.PCI0",
        # Hot-plug parameters: a type-0 _HPX record of revision 2, which is
        # refused, and the _HPP used instead (cache line 16 dwords).
        name("_HPX", package(package(integer(0), integer(2), integer(0x20), integer(0x40), integer(0), integer(0)))),
        name("_HPP", package(integer(0x10), integer(0x40), integer(0), integer(0))),
    ) + (
        # \_TTS records its argument in TTSA; with TTSF set (by TTSE) it
        # divides by zero, so the evaluation fails.
        name("TTSA", integer(0)) + name("TTSF", integer(0)) +
        method("_TTS", 1, store(arg(0), b"\\TTSA") +
               if_(lequal(b"\\TTSF", integer(1)), b"\x78" + integer(1) + integer(0) + b"\x60\x61")) +
        method("TTSE", 1, store(arg(0), b"\\TTSF"))
    )
    with open(sys.argv[1], "wb") as f:
        f.write(table(aml))


if __name__ == "__main__":
    main()
