"""A small reader of 32-bit little-endian ELF images: sections, symbols and
the bytes at an address, for the build-time checks of the kernel image."""
import struct

SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
SHT_SYMTAB = 2
SHT_NOBITS = 8


class ElfImage:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.raw = f.read()
        if self.raw[:4] != b"\x7fELF" or self.raw[4] != 1 or self.raw[5] != 1:
            raise ValueError("%s: not a 32-bit little-endian ELF file" % path)
        shoff, = struct.unpack_from("<I", self.raw, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.raw, 0x2E)
        self.sections = []
        for i in range(shnum):
            self.sections.append(struct.unpack_from("<IIIIIIIIII", self.raw, shoff + i * shentsize))
        names = self.sections[shstrndx]
        self.names = [self._str(names[4] + s[0]) for s in self.sections]
        self.symbols = {}
        for s in self.sections:
            if s[1] != SHT_SYMTAB:
                continue
            strtab = self.sections[s[6]]
            for off in range(s[4], s[4] + s[5], 16):
                name, value = struct.unpack_from("<II", self.raw, off)
                if name:
                    self.symbols[self._str(strtab[4] + name)] = value

    def _str(self, off):
        return self.raw[off:self.raw.index(b"\0", off)].decode()

    def symbol(self, name):
        return self.symbols.get(name)

    def section(self, name):
        """(address, file offset, size) of a named section, or None."""
        for n, s in zip(self.names, self.sections):
            if n == name:
                return s[3], s[4], s[5]
        return None

    def _containing(self, addr, size):
        for s in self.sections:
            if s[2] & SHF_ALLOC and s[3] <= addr and addr + size <= s[3] + s[5]:
                return s
        return None

    def read(self, addr, size):
        s = self._containing(addr, size)
        if s is None or s[1] == SHT_NOBITS:
            raise ValueError("%#x: %d bytes not in the image" % (addr, size))
        off = s[4] + addr - s[3]
        return self.raw[off:off + size]

    def executable(self, addr, size):
        s = self._containing(addr, size)
        return s is not None and bool(s[2] & SHF_EXECINSTR)
