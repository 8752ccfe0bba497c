#!/usr/bin/env python3
"""A small ext4 root filesystem with Debian's static busybox for the boot test
that mounts it as root (root=/dev/sda rootfstype=ext4 ro).

Usage: tools/make-ext4-root-image.py OUT.img BUSYBOX INIT_SCRIPT

The image (4 KiB blocks, metadata_csum, made by mkfs.ext4 -d) holds
/bin/busybox, /bin/sh linked to it, /init.sh (the given script), an empty
/proc and /etc/motd.
"""
import os
import shutil
import subprocess
import sys

img, busybox, script = sys.argv[1:4]
env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""), E2FSPROGS_FAKE_TIME="1700000000")
tree = img + ".src"
shutil.rmtree(tree, ignore_errors=True)
for d in ("bin", "proc", "etc"):
    os.makedirs(os.path.join(tree, d))
shutil.copyfile(busybox, os.path.join(tree, "bin", "busybox"))
os.chmod(os.path.join(tree, "bin", "busybox"), 0o755)
os.symlink("busybox", os.path.join(tree, "bin", "sh"))
shutil.copyfile(script, os.path.join(tree, "init.sh"))
os.chmod(os.path.join(tree, "init.sh"), 0o755)
with open(os.path.join(tree, "etc", "motd"), "w") as f:
    f.write("booted from ext4\n")
if os.path.exists(img):
    os.remove(img)
subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal,metadata_csum", "-E", "root_owner=0:0",
                "-d", tree, img, "16M"], check=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
shutil.rmtree(tree)
