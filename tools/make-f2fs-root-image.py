#!/usr/bin/env python3
"""A small f2fs root filesystem with Debian's static busybox for the boot test
that mounts it as root (root=/dev/sda rootfstype=f2fs ro).

Usage: tools/make-f2fs-root-image.py OUT.img BUSYBOX INIT_SCRIPT

The image (64 MiB, mkfs.f2fs -O extra_attr,inode_checksum, filled by
sload.f2fs -P) holds /bin/busybox, /bin/sh linked to it, /init.sh (the given
script), an empty /proc and /sys and /etc/motd.
"""
import os
import shutil
import subprocess
import sys

img, busybox, script = sys.argv[1:4]
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
STAMP = 1700000000
tree = img + ".src"
shutil.rmtree(tree, ignore_errors=True)
for d in ("bin", "proc", "sys", "etc"):
    os.makedirs(os.path.join(tree, d))
shutil.copyfile(busybox, os.path.join(tree, "bin", "busybox"))
os.chmod(os.path.join(tree, "bin", "busybox"), 0o755)
os.symlink("busybox", os.path.join(tree, "bin", "sh"))
shutil.copyfile(script, os.path.join(tree, "init.sh"))
os.chmod(os.path.join(tree, "init.sh"), 0o755)
with open(os.path.join(tree, "etc", "motd"), "w") as f:
    f.write("booted from f2fs\n")
if os.path.exists(img):
    os.remove(img)
with open(img, "wb") as f:
    f.truncate(64 << 20)
for args in (["mkfs.f2fs", "-q", "-f", "-O", "extra_attr,inode_checksum", img],
             ["sload.f2fs", "-f", tree, "-T", str(STAMP), img],
             ["fsck.f2fs", "-y", img]):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), p.returncode, p.stdout.decode(errors="replace")))
shutil.rmtree(tree)
