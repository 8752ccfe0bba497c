#!/usr/bin/env python3
"""Makes the exec cases' files from one good static program:
make-user-fixtures.py OUTDIR PROBE [PROCFS].  Each ELF variant changes one field of
the program (or turns its stack header into another kind); the scripts form
interpreter chains; "suid" is owned by uid 1000 with mode 04755 (when run as
root, as the packing keeps owners); "suid_procfs" is the /proc suite made
set-user-id 1000 the same way, its unprivileged reader."""
import os, shutil, struct, sys

out, probe = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
good = bytearray(open(probe, "rb").read())
PT_LOAD, PT_INTERP, PT_GNU_STACK = 1, 3, 0x6474e551
phoff, = struct.unpack_from("<I", good, 28)
phnum, = struct.unpack_from("<H", good, 44)


def phdr(img, kind):
    for i in range(phnum):
        at = phoff + 32 * i
        if struct.unpack_from("<I", img, at)[0] == kind:
            return at
    raise SystemExit("no program header of type %#x" % kind)


def last_load(img):
    return max(phoff + 32 * i for i in range(phnum) if struct.unpack_from("<I", img, phoff + 32 * i)[0] == PT_LOAD)


def write(name, data, mode=0o755):
    path = os.path.join(out, name)
    if os.path.exists(path):
        os.chmod(path, 0o644)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def variant(name, change):
    img = bytearray(good)
    change(img)
    write(name, img)


def with_interp(name):
    """The stack header becomes a PT_INTERP naming bytes appended at the end."""
    def change(img):
        at = phdr(img, PT_GNU_STACK)
        off = len(img)
        img.extend(name)
        struct.pack_into("<IIIIII", img, at, PT_INTERP, off, 0, 0, len(name), len(name))
    return change


variant("phentsize", lambda img: struct.pack_into("<H", img, 42, 33))
variant("phnum129", lambda img: struct.pack_into("<H", img, 44, 129))
variant("machine", lambda img: struct.pack_into("<H", img, 18, 62))
variant("interp1", with_interp(b"\0"))
variant("interp4097", with_interp(b"/" * 4096 + b"\0"))
variant("interp_noterm", with_interp(b"/t/probe"))
variant("interp_bad", with_interp(b"/f/notelf\0"))
# A fixed-address interpreter whose segments lie around the program's.
variant("interp_fixed", with_interp(b"/t/fixedld\0"))
variant("nostack", lambda img: struct.pack_into("<I", img, phdr(img, PT_GNU_STACK), 0))
# Found only while mapping, after the commit: file bytes beyond the memory size.
variant("filesz_big", lambda img: struct.pack_into("<I", img, last_load(img) + 16,
                                                   struct.unpack_from("<I", img, last_load(img) + 20)[0] + 4096))
# Long enough for a whole file header, so that it is read and refused as an interpreter.
def phdrs_at_end(img):
    """The program-header table moves past every segment's file data."""
    off = (len(img) + 3) & ~3
    img.extend(b"\0" * (off - len(img)))
    img.extend(img[phoff:phoff + 32 * phnum])
    struct.pack_into("<I", img, 28, off)


variant("phdr_outside", phdrs_at_end)
write("notelf", b"#not a program\n" + b"#" * 63 + b"\n")
write("noexec", good, 0o644)

# A chain of five scripts ends in the probe (six format searches); six is one too many.
for prefix, count in (("c", 5), ("d", 6)):
    for i in range(1, count + 1):
        target = "/t/probe argc" if i == count else "/f/%s%d" % (prefix, i + 1)
        write("%s%d" % (prefix, i), ("#!%s\n" % target).encode())
write("fdname", b"#!/t/probe fdname\n")


def set_uid_1000(name, data):
    path = write(name, data, 0o755)
    if os.geteuid() == 0:
        os.chown(path, 1000, 1000)
    os.chmod(path, 0o4755)


set_uid_1000("suid", good)
if len(sys.argv) > 3:
    set_uid_1000("suid_procfs", open(sys.argv[3], "rb").read())
