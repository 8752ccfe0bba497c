#!/usr/bin/env python3
"""Assembles the processor, fan and thermal-zone tests' SSDT (table id
"NOLVPROC"), loaded with -acpitable:

- under QEMU's processor \\_SB.CPUS.C000: _CST (C1 as fixed hardware,
  which becomes HLT, and C2 as a read of port 0xD14), _PTC on ports
  0xD20/0xD21 with eight _TSS states and _TPC from TPCV, _PCT on ports
  0xD28/0xD29 with four _PSS states (2400, 2000, 1600 and 800 MHz) and
  _PPC from PPCV (STPC and SPPC set them); the ports are the tests'
  register model;
- \\_SB.PRC2 and \\_SB.PRC3, processor-like objects for the table checks:
  a _CST with latencies out of order, a _PSS whose second frequency is 0
  and a _TSS whose second is, one with no methods at all, and one with an
  empty _TSS; \\_SB.PRC5 with _PTC and two _TSS states but no _TPC;
- fans: FAN0 an ACPI 1.0 fan on the power resource \\_SB.PRQ (_PS0/_PS3),
  FAN1 and FAN2 ACPI 4.0 fans with three _FPS states (controls 100, 50,
  0; speeds 3000, 1500, 0), FAN2 with fine-grain control; _FSL stores
  the control that _FST reports;
- the AC adapter \\_SB.ADP1: _PSR from PSRV, which SPSR sets before it
  notifies 0x80;
- the thermal zone \\_TZ.TZ00: _TMP from TMPV (STMP sets it and notifies
  0x80), _CRT 100 C, _HOT 90 C, _PSV 80 C with _PSL naming the processor,
  _AC0-_AC2 at 60, 50 and 40 C with _AL0-_AL2 naming the fans;
- the zone \\_TZ.TZ01: _HOT 90 C and a _CRT of CRTV (2732, 0 C: not a
  valid critical trip; SCRT sets it), no passive or active trips.

usage: make-proc-ssdt.py OUTPUT
"""
import importlib.util
import os
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
s = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(s)

IO, FFH = 1, 0x7F
C2_PORT = 0xD14
TT_CTL, TT_STS = 0xD20, 0xD21
PT_CTL, PT_STS = 0xD28, 0xD29


def dk(c):
    return 2732 + c * 10


def thermal_zone(n, *body):
    inner = s.seg(n) + b"".join(body)
    return b"\x5b\x85" + s.pkglen(len(inner)) + inner


def cst(*states):
    return s.package(s.integer(len(states)), *(
        s.package(s.generic_register(space, width, offset, access, addr), s.integer(t), s.integer(lat),
                  s.integer(power))
        for (space, width, offset, access, addr, t, lat, power) in states))


def pss(freqs):
    return s.package(*(s.package(s.integer(f), s.integer(f // 100), s.integer(10), s.integer(10),
                                 s.integer(i), s.integer(i)) for i, f in enumerate(freqs)))


def fps():
    return s.package(s.integer(0),
                     s.package(s.integer(100), s.integer(0), s.integer(3000), s.integer(50), s.integer(500)),
                     s.package(s.integer(50), s.integer(1), s.integer(1500), s.integer(30), s.integer(200)),
                     s.package(s.integer(0), s.integer(2), s.integer(0), s.integer(0xFFFFFFFF), s.integer(0)))


def fan4(n, uid, fine):
    var = "FSL" + str(uid)
    return s.device(n, s.name("_HID", s.eisaid("PNP0C0B")), s.name("_UID", s.integer(uid)),
                    s.name(var, s.integer(50)),
                    s.name("_FIF", s.package(s.integer(0), s.integer(fine), s.integer(10), s.integer(0))),
                    s.name("_FPS", fps()),
                    s.method("_FSL", 1, s.store(s.arg(0), s.seg(var))),
                    s.name("FSTP", s.package(s.integer(0), s.integer(0), s.integer(0))),
                    s.method("_FST", 0, s.store(s.seg(var), b"\x88" + s.seg("FSTP") + s.integer(1) + b"\x00")
                             + s.ret(s.seg("FSTP"))))


def main():
    tss = s.package(*(s.package(s.integer(p), s.integer(1000 - 100 * i), s.integer(10), s.integer(i),
                                s.integer(i)) for i, p in enumerate([100, 88, 75, 63, 50, 38, 25, 13])))
    cpu = s.scope(
        "\\_SB.CPUS.C000",
        s.method("_CST", 0, s.ret(cst((FFH, 1, 2, 1, 0, 1, 1, 1000), (IO, 8, 0, 0, C2_PORT, 2, 20, 500)))),
        s.name("_PTC", s.package(s.generic_register(IO, 8, 0, 0, TT_CTL), s.generic_register(IO, 8, 0, 0, TT_STS))),
        s.name("_TSS", tss),
        s.name("TPCV", s.integer(0)),
        s.method("_TPC", 0, s.ret(s.seg("TPCV"))),
        s.method("STPC", 1, s.store(s.arg(0), s.seg("TPCV"))),
        s.name("_PCT", s.package(s.generic_register(IO, 8, 0, 0, PT_CTL), s.generic_register(IO, 8, 0, 0, PT_STS))),
        s.name("_PSS", pss([2400, 2000, 1600, 800])),
        s.name("PPCV", s.integer(0)),
        s.method("_PPC", 0, s.ret(s.seg("PPCV"))),
        s.method("SPPC", 1, s.store(s.arg(0), s.seg("PPCV"))),
    )
    others = s.scope(
        "\\_SB",
        s.device("PRC2",
                 s.method("_CST", 0, s.ret(cst((FFH, 1, 2, 1, 0, 1, 1, 1000), (IO, 8, 0, 0, C2_PORT, 2, 200, 500),
                                               (IO, 8, 0, 0, C2_PORT + 1, 3, 50, 100)))),
                 s.name("_PCT", s.package(s.generic_register(IO, 8, 0, 0, PT_CTL),
                                          s.generic_register(IO, 8, 0, 0, PT_STS))),
                 s.name("_PSS", pss([2400, 0, 1600, 800])),
                 s.name("_PTC", s.package(s.generic_register(IO, 8, 0, 0, TT_CTL),
                                          s.generic_register(IO, 8, 0, 0, TT_STS))),
                 s.name("_TSS", s.package(s.package(s.integer(100), s.integer(1000), s.integer(10), s.integer(0),
                                                    s.integer(0)),
                                          s.package(s.integer(0), s.integer(500), s.integer(10), s.integer(1),
                                                    s.integer(1))))),
        s.device("PRC3"),
        s.device("PRC4",
                 s.name("_PTC", s.package(s.generic_register(IO, 8, 0, 0, TT_CTL),
                                          s.generic_register(IO, 8, 0, 0, TT_STS))),
                 s.name("_TSS", s.package()), s.method("_TPC", 0, s.ret(s.integer(0)))),
        s.device("PRC5",
                 s.name("_PTC", s.package(s.generic_register(IO, 8, 0, 0, TT_CTL),
                                          s.generic_register(IO, 8, 0, 0, TT_STS))),
                 s.name("_TSS", s.package(s.package(s.integer(100), s.integer(1000), s.integer(10), s.integer(0),
                                                    s.integer(0)),
                                          s.package(s.integer(50), s.integer(500), s.integer(10), s.integer(1),
                                                    s.integer(1))))),
        s.counted_power_resource("Q", 0, 0),
        s.device("FAN0", s.name("_HID", s.eisaid("PNP0C0B")), s.name("_UID", s.integer(0)),
                 s.name("_PR0", s.refs("PRQ")),
                 s.method("_PS0", 0, b""), s.method("_PS3", 0, b"")),
        s.device("ADP1", s.name("_HID", s.string("ACPI0003")), s.name("PSRV", s.integer(1)),
                 s.method("_PSR", 0, s.ret(s.seg("PSRV"))),
                 s.method("SPSR", 1, s.store(s.arg(0), s.seg("PSRV")) + s.notify(s.path("\\_SB.ADP1"), s.integer(0x80)))),
        fan4("FAN1", 1, 0),
        fan4("FAN2", 2, 1),
    )
    zone = s.scope(
        "\\_TZ",
        thermal_zone("TZ00",
                     s.name("TMPV", s.integer(dk(30))),
                     s.method("_TMP", 0, s.ret(s.seg("TMPV"))),
                     s.method("STMP", 1, s.store(s.arg(0), s.seg("TMPV")) + s.notify(s.path("\\_TZ.TZ00"), s.integer(0x80))),
                     s.method("_CRT", 0, s.ret(s.integer(dk(100)))),
                     s.method("_HOT", 0, s.ret(s.integer(dk(90)))),
                     s.method("_PSV", 0, s.ret(s.integer(dk(80)))),
                     s.name("_TC1", s.integer(2)), s.name("_TC2", s.integer(3)), s.name("_TSP", s.integer(10)),
                     s.name("_PSL", s.package(s.path("\\_SB.CPUS.C000"))),
                     s.method("_AC0", 0, s.ret(s.integer(dk(60)))),
                     s.method("_AC1", 0, s.ret(s.integer(dk(50)))),
                     s.method("_AC2", 0, s.ret(s.integer(dk(40)))),
                     s.name("_AL0", s.refs("FAN0")),
                     s.name("_AL1", s.refs("FAN1")),
                     s.name("_AL2", s.refs("FAN2"))),
        thermal_zone("TZ01",
                     s.name("CRTV", s.integer(2732)),
                     s.method("_TMP", 0, s.ret(s.integer(dk(30)))),
                     s.method("_HOT", 0, s.ret(s.integer(dk(90)))),
                     s.method("_CRT", 0, s.ret(s.seg("CRTV"))),
                     s.method("SCRT", 1, s.store(s.arg(0), s.seg("CRTV")))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(cpu + others + zone, b"NOLVPROC"))


if __name__ == "__main__":
    main()
