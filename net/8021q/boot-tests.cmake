# Boot tests of net/8021q/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# VLAN devices on eth0 (RTL-8139C+): Debian's iproute2 makes eth0.10 with
# link kind "vlan" and shows it with "ip -d link"; busybox vconfig makes
# eth0.20, switches the name type and makes vlan30 with an egress mapping;
# /proc/net/vlan lists them; "config", id 4095 and protocol 0x9100 are
# refused; eth0.10 follows eth0 down and up; both kinds of removal.
set(NOLVO_VLAN_CONFIG ${PROJECT_SOURCE_DIR}/user/scripts/vlan-config.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/vlan-config.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/vlan-config.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/vlan-config.sh=${NOLVO_VLAN_CONFIG}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_VLAN_CONFIG} ${NOLVO_IPROUTE2}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(vlan_config_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/vlan-config.cpio.gz)
  nolvo_boot_test(vlan_config --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/vlan-config.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/vlan-config.sh"
      --expect "^ip-link-add 0$"
      --expect "^3: eth0.10@eth0: <BROADCAST,MULTICAST> mtu 1500 "
      --expect "^ +link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff"
      --expect "^ +vlan protocol 802.1Q id 10 <REORDER_HDR>"
      --expect "^ip-d-link 0$"
      --expect "^vconfig-add 0$" --expect "^set-name-type 0$" --expect "^vconfig-add-30 0$" --expect "^egress-map 0$"
      --expect "^VLAN Dev name\t \\| VLAN ID$"
      --expect "^Name-Type: VLAN_NAME_TYPE_PLUS_VID_NO_PAD$"
      --expect "^eth0.10        \\| 10  \\| eth0$"
      --expect "^eth0.20        \\| 20  \\| eth0$"
      --expect "^vlan30         \\| 30  \\| eth0$"
      --expect "^vlan30  VID: 30\t REORDER_HDR: 1  dev->priv_flags: 1001$"
      --expect "^ +total frames received +0$"
      --expect "^Device: eth0$"
      --expect "^INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:0 7:0$"
      --expect "^ EGRESS priority mappings: 17:5 $"
      --expect "^RTNETLINK answers: Invalid argument$" --expect "^config-name 2$"
      --expect "^Error: 8021q: Invalid VLAN id\\.$" --expect "^id-4095 2$"
      --expect "^Error: 8021q: Invalid VLAN protocol\\.$" --expect "^proto-9100 2$"
      --expect "^vlan-up 1$" --expect "^after-down 0$" --expect "^after-up 1$"
      --expect "^vconfig-rem 0$" --expect "^ip-link-del 0$"
      --expect "^vlan-config-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()

# Two guests whose eth0 share a QEMU dgram link on 127.0.0.1, each with
# eth0.10 made by Debian's iproute2: a pings b over the VLAN; the dump of
# a's side of the wire (tools/vlan-pair.py) holds the echoes as 802.1Q
# frames with VLAN id 10 and no untagged IPv4 between them.
set(NOLVO_VLAN_PAIR ${PROJECT_SOURCE_DIR}/user/scripts/vlan-pair.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/vlan-pair.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/vlan-pair.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/vlan-pair.sh=${NOLVO_VLAN_PAIR}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_VLAN_PAIR} ${NOLVO_IPROUTE2}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(vlan_pair_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/vlan-pair.cpio.gz)
  add_test(NAME boot.vlan_pair
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/vlan-pair.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/vlan-pair.cpio.gz --results ${NOLVO_RESULTS}/boot.vlan_pair.count)
  set_tests_properties(boot.vlan_pair PROPERTIES TIMEOUT 200 LABELS boot)
endif()
