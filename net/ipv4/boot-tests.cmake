# Boot tests of TCP over IPv4, included at the end of tools/CMakeLists.txt.

# TCP in crafted frames (tools/tcp-crafted-rig.py, user/scripts/tcp-crafted.sh):
# the guest's eth0 on a QEMU dgram link to a python3 peer on 127.0.0.1 that
# builds every header itself. A wrong ACK to a request, and the same after
# a SYN that took a TIME-WAIT pair over, are answered by resets with 20-byte
# IPv4 headers (the listener's turn never reads TCP fields as IP options);
# the taken-over SYN-ACK starts 65537 past the old connection; a SYN's
# record route comes back reversed on the SYN-ACK and on the connection's
# data. No warning, oops or stack-protector report.
set(NOLVO_TCP_CRAFTED ${PROJECT_SOURCE_DIR}/user/scripts/tcp-crafted.sh)
set(NOLVO_TCP_CRAFTED_GREET ${PROJECT_SOURCE_DIR}/user/scripts/tcp-crafted-greet.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/tcp-crafted.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/tcp-crafted.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox bin/true=symlink:busybox
              t/tcp-crafted.sh=${NOLVO_TCP_CRAFTED} t/greet.sh=${NOLVO_TCP_CRAFTED_GREET}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TCP_CRAFTED} ${NOLVO_TCP_CRAFTED_GREET} ${NOLVO_IPROUTE2}/libs.done
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(tcp_crafted_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/tcp-crafted.cpio.gz)
  add_test(NAME boot.tcp_crafted
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/tcp-crafted-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/tcp-crafted.cpio.gz --results ${NOLVO_RESULTS}/boot.tcp_crafted.count)
  set_tests_properties(boot.tcp_crafted PROPERTIES TIMEOUT 200 LABELS boot)
endif()

# Software segmentation of TCP bursts (tools/tcp-gso-rig.py,
# user/scripts/tcp-gso.sh): eth0 and eth1, two RTL-8139C+ cards wired to
# each other by QEMU dgram links on 127.0.0.1, eth1 in a namespace of its
# own whose routes back advertise MSS 48. busybox nc sends 256 KiB in large
# writes over IPv6 (which the card does not segment), over IPv6 and IPv4
# with the card's segmentation offload turned off (Debian's ethtool); each
# file arrives whole, no warning is logged, and the dump of eth0 shows only
# segments of at most 48 bytes with right checksums.
set(NOLVO_TCP_GSO ${PROJECT_SOURCE_DIR}/user/scripts/tcp-gso.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_ETHTOOL}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/tcp-gso.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/tcp-gso.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/tcp-gso.sh=${NOLVO_TCP_GSO}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip sbin/ethtool=${NOLVO_ETHTOOL}/sbin/ethtool
              lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/i386-linux-gnu/libm.so.6=${NOLVO_ETHTOOL}/libs/libm.so.6
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3 dev/urandom=char:1:9
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TCP_GSO} ${NOLVO_IPROUTE2}/libs.done ${NOLVO_ETHTOOL}/libs.done
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(tcp_gso_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/tcp-gso.cpio.gz)
  add_test(NAME boot.tcp_gso
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/tcp-gso-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.tcp_gso.count --
              --timeout 200 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/tcp-gso.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 loglevel=5 -- /t/tcp-gso.sh"
              --expect "^move-b 0$" --expect "^advmss6 0$" --expect "^advmss4 0$"
              --expect "^tso6-sent 0$" --expect "^tso6-same$"
              --expect "^tso-off 0$" --expect "^tcp-segmentation-offload: off$"
              --expect "^notso6-sent 0$" --expect "^notso6-same$"
              --expect "^notso4-sent 0$" --expect "^notso4-same$"
              --expect "^tcp-gso-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG|Oops")
  set_tests_properties(boot.tcp_gso PROPERTIES TIMEOUT 260 LABELS boot)
endif()
