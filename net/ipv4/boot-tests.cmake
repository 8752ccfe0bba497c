# Boot tests of IPv4 routing and forwarding; included at the end of
# tools/CMakeLists.txt, whose variables and functions they use.

# Policy rules and a smaller link on a router between two network
# namespaces of one guest (user/scripts/forward-policy-rig.sh,
# tools/forward-policy-rig.py), wired as the forward rig: a rule
# blackholes one of A's two sources (also while A's acknowledgements to
# the same destination share its receive batches), a rule by protocol and
# port blackholes UDP to port 19 but not 20, and B's TCP without
# don't-fragment, joined by the router's receive offload, crosses to A's
# link of MTU 1000 in packets that fit it; the router's dumps show what
# crossed.
set(NOLVO_FORWARD_POLICY_RIG ${PROJECT_SOURCE_DIR}/user/scripts/forward-policy-rig.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_NETCAT})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/forward-policy-rig.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py
              ${PROJECT_BINARY_DIR}/user/forward-policy-rig.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/forward-policy-rig.sh=${NOLVO_FORWARD_POLICY_RIG}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip bin/nc=${NOLVO_NETCAT}
              lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_FORWARD_POLICY_RIG} ${NOLVO_IPROUTE2}/libs.done ${NOLVO_NETCAT}
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(forward_policy_rig_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/forward-policy-rig.cpio.gz)
  add_test(NAME boot.forward_policy_rig
      COMMAND unshare -n python3 ${PROJECT_SOURCE_DIR}/tools/forward-policy-rig.py --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.forward_policy_rig.count --
              --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/forward-policy-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/forward-policy-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^warm-up 0$"
              --expect "^rule-source 0$" --expect "^rule-port 0$"
              --expect "^rule: [0-9]+:\tfrom all ipproto ipproto-17 dport 19 blackhole$"
              --expect "^rule: [0-9]+:\tfrom 10\\.1\\.0\\.3 blackhole$"
              --expect "^allowed-ping 0$" --expect "^blocked-ping 1$" --expect "^datagrams-sent$"
              --expect "^wget 0$" --expect "^blocked-ping-during-wget 1$" --expect "^wget-same 0$"
              --expect "^router-frags [1-9][0-9]* [1-9][0-9]*$"
              --expect "^forward-policy-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.forward_policy_rig PROPERTIES TIMEOUT 150 LABELS boot)
endif()
