#!/usr/bin/env python3
"""Packs user programs into a gzip-compressed newc archive with the host's
cpio: pack-user-initramfs.py OUT PATH=FILE... puts each FILE at PATH (mode
0755, parent directories made) in the archive OUT; PATH=DIR/ puts the files
of DIR under PATH with their own modes and owners; PATH=char:MAJOR:MINOR
makes a character-device node there (mode 0600; needs root, as cpio only
packs the nodes it finds); PATH=symlink:TARGET makes a symbolic link."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

out = sys.argv[1]
with tempfile.TemporaryDirectory() as root:
    names = []
    for spec in sys.argv[2:]:
        path, src = spec.split("=", 1)
        if src.endswith("/"):
            top = path.strip("/")
            if top not in names:
                names.append(top)
            os.makedirs(os.path.join(root, top), exist_ok=True)
            for entry in sorted(os.listdir(src)):
                st = os.lstat(os.path.join(src, entry))
                dest = os.path.join(root, top, entry)
                shutil.copyfile(os.path.join(src, entry), dest)
                if os.geteuid() == 0:
                    os.chown(dest, st.st_uid, st.st_gid)
                os.chmod(dest, st.st_mode & 0o7777)
                names.append(top + "/" + entry)
            continue
        dest = os.path.join(root, path.lstrip("/"))
        parent = os.path.dirname(path.lstrip("/"))
        while parent and parent not in names:
            names.append(parent)
            parent = os.path.dirname(parent)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if src.startswith("symlink:"):
            os.symlink(src[8:], dest)
        elif src.startswith("char:"):
            major, minor = (int(n) for n in src[5:].split(":"))
            os.mknod(dest, stat.S_IFCHR | 0o600, os.makedev(major, minor))
        else:
            shutil.copyfile(src, dest)
            os.chmod(dest, 0o755)
        names.append(path.lstrip("/"))
    names.sort(key=lambda n: (n.count("/"), n))
    data = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input="\n".join(names).encode() + b"\n",
                          stdout=subprocess.PIPE, check=True).stdout
    packed = subprocess.run(["gzip", "-c", "-n"], input=data, stdout=subprocess.PIPE, check=True).stdout
with open(out, "wb") as f:
    f.write(packed)
