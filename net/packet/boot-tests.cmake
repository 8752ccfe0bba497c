# Boot tests of net/packet/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- tcpdump through a packet ring -------------------------------------------------------------
# Debian's tcpdump (libpcap, memory-mapped TPACKET ring) captures live
# frames on eth0 (RTL-8139C+) while busybox pings QEMU's gateway, and
# /proc/net/packet lists the packet socket of a running capture.
nolvo_boot_suite(tcpdump_capture BUSYBOX SCRIPT user/scripts/tcpdump-capture.sh PEERS tcpdump DEVICES null
    TIMEOUT 100 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/tcpdump-capture.sh"
    EXPECT "^tcpdump-exit 0$"
           "ARP, Request who-has 10\\.0\\.2\\.2 tell 10\\.0\\.2\\.15, length 28$"
           "ARP, Reply 10\\.0\\.2\\.2 is-at 52:55:0a:00:02:02, length [0-9]+$"
           "IP 10\\.0\\.2\\.15 > 10\\.0\\.2\\.2: ICMP echo request, id [0-9]+, seq 0, length 64$"
           "IP 10\\.0\\.2\\.2 > 10\\.0\\.2\\.15: ICMP echo reply, id [0-9]+, seq 0, length 64$"
           "^6 packets captured$"
           "^sk       RefCnt Type Proto  Iface R Rmem   User   Inode$"
           "^[^ ]+ [0-9]+ +3    0003   2     1 [0-9]+ +0 +[0-9]+ *$"
           "^tcpdump-capture-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")
