#!/usr/bin/env python3
"""Checks the shared system-call image "nolvo-gate.so.1" with the host's
readelf and objdump against its fixed layout: header, sections, program
headers, dynamic entries, symbols and versions, notes, unwind entries,
patch records and the entry code bytes."""
import re
import subprocess
import sys

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, image], check=True, capture_output=True, text=True).stdout


image = sys.argv[1]
data = open(image, "rb").read()

header = readelf("-h")
for key, want in [("Class", "ELF32"), ("Type", "DYN (Shared object file)"), ("Machine", "Intel 80386"),
                  ("Entry point address", "0x540"), ("Number of program headers", "4"),
                  ("Number of section headers", "17")]:
    m = re.search(rf"^\s*{re.escape(key)}:\s*(.*?)\s*$", header, re.M)
    check(key, m.group(1) if m else None, want)

SECTIONS = [  # name, address (None: not loaded), size (None: build-specific)
    (".hash", 0xb4, 0x40), (".gnu.hash", 0xf4, 0x4c), (".dynsym", 0x140, 0xb0), (".dynstr", 0x1f0, 0xc0),
    (".gnu.version", 0x2b0, 0x16), (".gnu.version_d", 0x2c8, 0x54), (".dynamic", 0x31c, 0x88),
    (".rodata", 0x3a4, 0xc), (".note", 0x3b0, 0x54), (".eh_frame_hdr", 0x404, 0x24), (".eh_frame", 0x428, 0x10c),
    (".text", 0x540, 0x602), (".altinstructions", 0xb42, 0x54), (".altinstr_replacement", 0xb96, 0x1c),
    (".comment", None, None), (".shstrtab", None, 0xa6),
]
sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]{8})\s+([0-9a-f]{6})\s+([0-9a-f]{6})",
                      readelf("-S"), re.M)
check("section names", [s[0] for s in sections], [s[0] for s in SECTIONS])
offsets = {}
for (name, addr, off, size), (_, want_addr, want_size) in zip(sections, SECTIONS):
    offsets[name] = int(off, 16)
    check(f"{name} address", int(addr, 16), want_addr or 0)
    if want_size is not None:
        check(f"{name} size", int(size, 16), want_size)

phdrs = re.findall(r"^\s*(LOAD|DYNAMIC|NOTE|GNU_EH_FRAME)\s+(0x\w+)\s+(0x\w+)\s+0x\w+\s+(0x\w+)\s+(0x\w+)\s+(.{3})\s*(0x\w+)",
                   readelf("-l"), re.M)
check("program headers", [(p[0], int(p[2], 16), int(p[3], 16)) for p in phdrs],
      [("LOAD", 0, 0xbb2), ("DYNAMIC", 0x31c, 0x88), ("NOTE", 0x3b0, 0x54), ("GNU_EH_FRAME", 0x404, 0x24)])
if phdrs:
    check("LOAD flags and alignment", (phdrs[0][5].strip(), int(phdrs[0][6], 16)), ("R E", 0x1000))

dynamic = readelf("-d")
tags = re.findall(r"^\s*0x[0-9a-f]+ \((\w+)\)\s+(.*)$", dynamic, re.M)
check("dynamic tags", [t[0] for t in tags],
      ["SONAME", "SYMBOLIC", "HASH", "GNU_HASH", "STRTAB", "SYMTAB", "STRSZ", "SYMENT", "VERDEF", "VERDEFNUM",
       "VERSYM", "NULL"])
values = dict(tags)
check("SONAME", values.get("SONAME"), "Library soname: [nolvo-gate.so.1]")
check("STRSZ", values.get("STRSZ"), "192 (bytes)")
check("VERDEFNUM", values.get("VERDEFNUM"), "3")

SYMBOLS = [  # in table order: name, address, size, type, version
    ("__kernel_vsyscall", 0x540, 13, "FUNC", "NOLVO_2.5"), ("__vdso_gettimeofday", 0x580, 393, "FUNC", "NOLVO_2.6"),
    ("__vdso_clock_getres", 0xac0, 118, "FUNC", "NOLVO_2.6"),
    ("__vdso_clock_gettime64", 0x8f0, 452, "FUNC", "NOLVO_2.6"),
    ("__kernel_sigreturn", 0x560, 9, "FUNC", "NOLVO_2.5"), ("__vdso_time", 0x710, 43, "FUNC", "NOLVO_2.6"),
    ("NOLVO_2.5", 0, 0, "OBJECT", None), ("__kernel_rt_sigreturn", 0x570, 8, "FUNC", "NOLVO_2.5"),
    ("__vdso_clock_gettime", 0x740, 420, "FUNC", "NOLVO_2.6"), ("NOLVO_2.6", 0, 0, "OBJECT", None),
]
syms = re.findall(r"^\s*\d+: ([0-9a-f]{8})\s+(\d+) (\w+)\s+(\w+)\s+(\w+)\s+(\w+) ([^@\s]+)(?:@@(\S+))?",
                  readelf("--dyn-syms"), re.M)
got = [(s[6], int(s[0], 16), int(s[1]), s[2], s[7] or None) for s in syms]
check("dynamic symbols", got, SYMBOLS)
for s in syms:
    want_ndx = "ABS" if s[2] == "OBJECT" else "12"
    check(f"{s[6]} binding/visibility/section", (s[3], s[4], s[5]), ("GLOBAL", "DEFAULT", want_ndx))

versions = readelf("-V")
check("version definitions", re.findall(r"Index: (\d+)\s+Cnt: \d+\s+Name: (\S+)", versions),
      [("1", "nolvo-gate.so.1"), ("2", "NOLVO_2.6"), ("3", "NOLVO_2.5")])

hashes = data[0xb4:0xb4 + 8]
check(".hash buckets and chains", (int.from_bytes(hashes[:4], "little"), int.from_bytes(hashes[4:], "little")),
      (3, 11))
gnu = [int.from_bytes(data[0xf4 + 4 * i:0xf8 + 4 * i], "little") for i in range(4)]
check(".gnu.hash buckets, symbol offset, bloom words, shift", gnu, [3, 1, 2, 6])
check("first global-offset-table word", int.from_bytes(data[0x3a4:0x3a8], "little"), 0x31c)

notes = re.findall(r"^\s+(\S+)\s+(0x[0-9a-f]+)\s+(.*?)$", readelf("-n"), re.M)
notes = [n for n in notes if n[0] != "Owner"]
check("note owners and sizes", [(n[0], int(n[1], 16)) for n in notes], [("Nolvo", 4), ("Nolvo", 1), ("GNU", 20)])
note_types = [int.from_bytes(data[off + 8:off + 12], "little") for off in (0x3b0, 0x3c8)]
check("Nolvo note types", note_types, [0, 0x100])
check("build salt", data[0x3c8 + 20], 0)

frames = readelf("--debug-dump=frames")
check("unwind CIE augmentations", re.findall(r'Augmentation:\s+"(\w+)"', frames), ["zR", "zRS"])
check("unwind FDE ranges", re.findall(r"FDE cie=\w+ pc=0*([0-9a-f]+)\.\.", frames), ["540", "55f", "56f"])
cfa = re.findall(r"DW_CFA_def_cfa_expression \(DW_OP_breg4 \(esp\): (\d+); DW_OP_deref\)", frames)
check("frame address of the signal FDEs (saved ESP)", cfa, ["32", "28", "188"])
eip = re.findall(r"r8 \(eip\) \(DW_OP_breg4 \(esp\): (\d+)\)", frames)
check("EIP of the signal FDEs", eip, ["60", "56", "216"])

CODE = {0x540: "515255909090 90cd805d5a59c3", 0x560: "58b877000000cd80", 0x570: "b8ad000000cd80"}
for off, want in CODE.items():
    want = bytes.fromhex(want.replace(" ", ""))
    check(f"code at {off:#x}", data[off:off + len(want)].hex(), want.hex())

alt = data[0xb42:0xb42 + 0x54]
records = []
for i in range(7):
    r = alt[12 * i:12 * i + 12]
    site = 0xb42 + 12 * i + int.from_bytes(r[0:4], "little", signed=True)
    repl = 0xb42 + 12 * i + 4 + int.from_bytes(r[4:8], "little", signed=True)
    records.append((site, int.from_bytes(r[8:10], "little"), r[10], r[11], data[repl:repl + r[11]].hex()))
check("vsyscall record", records[0], (0x543, 11, 4, 4, "89e50f34"))
spans = [(0x580, 0x580 + 393), (0x740, 0x740 + 420), (0x8f0, 0x8f0 + 452)]
for n, (start, end) in enumerate(spans):
    lfence, rdtscp = records[1 + 2 * n], records[2 + 2 * n]
    check(f"counter read {n} in its function", start <= lfence[0] < end and lfence[0] == rdtscp[0], True)
    check(f"counter read {n} slot", data[lfence[0]:lfence[0] + 5].hex(), "0f31909090")
    check(f"counter read {n} records", (lfence[1:], rdtscp[1:]), ((114, 5, 5, "0faee80f31"), (59, 5, 3, "0f01f9")))
for r in records:
    check("replacement no longer than its site", r[3] <= r[2], True)

for f in failures:
    print("FAIL", f)
print(f"{image}: {'ok' if not failures else f'{len(failures)} mismatches'}")
sys.exit(1 if failures else 0)
