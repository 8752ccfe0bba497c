# Boot tests of drivers/net/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The RTL-8139C+ suite with QEMU dumping eth0's traffic: the host reads the
# dump for the frames the kernel sent and slirp's answers.
add_test(NAME boot.rtl8139cp_pcap
    COMMAND python3 ${NOLVO_TOOLS}/rtl8139cp-pcap.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
            --results ${NOLVO_RESULTS}/boot.rtl8139cp_pcap.count)
set_tests_properties(boot.rtl8139cp_pcap PROPERTIES TIMEOUT 200 LABELS boot)
