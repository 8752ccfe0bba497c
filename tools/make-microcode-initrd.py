#!/usr/bin/env python3
"""Makes the initial RAM filesystem of the microcode boot tests:
make-microcode-initrd.py OUT BASE.  OUT is an uncompressed newc archive
(made with the host's cpio) holding crafted vendor blobs at
kernel/x86/microcode/GenuineIntel.bin and AuthenticAMD.bin, then zero
padding, then the archive BASE as it is (a compressed one).

GenuineIntel.bin: a patch for another processor, then a valid patch
(revision 0x20) for QEMU's qemu32 model (signature 0x663, platform mask 1).
Also kernel/x86/microcode/bad-intel.bin: the same blob cut short, and,
ahead of GenuineIntel.bin, a copy whose name continues 20 characters past
it (the first member the search finds, whose name is too long to keep).
AuthenticAMD.bin: a container for another processor, then one whose
equivalence table maps QEMU's phenom (signature 0x100f23) to id 0x1022
with patch level 0x01000083 for it."""
import os
import struct
import subprocess
import sys
import tempfile


def intel_patch(sig, pf, rev, data_size=1024):
    data = bytes((i * 7 + rev) & 0xFF for i in range(data_size))
    total = 48 + data_size
    fields = [1, rev, 0x07192023, sig, 0, 1, pf, data_size, total, 0, 0, 0]
    body = struct.pack("<12I", *fields) + data
    words = struct.unpack("<%dI" % (len(body) // 4), body)
    fields[4] = (-sum(words)) & 0xFFFFFFFF
    return struct.pack("<12I", *fields) + data


def amd_container(sig, equiv, patch_id):
    table = struct.pack("<IIIHH", sig, 0, 0, equiv, 0) + bytes(16)
    header = struct.pack("<III", 0x00414D44, 0, len(table))
    patch = bytearray(64)
    struct.pack_into("<I", patch, 4, patch_id)
    struct.pack_into("<H", patch, 24, equiv)
    return header + table + struct.pack("<II", 1, len(patch)) + bytes(patch)


out, base = sys.argv[1], sys.argv[2]
intel = intel_patch(0x306C3, 0x2, 0x30) + intel_patch(0x663, 0x1, 0x20)
amd = amd_container(0x100F42, 0x1042, 0x01000090) + amd_container(0x100F23, 0x1022, 0x01000083)
with tempfile.TemporaryDirectory() as root:
    d = os.path.join(root, "kernel/x86/microcode")
    os.makedirs(d)
    long_name = "GenuineIntel.bin.0123456789abcdefghi"
    for name, blob in (("GenuineIntel.bin", intel), ("AuthenticAMD.bin", amd), ("bad-intel.bin", intel[:-16]),
                       (long_name, intel)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(blob)
    names = ["kernel", "kernel/x86", "kernel/x86/microcode", "kernel/x86/microcode/AuthenticAMD.bin",
             "kernel/x86/microcode/" + long_name, "kernel/x86/microcode/GenuineIntel.bin", "kernel/x86/microcode/bad-intel.bin"]
    early = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input="\n".join(names).encode() + b"\n",
                           stdout=subprocess.PIPE, check=True).stdout
with open(base, "rb") as f:
    rest = f.read()
with open(out, "wb") as f:
    f.write(early + bytes(1024) + rest)
