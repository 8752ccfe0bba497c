#!/usr/bin/env python3
"""Packs user programs into a gzip-compressed newc archive with the host's
cpio: pack-user-initramfs.py OUT PATH=FILE... puts each FILE at PATH (mode
0755, parent directories made) in the archive OUT."""
import os
import shutil
import subprocess
import sys
import tempfile

out = sys.argv[1]
with tempfile.TemporaryDirectory() as root:
    names = []
    for spec in sys.argv[2:]:
        path, src = spec.split("=", 1)
        dest = os.path.join(root, path.lstrip("/"))
        parent = os.path.dirname(path.lstrip("/"))
        while parent and parent not in names:
            names.append(parent)
            parent = os.path.dirname(parent)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(src, dest)
        os.chmod(dest, 0o755)
        names.append(path.lstrip("/"))
    names.sort(key=lambda n: (n.count("/"), n))
    data = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input="\n".join(names).encode() + b"\n",
                          stdout=subprocess.PIPE, check=True).stdout
    packed = subprocess.run(["gzip", "-c", "-n"], input=data, stdout=subprocess.PIPE, check=True).stdout
with open(out, "wb") as f:
    f.write(packed)
