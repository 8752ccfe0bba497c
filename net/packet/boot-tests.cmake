# Boot tests of net/packet/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- tcpdump through a packet ring -------------------------------------------------------------
# Debian's tcpdump (libpcap, memory-mapped TPACKET ring) captures live
# frames on eth0 (RTL-8139C+) while busybox pings QEMU's gateway, and
# /proc/net/packet lists the packet socket of a running capture.
set(NOLVO_TCPDUMP_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/tcpdump-capture.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_TCPDUMP}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/tcpdump-capture.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py
              ${PROJECT_BINARY_DIR}/user/tcpdump-capture.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/tcpdump-capture.sh=${NOLVO_TCPDUMP_SCRIPT}
              usr/bin/tcpdump=${NOLVO_TCPDUMP}/usr/bin/tcpdump
              lib/i386-linux-gnu=${NOLVO_TCPDUMP}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TCPDUMP_SCRIPT} ${NOLVO_TCPDUMP}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(tcpdump_capture_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/tcpdump-capture.cpio.gz)
  nolvo_boot_test(tcpdump_capture --timeout 100 --initrd ${PROJECT_BINARY_DIR}/user/tcpdump-capture.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/tcpdump-capture.sh"
      --expect "^tcpdump-exit 0$"
      --expect "ARP, Request who-has 10\\.0\\.2\\.2 tell 10\\.0\\.2\\.15, length 28$"
      --expect "ARP, Reply 10\\.0\\.2\\.2 is-at 52:55:0a:00:02:02, length [0-9]+$"
      --expect "IP 10\\.0\\.2\\.15 > 10\\.0\\.2\\.2: ICMP echo request, id [0-9]+, seq 0, length 64$"
      --expect "IP 10\\.0\\.2\\.2 > 10\\.0\\.2\\.15: ICMP echo reply, id [0-9]+, seq 0, length 64$"
      --expect "^6 packets captured$"
      --expect "^sk       RefCnt Type Proto  Iface R Rmem   User   Inode$"
      --expect "^[^ ]+ [0-9]+ +3    0003   2     1 [0-9]+ +0 +[0-9]+ *$"
      --expect "^tcpdump-capture-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()
