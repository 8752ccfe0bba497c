#!/bin/sh
# Builds the appliance's kernel (build/nolvo-appliance.elf, the kernel
# without any test code, in its loader build/nolvo-appliance-boot.elf) and
# boots it under QEMU on the serial console (Ctrl-A X quits).  By default
# the boot carries the shell archive
# build/initramfs-shell.cpio.gz: Debian's static busybox, whose /init
# (user/shell/init.sh) mounts /proc, /sys, /dev/pts and /tmp, makes the
# device nodes, brings lo up, takes a lease for eth0 from QEMU's DHCP
# server (busybox udhcpc) and runs an interactive shell on ttyS0; its exit
# or the end of its input powers the machine off (busybox poweroff -f),
# which ends QEMU.  NOLVO_SHELL=0 boots without it, and so does a
# NOLVO_QEMU that gives its own -initrd; without any initial RAM
# filesystem the boot ends at the root mount.
# The machine has one RTL-8139C+ card on QEMU's user network (10.0.2.15,
# the gateway 10.0.2.2 being the host's loopback, names through 10.0.2.3);
# NOLVO_NET=0 leaves it out, and a NOLVO_QEMU with its own -nic or
# -netdev replaces it, e.g. for a host forward into the guest:
#   NOLVO_QEMU="-nic user,model=rtl8139,hostfwd=tcp:127.0.0.1:8022-:22"
# Arguments are added to the kernel command line.
# NOLVO_QEMU adds QEMU options (e.g. "-m 1G -s -S" for the gdb stub).
# The boot.shell test boots what this script boots by default: keep its
# kernel words, memory size and card in step with these.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NOLVO_BUILD:-$top/build}
# Only what the boot needs: Debian's libraries the kernel links and
# busybox-static, then the appliance's kernel, its loader and the shell
# archive (the target boot_shell, which compiles no test code and makes no
# fixture); tools/test.sh fetches and builds the rest.
"$top/tools/setup.sh" --boot "$build" || exit 1
cmake -S "$top" -B "$build" -G Ninja >/dev/null || exit 1
cmake --build "$build" --target boot_shell || exit 1
shell=${NOLVO_SHELL:-1}
case " ${NOLVO_QEMU:-} " in
  *" -initrd "* | *" --initrd "*) shell=0 ;;
esac
nic="-nic user,model=rtl8139"
case " ${NOLVO_QEMU:-} " in
  *" -nic "* | *" -netdev "* | *" -net "*) nic="" ;;
esac
[ "${NOLVO_NET:-1}" = 0 ] && nic="-nic none"
if [ "$shell" != 0 ]; then
  archive=$build/initramfs-shell.cpio.gz
  if [ ! -f "$archive" ]; then
    echo "boot: $archive is missing (tools/setup.sh fetches the busybox it packs)" >&2
    exit 1
  fi
  exec qemu-system-i386 -kernel "$build/nolvo-appliance-boot.elf" -initrd "$archive" \
    -append "earlyprintk=serial,ttyS0,115200 console=ttyS0 $*" -nographic -no-reboot -m 256M $nic ${NOLVO_QEMU:-}
fi
exec qemu-system-i386 -kernel "$build/nolvo-appliance-boot.elf" \
  -append "earlyprintk=serial,ttyS0,115200 $*" -nographic -no-reboot -m 256M $nic ${NOLVO_QEMU:-}
