#!/usr/bin/env python3
"""Check the alternative-instruction table of a linked kernel image.

Each 12-byte record (site offset, replacement offset, feature, site length,
replacement length) must name a site and a replacement inside the image's
code, a feature number below 640, a site of at most 254 bytes, and a
replacement no longer than its site: a longer one would overwrite the
instructions after the site when it is applied at boot.

Usage: check-alternatives.py IMAGE
The table is the kernel's [__alt_instructions, __alt_instructions_end), or
the section ".altinstructions" of an image without those symbols.
"""
import struct
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from elfimage import ElfImage  # noqa: E402

FEATURE_LIMIT = 20 * 32
SITE_MAX = 254


def check(path):
    img = ElfImage(path)
    first = img.symbol("__alt_instructions")
    end = img.symbol("__alt_instructions_end")
    if first is None or end is None:
        # A separately linked image keeps the records in their own section.
        sec = img.section(".altinstructions")
        if sec is None:
            return ["no __alt_instructions table and no .altinstructions section"]
        first, end = sec[0], sec[0] + sec[2]
    if (end - first) % 12:
        return ["table size %d is not a multiple of 12" % (end - first)]
    data = img.read(first, end - first)
    errors = []
    for i in range(0, len(data), 12):
        addr = first + i
        site_off, repl_off, feature, site_len, repl_len = struct.unpack_from("<iiHBB", data, i)
        site = (addr + site_off) & 0xFFFFFFFF
        repl = (addr + 4 + repl_off) & 0xFFFFFFFF
        where = "record %d (site %#x)" % (i // 12, site)
        if repl_len > site_len:
            errors.append("%s: replacement of %d bytes is longer than its %d-byte site" % (where, repl_len, site_len))
        if site_len > SITE_MAX:
            errors.append("%s: site of %d bytes" % (where, site_len))
        if feature & 0x7FFF >= FEATURE_LIMIT:
            errors.append("%s: feature %d past the feature words" % (where, feature & 0x7FFF))
        if not img.executable(site, site_len):
            errors.append("%s: site outside the image's code" % where)
        if repl_len and not img.executable(repl, repl_len):
            errors.append("%s: replacement %#x outside the image's code" % (where, repl))
    return errors


def main():
    errors = check(sys.argv[1])
    for e in errors:
        print("check-alternatives: %s" % e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
