#!/bin/sh
# Disk images for the IDE disk boot test, made by the host's tools:
#   OUT/ide.img  64 MiB, sfdisk: sda1 (16 MiB) holds a squashfs root (mksquashfs,
#                xz) with busybox, the ioctl program and the guest script; an
#                extended sda2 holds
#                sda5 and sda6 (8 MiB each) and sda7 (the rest)
#   OUT/gpt.img  8 MiB, sgdisk: two named entries
#   OUT/pattern.bin  the 1 MiB pattern the guest writes to sda5
#   OUT/blkdebug.conf  QEMU blkdebug rules: one read error at sector 80000 (in sda7)
# Usage: tools/make-ide-images.sh OUT BUSYBOX GUEST-SCRIPT HDIO-PROGRAM
set -e
out=$1
busybox=$2
script=$3
hdio=$4
rm -rf "$out"
mkdir -p "$out/root/bin" "$out/root/t" "$out/root/proc" "$out/root/sys" "$out/root/dev" "$out/root/mnt"
cp "$busybox" "$out/root/bin/busybox"
cp "$hdio" "$out/root/bin/hdio"
for a in sh mount mkdir cat echo grep head tr sleep usleep dmesg ls dd sync mdev lsscsi fdisk mke2fs md5sum cut wc; do
  ln -s busybox "$out/root/bin/$a"
done
cp "$script" "$out/root/t/ide.sh"
chmod 755 "$out/root/t/ide.sh"
# 1 MiB of numbered lines: every 4 KiB block differs from the others.
python3 -c "
import sys
sys.stdout.buffer.write(b''.join(b'ide pattern line %07d\n' % i for i in range(1048576 // 24 + 1))[:1048576])
" > "$out/pattern.bin"
cp "$out/pattern.bin" "$out/root/t/pattern.bin"
mksquashfs "$out/root" "$out/root.sq" -comp xz -noappend -no-progress -quiet -all-root >/dev/null
truncate -s 64M "$out/ide.img"
sfdisk -q "$out/ide.img" <<'TABLE'
label: dos
label-id: 0x1de0d15c
start=2048, size=32768, type=83
start=34816, size=96256, type=5
start=36864, size=16384, type=83
start=55296, size=16384, type=83
start=73728, size=57344, type=83
TABLE
dd if="$out/root.sq" of="$out/ide.img" bs=512 seek=2048 conv=notrunc status=none
truncate -s 8M "$out/gpt.img"
sgdisk -o "$out/gpt.img" >/dev/null
sgdisk -n 1:2048:4095 -c 1:boot -n 2:4096:8191 -c 2:data "$out/gpt.img" >/dev/null 2>&1
cat > "$out/blkdebug.conf" <<'RULES'
[inject-error]
event = "read_aio"
errno = "5"
sector = "80000"
once = "on"
RULES
