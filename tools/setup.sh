#!/bin/sh
# Installs what building and testing need on a fresh Debian machine (as
# root), when it is missing, and unpacks Debian's i386 zlib, libbz2 and
# liblzma static libraries (tools/debian-libs.sh), its i386 busybox-static with
# the dynamic busybox and the i386 C library, the peers of the user-space
# comparison suite (tools/debian-busybox.sh), bash-static
# (tools/debian-bash.sh), strace with its C library
# (tools/debian-strace.sh), Debian's ipcs, lsipc, chrt, taskset, unshare,
# flock, setpriv and lsblk (tools/debian-ipc-sched-tools.sh), hdparm with
# its C library (tools/debian-hdparm.sh), smartmontools' smartctl with
# the libraries it loads (tools/debian-smartmontools.sh), stress-ng with the libraries it loads
# (tools/debian-stress-ng.sh), inotify-tools with the libraries it loads
# (tools/debian-inotify-tools.sh), f2fs-tools' f2fs_io with the C library
# it loads (tools/debian-f2fs-io.sh), msr-tools and cpuid with the C
# library they link with (tools/debian-msr-tools.sh), dmidecode with its C
# library (tools/debian-dmidecode.sh), acpi with its C library
# (tools/debian-acpi.sh), lm-sensors with libsensors5
# (tools/debian-lm-sensors.sh), kexec-tools with its C
# library (tools/debian-kexec-tools.sh), iproute2 with the
# libraries its ip loads (tools/debian-iproute2.sh), iputils-ping with
# the libraries its ping loads (tools/debian-iputils.sh), netcat-traditional
# (tools/debian-netcat.sh), e2fsprogs with the libraries its programs
# load (tools/debian-e2fsprogs.sh), ethtool with the libraries it loads
# (tools/debian-ethtool.sh), net-tools with the libraries its mii-tool
# loads (tools/debian-net-tools.sh), bpftool with the libraries it loads
# (tools/debian-bpftool.sh), tcpdump with libpcap and the libraries they
# load (tools/debian-tcpdump.sh), smcroute with the libraries its
# daemon loads (tools/debian-smcroute.sh), cpupower with the libraries
# it loads (tools/debian-cpupower.sh), hwclock and wdctl with the
# libraries they load (tools/debian-clock-tools.sh), acpid with the
# libraries it loads (tools/debian-acpid.sh), and inputattach with the
# libraries it loads (tools/debian-inputattach.sh) into the build tree.
# Usage: tools/setup.sh [BUILD-DIR]
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${NOLVO_BUILD:-$top/build}}
# A relative build directory is taken from where setup runs; the unpack
# scripts change directory, so they get it as an absolute path.
mkdir -p "$build" && build=$(cd "$build" && pwd) || exit 1
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v ld >/dev/null 2>&1 || need="$need binutils"
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v qemu-system-i386 >/dev/null 2>&1 || need="$need qemu-system-x86"
# The initial-RAM-filesystem fixtures are made with the host's archivers.
command -v cpio >/dev/null 2>&1 || need="$need cpio"
command -v xz >/dev/null 2>&1 || need="$need xz-utils"
command -v gzip >/dev/null 2>&1 || need="$need gzip"
command -v bzip2 >/dev/null 2>&1 || need="$need bzip2"
# Partitioned and squashfs disk images are made with the host's tools.
command -v sfdisk >/dev/null 2>&1 || need="$need fdisk"
command -v sgdisk >/dev/null 2>&1 || need="$need gdisk"
command -v mksquashfs >/dev/null 2>&1 || need="$need squashfs-tools"
command -v mkfs.f2fs >/dev/null 2>&1 || need="$need f2fs-tools"
[ -x /usr/sbin/mkfs.ext4 ] || command -v mkfs.ext4 >/dev/null 2>&1 || need="$need e2fsprogs"
# BPF objects of the XDP and program tests are compiled by the host's clang;
# llvm-objcopy (package llvm) cuts sections out of them.
command -v clang >/dev/null 2>&1 || need="$need clang"
command -v llc >/dev/null 2>&1 || need="$need llvm"
command -v llvm-objcopy >/dev/null 2>&1 || need="$need llvm"
# The type-description tests take a blob that pahole (package dwarves) writes.
command -v pahole >/dev/null 2>&1 || need="$need dwarves"
# The socket-filter tests run classic programs that tcpdump compiles.
command -v tcpdump >/dev/null 2>&1 || need="$need tcpdump"
# The IPsec rig decrypts the ESP it dumps with python3-cryptography's AES-GCM.
python3 -c "import cryptography.hazmat.primitives.ciphers.aead" >/dev/null 2>&1 || need="$need python3-cryptography"
# The user-network tests run QEMU in a network namespace of its own.
# (unshare comes with a package every Debian system has.)
command -v unshare >/dev/null 2>&1 || { echo "setup: unshare is missing" >&2; exit 1; }
if [ -n "$need" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing:$need (install them, or run as root)" >&2
    exit 1
  fi
  echo "setup: installing$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends $need >/dev/null || exit 1
fi
lib=$build/debian-libs/usr/lib/i386-linux-gnu
if [ ! -f "$lib/libz.a" ] || [ ! -f "$lib/libbz2.a" ] || [ ! -f "$lib/liblzma.a" ]; then
  if [ "$(id -u)" != 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: Debian's i386 libz.a, libbz2.a and liblzma.a are missing (run tools/setup.sh as root)" >&2
    exit 1
  fi
  echo "setup: fetching Debian's i386 zlib, libbz2 and liblzma into $build/debian-libs"
  sh "$top/tools/debian-libs.sh" "$build/debian-libs" || exit 1
fi
if [ ! -x "$build/debian-busybox/bin/busybox" ] || [ ! -x "$build/debian-busybox-dyn/bin/busybox" ] ||
   [ ! -f "$build/debian-busybox-libc6/lib/i386-linux-gnu/libc.so.6" ]; then
  echo "setup: fetching Debian's i386 busybox-static, busybox and libc6 into $build/debian-busybox*"
  sh "$top/tools/debian-busybox.sh" "$build/debian-busybox" || exit 1
fi
if [ ! -x "$build/debian-bash/bin/bash-static" ]; then
  echo "setup: fetching Debian's i386 bash-static into $build/debian-bash"
  sh "$top/tools/debian-bash.sh" "$build/debian-bash" || exit 1
fi
if [ ! -x "$build/debian-strace/usr/bin/strace" ]; then
  echo "setup: fetching Debian's i386 strace and libc6 into $build/debian-strace"
  sh "$top/tools/debian-strace.sh" "$build/debian-strace" || exit 1
fi
if [ ! -x "$build/debian-ipc-sched-tools/usr/bin/ipcs" ] || [ ! -x "$build/debian-ipc-sched-tools/usr/bin/lsblk" ] ||
    [ ! -f "$build/debian-ipc-sched-tools/libs.done" ]; then
  echo "setup: fetching Debian's i386 ipcs, lsipc, chrt, taskset, unshare, flock, setpriv and lsblk with their libraries into $build/debian-ipc-sched-tools"
  sh "$top/tools/debian-ipc-sched-tools.sh" "$build/debian-ipc-sched-tools" || exit 1
fi
# Their packages are the owners of the host's hwclock and wdctl; a host
# without them skips the boot tests of the two (no peer set).
if ! { [ -x /usr/sbin/hwclock ] || [ -x /sbin/hwclock ]; } || ! command -v wdctl >/dev/null 2>&1; then
  echo "setup: the host has no hwclock or wdctl: their boot tests are skipped" >&2
elif [ ! -f "$build/debian-clock-tools/libs.done" ] || [ ! -x "$build/debian-clock-tools/usr/bin/wdctl" ]; then
  echo "setup: fetching Debian's i386 hwclock and wdctl with their libraries into $build/debian-clock-tools"
  sh "$top/tools/debian-clock-tools.sh" "$build/debian-clock-tools" || exit 1
fi
if [ ! -f "$build/debian-net-peers/libs.done" ] || [ ! -x "$build/debian-net-peers/sbin/tc" ]; then
  echo "setup: fetching Debian's i386 iproute2 and pciutils with their libraries into $build/debian-net-peers"
  sh "$top/tools/debian-net-peers.sh" "$build/debian-net-peers" || exit 1
fi
if [ ! -f "$build/debian-keyutils/libs.done" ]; then
  echo "setup: fetching Debian's i386 keyutils, libkeyutils1 and libc6 into $build/debian-keyutils"
  sh "$top/tools/debian-keyutils.sh" "$build/debian-keyutils" || exit 1
fi
if [ ! -f "$build/debian-sg3-utils/libs.done" ] || [ ! -x "$build/debian-sg3-utils/usr/bin/sg_reset" ]; then
  echo "setup: fetching Debian's i386 sg3-utils and its libraries into $build/debian-sg3-utils"
  sh "$top/tools/debian-sg3-utils.sh" "$build/debian-sg3-utils" || exit 1
fi
if [ ! -f "$build/debian-usbutils/libs.done" ] || [ ! -x "$build/debian-usbutils/usr/bin/lsusb" ]; then
  echo "setup: fetching Debian's i386 usbutils, libusb-1.0-0, libudev1 and libc6 into $build/debian-usbutils"
  sh "$top/tools/debian-usbutils.sh" "$build/debian-usbutils" || exit 1
fi
if [ ! -f "$build/debian-hdparm/libs.done" ] || [ ! -x "$build/debian-hdparm/sbin/hdparm" ]; then
  echo "setup: fetching Debian's i386 hdparm and its libraries into $build/debian-hdparm"
  sh "$top/tools/debian-hdparm.sh" "$build/debian-hdparm" || exit 1
fi
if [ ! -f "$build/debian-smartmontools/libs.done" ] || [ ! -x "$build/debian-smartmontools/usr/sbin/smartctl" ]; then
  echo "setup: fetching Debian's i386 smartctl and its libraries into $build/debian-smartmontools"
  sh "$top/tools/debian-smartmontools.sh" "$build/debian-smartmontools" || exit 1
fi
if [ ! -x "$build/debian-netcat/bin/nc.traditional" ]; then
  echo "setup: fetching Debian's i386 netcat-traditional into $build/debian-netcat"
  sh "$top/tools/debian-netcat.sh" "$build/debian-netcat" || exit 1
fi
if [ ! -x "$build/debian-stress-ng/usr/bin/stress-ng" ] || [ ! -f "$build/debian-stress-ng/libs.done" ]; then
  echo "setup: fetching Debian's i386 stress-ng and its libraries into $build/debian-stress-ng"
  sh "$top/tools/debian-stress-ng.sh" "$build/debian-stress-ng" || exit 1
fi
if [ ! -x "$build/debian-inotify-tools/usr/bin/inotifywait" ] || [ ! -f "$build/debian-inotify-tools/libs.done" ]; then
  echo "setup: fetching Debian's i386 inotify-tools, libinotifytools0 and libc6 into $build/debian-inotify-tools"
  sh "$top/tools/debian-inotify-tools.sh" "$build/debian-inotify-tools" || exit 1
fi
if [ ! -x "$build/debian-f2fs-io/sbin/f2fs_io" ] || [ ! -f "$build/debian-f2fs-io/libs.done" ]; then
  echo "setup: fetching Debian's i386 f2fs-tools (for f2fs_io) and libc6 into $build/debian-f2fs-io"
  sh "$top/tools/debian-f2fs-io.sh" "$build/debian-f2fs-io" || exit 1
fi
if [ ! -x "$build/debian-msr-tools/usr/sbin/rdmsr" ] || [ ! -x "$build/debian-msr-tools/usr/bin/cpuid" ]; then
  echo "setup: fetching Debian's i386 msr-tools, cpuid and libc6 into $build/debian-msr-tools"
  sh "$top/tools/debian-msr-tools.sh" "$build/debian-msr-tools" || exit 1
fi
if [ ! -x "$build/debian-dmidecode/usr/sbin/dmidecode" ]; then
  echo "setup: fetching Debian's i386 dmidecode and libc6 into $build/debian-dmidecode"
  sh "$top/tools/debian-dmidecode.sh" "$build/debian-dmidecode" || exit 1
fi
if [ ! -x "$build/debian-acpi/usr/bin/acpi" ]; then
  echo "setup: fetching Debian's i386 acpi and libc6 into $build/debian-acpi"
  sh "$top/tools/debian-acpi.sh" "$build/debian-acpi" || exit 1
fi
if [ ! -x "$build/debian-lm-sensors/usr/bin/sensors" ]; then
  echo "setup: fetching Debian's i386 lm-sensors, libsensors5 and libc6 into $build/debian-lm-sensors"
  sh "$top/tools/debian-lm-sensors.sh" "$build/debian-lm-sensors" || exit 1
fi
if [ ! -x "$build/debian-kexec-tools/sbin/kexec" ]; then
  echo "setup: fetching Debian's i386 kexec-tools and libc6 into $build/debian-kexec-tools"
  sh "$top/tools/debian-kexec-tools.sh" "$build/debian-kexec-tools" || exit 1
fi
if [ ! -x "$build/debian-iproute2/sbin/ip" ] || [ ! -f "$build/debian-iproute2/libs.done" ] || [ ! -f "$build/debian-iproute2/ss.done" ] || [ ! -f "$build/debian-iproute2/bridge.done" ]; then
  echo "setup: fetching Debian's i386 iproute2 and its libraries into $build/debian-iproute2"
  sh "$top/tools/debian-iproute2.sh" "$build/debian-iproute2" || exit 1
fi
if [ ! -x "$build/debian-iputils/bin/ping" ] || [ ! -f "$build/debian-iputils/libs.done" ]; then
  echo "setup: fetching Debian's i386 iputils-ping and its libraries into $build/debian-iputils"
  sh "$top/tools/debian-iputils.sh" "$build/debian-iputils" || exit 1
fi
if [ ! -x "$build/debian-e2fsprogs/sbin/mke2fs" ] || [ ! -f "$build/debian-e2fsprogs/libs.done" ]; then
  echo "setup: fetching Debian's i386 e2fsprogs and its libraries into $build/debian-e2fsprogs"
  sh "$top/tools/debian-e2fsprogs.sh" "$build/debian-e2fsprogs" || exit 1
fi
if [ ! -x "$build/debian-ethtool/sbin/ethtool" ] || [ ! -f "$build/debian-ethtool/libs.done" ]; then
  echo "setup: fetching Debian's i386 ethtool and its libraries into $build/debian-ethtool"
  sh "$top/tools/debian-ethtool.sh" "$build/debian-ethtool" || exit 1
fi
if [ ! -x "$build/debian-net-tools/sbin/mii-tool" ] || [ ! -f "$build/debian-net-tools/libs.done" ]; then
  echo "setup: fetching Debian's i386 net-tools and the libraries mii-tool loads into $build/debian-net-tools"
  sh "$top/tools/debian-net-tools.sh" "$build/debian-net-tools" || exit 1
fi
if [ ! -x "$build/debian-bpftool/sbin/bpftool" ] || [ ! -f "$build/debian-bpftool/libs.done" ]; then
  echo "setup: fetching Debian's i386 bpftool and its libraries into $build/debian-bpftool"
  sh "$top/tools/debian-bpftool.sh" "$build/debian-bpftool" || exit 1
fi
if [ ! -x "$build/debian-tcpdump/usr/bin/tcpdump" ] || [ ! -f "$build/debian-tcpdump/libs.done" ]; then
  echo "setup: fetching Debian's i386 tcpdump and its libraries into $build/debian-tcpdump"
  sh "$top/tools/debian-tcpdump.sh" "$build/debian-tcpdump" || exit 1
fi
if [ ! -x "$build/debian-smcroute/usr/sbin/smcrouted" ] || [ ! -f "$build/debian-smcroute/libs.done" ]; then
  echo "setup: fetching Debian's i386 smcroute and its libraries into $build/debian-smcroute"
  sh "$top/tools/debian-smcroute.sh" "$build/debian-smcroute" || exit 1
fi
if [ ! -x "$build/debian-cpupower/usr/bin/cpupower" ] || [ ! -f "$build/debian-cpupower/libs.done" ]; then
  echo "setup: fetching Debian's i386 cpupower and its libraries into $build/debian-cpupower"
  sh "$top/tools/debian-cpupower.sh" "$build/debian-cpupower" || exit 1
fi
if [ ! -x "$build/debian-acpid/usr/bin/acpi_listen" ] || [ ! -f "$build/debian-acpid/libs.done" ]; then
  echo "setup: fetching Debian's i386 acpid and its libraries into $build/debian-acpid"
  sh "$top/tools/debian-acpid.sh" "$build/debian-acpid" || exit 1
fi
if [ ! -x "$build/debian-inputattach/usr/bin/inputattach" ] || [ ! -f "$build/debian-inputattach/libs.done" ]; then
  echo "setup: fetching Debian's i386 inputattach and its libraries into $build/debian-inputattach"
  sh "$top/tools/debian-inputattach.sh" "$build/debian-inputattach" || exit 1
fi
exit 0
