#!/bin/sh
# Installs what building, booting and testing need on a fresh Debian
# machine (as root), when it is missing, and unpacks Debian's i386 packages
# into the build tree, never installing them (one tools/debian-*.sh script
# each).  The host's packages: always cmake, ninja-build, g++, binutils,
# python3, qemu-system-x86, cpio and gzip (what tools/boot.sh builds and
# boots: the appliance's kernel, its loader and the shell archive); unless
# --boot is given also what the tests' fixtures are made with.  The unpacks:
# - always: the zlib, libbz2 and liblzma static libraries the kernel links
#   (tools/debian-libs.sh, which adds the i386 architecture and refreshes
#   the package lists) and busybox-static, which the shell archive carries
#   (tools/debian-busybox.sh);
# - unless --boot is given: the peers the tests run, fetched side by side
#   (at most NOLVO_FETCH_JOBS at once, 8 by default; each script's output
#   goes to BUILD-DIR/setup-logs/): the dynamic busybox with the i386 C
#   library, bash-static, strace, the system utilities (ipcs, lsipc, chrt,
#   taskset, unshare, flock, setpriv, lsblk), hdparm, smartmontools,
#   stress-ng, inotify-tools, f2fs-tools' f2fs_io, msr-tools and cpuid,
#   dmidecode, acpi, lm-sensors, kexec-tools, iproute2 (twice: its ip, ss,
#   bridge and devlink, and its tc with pciutils), iputils-ping,
#   netcat-traditional, e2fsprogs, ethtool, net-tools, bpftool, tcpdump,
#   smcroute, cpupower, hwclock and wdctl, acpid, inputattach, keyutils,
#   sg3-utils and usbutils, each with the libraries it loads.
# tools/boot.sh runs it with --boot, tools/test.sh without.
# Usage: tools/setup.sh [--boot] [BUILD-DIR]
top=$(cd "$(dirname "$0")/.." && pwd)
mode=all
if [ "${1:-}" = --boot ]; then
  mode=boot
  shift
fi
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
# Archives are packed with the host's cpio and gzip: the shell's, the tests'.
command -v cpio >/dev/null 2>&1 || need="$need cpio"
command -v gzip >/dev/null 2>&1 || need="$need gzip"
if [ $mode = all ]; then
# The initial-RAM-filesystem fixtures are also compressed with xz and bzip2.
command -v xz >/dev/null 2>&1 || need="$need xz-utils"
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
fi
if [ -n "$need" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing:$need (install them, or run as root)" >&2
    exit 1
  fi
  echo "setup: installing$need"
  export DEBIAN_FRONTEND=noninteractive
  # Both wait while an upgrade or another apt-get holds the package system's lock.
  sh "$top/tools/apt-wait.sh" apt-get update -qq >/dev/null &&
    sh "$top/tools/apt-wait.sh" apt-get install -y -qq --no-install-recommends $need >/dev/null || exit 1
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
if [ ! -x "$build/debian-busybox/bin/busybox" ]; then
  echo "setup: fetching Debian's i386 busybox-static into $build/debian-busybox"
  sh "$top/tools/debian-busybox.sh" "$build/debian-busybox" static || exit 1
fi
[ $mode = boot ] && exit 0

# The test peers, side by side: apt-get download takes no lock of the
# package system's, and each script unpacks into a directory of its own.
logs=$build/setup-logs
mkdir -p "$logs"
max_jobs=${NOLVO_FETCH_JOBS:-8}
running=""
count=0
failed=""
# reap: waits for the oldest fetch still running and notes a failure.
reap() {
  # Names of its own: it runs inside peer, whose name and dir it keeps.
  set -- $running
  reap_name=${1%%:*}
  reap_pid=${1#*:}
  shift
  running="$*"
  count=$((count - 1))
  if ! wait "$reap_pid"; then
    failed="$failed $reap_name"
  fi
}
# peer NAME WHAT FILE...: unpacks NAME (tools/debian-NAME.sh into
# BUILD-DIR/debian-NAME) unless every FILE is there under it.
peer() {
  name=$1
  what=$2
  shift 2
  dir=$build/debian-$name
  missing=""
  for f in "$@"; do
    [ -e "$dir/$f" ] || missing=1
  done
  [ -n "$missing" ] || return 0
  if [ -n "$checking" ]; then
    echo "setup: debian-$name lacks what it should hold after its fetch" >&2
    failed="$failed $name"
    return 0
  fi
  [ "$count" -lt "$max_jobs" ] || reap
  echo "setup: fetching Debian's i386 $what into $dir"
  sh "$top/tools/debian-$name.sh" "$dir" > "$logs/$name.log" 2>&1 &
  running="$running $name:$!"
  count=$((count + 1))
}
# peers: the list; run once to fetch, once more to check that every fetch
# left what it should.
peers() {
  peer busybox "busybox and libc6 (beside busybox-static)" bin/busybox ../debian-busybox-dyn/bin/busybox \
    ../debian-busybox-libc6/lib/i386-linux-gnu/libc.so.6
  peer bash "bash-static" bin/bash-static
  peer strace "strace and libc6" usr/bin/strace
  peer ipc-sched-tools "ipcs, lsipc, chrt, taskset, unshare, flock, setpriv and lsblk with their libraries" \
    usr/bin/ipcs usr/bin/lsblk libs.done
  # Their packages are the owners of the host's hwclock and wdctl; a host
  # without them skips the boot tests of the two (no peer set).
  if ! { [ -x /usr/sbin/hwclock ] || [ -x /sbin/hwclock ]; } || ! command -v wdctl >/dev/null 2>&1; then
    [ -n "$checking" ] || echo "setup: the host has no hwclock or wdctl: their boot tests are skipped" >&2
  else
    peer clock-tools "hwclock and wdctl with their libraries" libs.done usr/bin/wdctl
  fi
  peer net-peers "iproute2's tc and pciutils with their libraries" libs.done sbin/tc
  peer keyutils "keyutils, libkeyutils1 and libc6" libs.done
  peer sg3-utils "sg3-utils and its libraries" libs.done usr/bin/sg_reset
  peer usbutils "usbutils, libusb-1.0-0, libudev1 and libc6" libs.done usr/bin/lsusb
  peer hdparm "hdparm and its libraries" libs.done sbin/hdparm
  peer smartmontools "smartctl and its libraries" libs.done usr/sbin/smartctl
  peer netcat "netcat-traditional" bin/nc.traditional
  peer stress-ng "stress-ng and its libraries" usr/bin/stress-ng libs.done
  peer inotify-tools "inotify-tools, libinotifytools0 and libc6" usr/bin/inotifywait libs.done
  peer f2fs-io "f2fs-tools (for f2fs_io) and libc6" sbin/f2fs_io libs.done
  peer msr-tools "msr-tools, cpuid and libc6" usr/sbin/rdmsr usr/bin/cpuid
  peer dmidecode "dmidecode and libc6" usr/sbin/dmidecode
  peer acpi "acpi and libc6" usr/bin/acpi
  peer lm-sensors "lm-sensors, libsensors5 and libc6" usr/bin/sensors
  peer kexec-tools "kexec-tools and libc6" sbin/kexec
  peer iproute2 "iproute2 and its libraries" sbin/ip libs.done ss.done bridge.done
  peer iputils "iputils-ping and its libraries" bin/ping libs.done
  peer e2fsprogs "e2fsprogs and its libraries" sbin/mke2fs libs.done
  peer ethtool "ethtool and its libraries" sbin/ethtool libs.done
  peer net-tools "net-tools and the libraries mii-tool loads" sbin/mii-tool libs.done
  peer bpftool "bpftool and its libraries" sbin/bpftool libs.done
  peer tcpdump "tcpdump and its libraries" usr/bin/tcpdump libs.done
  peer smcroute "smcroute and its libraries" usr/sbin/smcrouted libs.done
  peer cpupower "cpupower and its libraries" usr/bin/cpupower libs.done
  peer acpid "acpid and its libraries" usr/bin/acpi_listen libs.done
  peer inputattach "inputattach and its libraries" usr/bin/inputattach libs.done
}
checking=""
peers
while [ "$count" -gt 0 ]; do reap; done
[ -n "$failed" ] || { checking=1; peers; }
if [ -n "$failed" ]; then
  for name in $failed; do
    echo "setup: fetching debian-$name failed:" >&2
    cat "$logs/$name.log" >&2
  done
  exit 1
fi
exit 0
