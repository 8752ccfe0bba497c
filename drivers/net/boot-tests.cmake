# Boot tests of drivers/net/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The RTL-8139C+ suite with QEMU dumping eth0's traffic: the host reads the
# dump for the frames the kernel sent and slirp's answers.
add_test(NAME boot.rtl8139cp_pcap
    COMMAND python3 ${NOLVO_TOOLS}/rtl8139cp-pcap.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
            --results ${NOLVO_RESULTS}/boot.rtl8139cp_pcap.count)
set_tests_properties(boot.rtl8139cp_pcap PROPERTIES TIMEOUT 200 LABELS boot)

# ---- the RTL8139 driver ("8139too") --------------------------------------------------------------
# QEMU's rtl8139 handed to 8139too by the test build's switch: the suite
# with QEMU dumping the traffic (the probe line, slirp's ARP and DHCP
# answers and the 200-frame burst in the dump; the RTL-8139C+ offload
# checks are 8139cp's alone).
add_test(NAME boot.rtl8139too_pcap
    COMMAND python3 ${NOLVO_TOOLS}/rtl8139cp-pcap.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --plain
            --results ${NOLVO_RESULTS}/boot.rtl8139too_pcap.count)
set_tests_properties(boot.rtl8139too_pcap PROPERTIES TIMEOUT 200 LABELS boot)

# Debian's ethtool and mii-tool on eth0 driven by 8139too through the memory
# BAR (mii-tool loads only the C library, which ethtool's set carries).
if(EXISTS ${NOLVO_NET_TOOLS}/libs.done)
  nolvo_boot_suite(rtl8139too_tools BUSYBOX SCRIPT user/scripts/rtl8139too-tools.sh PEERS ethtool
    FILES sbin/mii-tool=${NOLVO_NET_TOOLS}/sbin/mii-tool DEVICES null DEPENDS ${NOLVO_NET_TOOLS}/libs.done
    TIMEOUT 100 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rtl8139too_takes_cplus 8139too.use_io=0 rdinit=/bin/sh console=ttyS0 quiet -- /t/rtl8139too-tools.sh"
    EXPECT "^driver: 8139too$"
           "^version: 0\\.9\\.28$"
           "^bus-info: 0000:00:03\\.0$"
           "^supports-register-dump: yes$"
           "^drvinfo 0$"
           "^wol-g [1-9]"
           "^wol-d 0$"
           "^\tWake-on: d$"
           "^regs 0 bytes 256$"
           "^regs-mac 525400123456$"
           "^0x00: MAC Address +52:54:00:12:34:56$"
           "^eth0: .*100baseTx-FD.*link ok$"
           "^  basic status: autonegotiation complete, link ok$"
           "^  link partner: 100baseTx-FD "
           "^mii-tool 0$"
           "^rtl8139too-tools-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")
endif()
