#!/usr/bin/env python3
"""Derives broken module images from a good one, each broken in one way
the loader must refuse with -ENOEXEC:

  make-bad-modules.py GOOD.ko OUTDIR
"""
import os
import struct
import sys


def sections(img):
    shoff, = struct.unpack_from('<I', img, 32)
    shnum, shstrndx = struct.unpack_from('<HH', img, 48)
    secs = []
    for i in range(shnum):
        off = shoff + 40 * i
        f = list(struct.unpack_from('<10I', img, off))
        secs.append({'off': off, 'f': f})
    strs = secs[shstrndx]['f']
    for s in secs:
        start = strs[4] + s['f'][0]
        s['name'] = img[start:img.index(b'\0', start)].decode()
    return secs


def set_field(img, sec, index, value):
    struct.pack_into('<I', img, sec['off'] + 4 * index, value & 0xffffffff)


def find(secs, pred):
    for s in secs:
        if pred(s):
            return s
    raise SystemExit('make-bad-modules: the good image lacks a section the variant needs')


def main():
    good = open(sys.argv[1], 'rb').read()
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    variants = {}

    variants['short51'] = bytearray(good[:51])
    head = bytearray(good[:52])
    struct.pack_into('<I', head, 32, 1000)
    variants['shdrs_beyond_end'] = head

    def variant(name, change):
        img = bytearray(good)
        change(img, sections(img))
        variants[name] = img

    def symtab(secs):
        return find(secs, lambda s: s['f'][1] == 2)

    def defined_symbol(img, secs):
        st = symtab(secs)
        for i in range(1, st['f'][5] // 16):
            off = st['f'][4] + 16 * i
            shndx, = struct.unpack_from('<H', img, off + 14)
            if 0 < shndx < 0xff00:
                return off
        raise SystemExit('make-bad-modules: no defined symbol')

    def sym_section(img, secs):
        struct.pack_into('<H', img, defined_symbol(img, secs) + 14, len(secs) + 5)
    variant('symbol_section_index', sym_section)

    def sym_name(img, secs):
        strtab = secs[symtab(secs)['f'][6]]
        struct.pack_into('<I', img, defined_symbol(img, secs), strtab['f'][5] + 10)
    variant('symbol_name_offset', sym_name)

    def strtab_unterminated(img, secs):
        strtab = secs[symtab(secs)['f'][6]]
        img[strtab['f'][4] + strtab['f'][5] - 1] = ord('x')
    variant('strings_unterminated', strtab_unterminated)

    def rel_entry(secs):
        return find(secs, lambda s: s['f'][1] == 9 and s['f'][5] >= 8 and secs[s['f'][7]]['f'][2] & 2)

    def rel_symbol(img, secs):
        rel = rel_entry(secs)
        count = symtab(secs)['f'][5] // 16
        off = rel['f'][4]
        info, = struct.unpack_from('<I', img, off + 4)
        struct.pack_into('<I', img, off + 4, (count + 1) << 8 | (info & 0xff))
    variant('relocation_symbol', rel_symbol)

    def rel_offset(img, secs):
        rel = rel_entry(secs)
        struct.pack_into('<I', img, rel['f'][4], secs[rel['f'][7]]['f'][5] - 2)
    variant('relocation_offset', rel_offset)

    def nobits_wrap(img, secs):
        bss = find(secs, lambda s: s['f'][1] == 8 and s['f'][2] & 2)
        set_field(img, bss, 5, 0xfffff000)
    variant('nobits_wraps_size', nobits_wrap)

    def bad_align(img, secs):
        sec = find(secs, lambda s: s['f'][2] & 2 and s['f'][1] == 1 and s['name'].startswith('.text'))
        set_field(img, sec, 8, 3)
    variant('alignment_not_power_of_two', bad_align)

    def record_size(img, secs):
        rec = find(secs, lambda s: s['name'] == '.gnu.linkonce.this_module')
        set_field(img, rec, 5, rec['f'][5] - 4)
    variant('record_size', record_size)

    # Section names the loader reads although the section has no file
    # bytes or is not allocated: their offsets must lie in the name table.
    def bss_name(img, secs):
        bss = find(secs, lambda s: s['f'][1] == 8 and s['f'][2] & 2)
        set_field(img, bss, 0, 0x7ffff000)
    variant('nobits_name_offset', bss_name)

    def unallocated_name(img, secs):
        sec = find(secs, lambda s: s['f'][1] == 2)
        set_field(img, sec, 0, 0x7ffff000)
    variant('unallocated_name_offset', unallocated_name)

    # A null section is read like any other when the symbol table links
    # to it: its bytes must lie inside the image.
    def null_strings(img, secs):
        strtab = secs[symtab(secs)['f'][6]]
        set_field(img, strtab, 1, 0)
        set_field(img, strtab, 4, 0x7ffff000)
    variant('null_section_beyond_end', null_strings)

    for name, img in variants.items():
        with open(os.path.join(out, name + '.ko'), 'wb') as f:
            f.write(img)


if __name__ == '__main__':
    main()
