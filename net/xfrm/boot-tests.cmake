# Boot tests of net/xfrm/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# IPsec between two network namespaces of one guest across the router rig
# (user/scripts/ipsec-rig.sh, tools/ipsec-rig.py): A and B install states and
# policies through the test build's control file ("xfrm_test.control=1") with
# keys the host script draws; ping crosses in transport mode, nc in tunnel
# mode, a UDP datagram inside ESP in UDP to port 4500, IPv6 ping in transport
# mode and nc over IPv6 in tunnel mode.  The host decrypts the router's dumps with AES-GCM and checks
# the SPIs, the sequence numbers and the inner packets; the router's replay of
# one frame is counted by B and not answered.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPUTILS}/libs.done)
  nolvo_boot_suite(ipsec_rig NO_TEST BUSYBOX SCRIPT user/scripts/ipsec-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} t/ipsec_rig=${PROJECT_BINARY_DIR}/user/ipsec_rig bin/ping=${NOLVO_IPUTILS}/bin/ping
          lib/i386-linux-gnu/libidn2.so.0=${NOLVO_IPUTILS}/libs/libidn2.so.0
          lib/i386-linux-gnu/libunistring.so.2=${NOLVO_IPUTILS}/libs/libunistring.so.2 DEVICES null
      DEPENDS ${NOLVO_IPUTILS}/libs.done user_ipsec_rig)
  add_test(NAME boot.ipsec_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/ipsec-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.ipsec_rig.count --
              --timeout 180 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/ipsec-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet xfrm_test.control=1 -- /t/ipsec-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^setup 0$" --expect "^short-key 1$"
              --expect "^router-states 0$" --expect "^replay-ready$"
              --expect "^3 packets transmitted, 3 packets received, 0% packet loss$" --expect "^ping 0$"
              --expect "^replay 0$" --expect "^replayed 1001$"
              --expect "^nc 0$" --expect "^nc-got nc-through-esp$"
              --expect "^encap-ready$" --expect "^send-udp 0$" --expect "^encap-recv 0$" --expect "^udp-got esp-in-udp$"
              --expect "^setup6 0$" --expect "^3 packets transmitted, 3 received, 0% packet loss" --expect "^ping6 0$"
              --expect "^setup6-tunnel 0$" --expect "^nc6 0$" --expect "^nc6-got nc6-through-esp$"
              --expect "^b-state spi 0x00001001 mode transport oseq 0 seq 3 packets 3 replay 1 "
              --expect "^b-state spi 0x00001002 mode transport oseq 3 seq 0 packets 3 replay 0 "
              --expect "^b-state spi 0x00003001 mode transport oseq 0 seq 1 packets 1 replay 0 "
              --expect "^b-state spi 0x00006001 mode transport oseq 0 seq 3 packets 3 replay 0 "
              --expect "^b-state spi 0x00006002 mode transport oseq 3 seq 0 packets 3 replay 0 "
              --expect "^a-state spi 0x00001002 mode transport oseq 0 seq 3 packets 3 replay 0 "
              --expect "^a-state spi 0x00006002 mode transport oseq 0 seq 3 packets 3 replay 0 "
              --expect "^b-icmp-in-echos 3$"
              --expect "^ipsec-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.ipsec_rig PROPERTIES TIMEOUT 240 LABELS boot)
endif()
