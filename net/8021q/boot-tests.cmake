# Boot tests of net/8021q/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# VLAN devices on eth0 (RTL-8139C+): Debian's iproute2 makes eth0.10 with
# link kind "vlan" and shows it with "ip -d link"; busybox vconfig makes
# eth0.20, switches the name type and makes vlan30 with an egress mapping;
# /proc/net/vlan lists them; "config", id 4095 and protocol 0x9100 are
# refused; eth0.10 follows eth0 down and up; both kinds of removal.
nolvo_boot_suite(vlan_config BUSYBOX SCRIPT user/scripts/vlan-config.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/vlan-config.sh"
    EXPECT "^ip-link-add 0$"
           "^3: eth0.10@eth0: <BROADCAST,MULTICAST> mtu 1500 "
           "^ +link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff"
           "^ +vlan protocol 802.1Q id 10 <REORDER_HDR>"
           "^ip-d-link 0$"
           "^vconfig-add 0$"
           "^set-name-type 0$"
           "^vconfig-add-30 0$"
           "^egress-map 0$"
           "^VLAN Dev name\t \\| VLAN ID$"
           "^Name-Type: VLAN_NAME_TYPE_PLUS_VID_NO_PAD$"
           "^eth0.10        \\| 10  \\| eth0$"
           "^eth0.20        \\| 20  \\| eth0$"
           "^vlan30         \\| 30  \\| eth0$"
           "^vlan30  VID: 30\t REORDER_HDR: 1  dev->priv_flags: 1001$"
           "^ +total frames received +0$"
           "^Device: eth0$"
           "^INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:0 7:0$"
           "^ EGRESS priority mappings: 17:5 $"
           "^RTNETLINK answers: Invalid argument$"
           "^config-name 2$"
           "^Error: 8021q: Invalid VLAN id\\.$"
           "^id-4095 2$"
           "^Error: 8021q: Invalid VLAN protocol\\.$"
           "^proto-9100 2$"
           "^vlan-up 1$"
           "^after-down 0$"
           "^after-up 1$"
           "^vconfig-rem 0$"
           "^ip-link-del 0$"
           "^vlan-config-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Two guests whose eth0 share a QEMU dgram link on 127.0.0.1, each with
# eth0.10 made by Debian's iproute2: a pings b over the VLAN; the dump of
# a's side of the wire (tools/vlan-pair.py) holds the echoes as 802.1Q
# frames with VLAN id 10 and no untagged IPv4 between them.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(vlan_pair NO_TEST BUSYBOX SCRIPT user/scripts/vlan-pair.sh PEERS ip DEVICES null)
  add_test(NAME boot.vlan_pair
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/vlan-pair.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/vlan-pair.cpio.gz --results ${NOLVO_RESULTS}/boot.vlan_pair.count)
  set_tests_properties(boot.vlan_pair PROPERTIES TIMEOUT 200 LABELS boot)
endif()
