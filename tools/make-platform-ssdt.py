#!/usr/bin/env python3
"""Assembles the ACPI platform-device tests' SSDT (table id "NOLVPLAT"),
loaded with -acpitable: devices that get platform devices ("NLV0110" with
a memory range, "WACG00A"), ids that do not (the forbidden "PNP0100", the
PnP-table ids "WACF00A" and "PNP0F13", which match "WACFXXX" and
"PNP0f13"), a lower-case "pnp0f13" that matches no PnP entry, a "PRP0001"
device with a "compatible" property, and three LPSS controllers on the
tests' register model at 0xFED80000: an LPT SDIO ("INT33C6", a 0x1000-byte
range), an LPT UART ("INT33C4") and a BYT I2C ("80860F41", uid 1).

usage: make-platform-ssdt.py OUTPUT
"""
import importlib.util
import os
import sys

_spec = importlib.util.spec_from_file_location(
    "make_ssdt", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-ssdt.py"))
s = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(s)

MODEL_BASE = 0xFED80000


def main():
    def dev(n, hid, *body):
        return s.device(n, s.name("_HID", hid), *body)
    aml = s.scope(
        "\\_SB",
        dev("PLT0", s.string("NLV0110"), s.name("_CRS", s.resources(s.fixed_memory32(MODEL_BASE + 0x8000, 0x100)))),
        dev("PLT1", s.eisaid("PNP0100")),
        dev("PLT2", s.string("WACF00A")),
        dev("PLT3", s.string("WACG00A")),
        dev("PLT4", s.eisaid("PNP0F13")),
        dev("PLT5", s.string("pnp0f13")),
        dev("PLTP", s.string("PRP0001"),
            s.name("_DSD", s.package(s.uuid(s.DEV_PROPS),
                                     s.package(s.prop("compatible", s.string("nolvo,platform-test")))))),
        dev("SDI0", s.string("INT33C6"), s.name("_CRS", s.resources(s.fixed_memory32(MODEL_BASE, 0x1000)))),
        dev("UAR0", s.string("INT33C4"),
            s.name("_CRS", s.resources(s.fixed_memory32(MODEL_BASE + 0x2000, 0x1000)))),
        dev("I2C1", s.string("80860F41"), s.name("_UID", s.string("1")),
            s.name("_CRS", s.resources(s.fixed_memory32(MODEL_BASE + 0x4000, 0x1000)))),
    )
    with open(sys.argv[1], "wb") as f:
        f.write(s.table(aml, b"NOLVPLAT"))


if __name__ == "__main__":
    main()
