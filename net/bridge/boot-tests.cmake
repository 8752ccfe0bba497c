# Boot tests of net/bridge/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- bridge configuration over routing netlink ---------------------------------------------------
# Debian's iproute2 "ip" and "bridge" making br0 (type bridge, VLAN
# filtering) over two RTL-8139C+ cards: its details, ports by "master",
# port VLANs (PVID, untagged, ranges), a bridge VLAN ("self"), port cost
# and flags, per-VLAN state, the VLAN dumps, and refused requests with
# their error texts (user/scripts/bridge-netlink.sh).
nolvo_boot_suite(bridge_netlink BUSYBOX SCRIPT user/scripts/bridge-netlink.sh PEERS ip bridge DEVICES null
    TIMEOUT 120 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0 -device rtl8139,netdev=n1,mac=52:54:00:12:34:57 -netdev user,id=n1"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-netlink.sh"
    EXPECT "^add-br0 0$"
           "^forward_delay 1500 -- stp_state 0 -- vlan_filtering 1 vlan_protocol 802\\.1Q $"
           "^master-eth0 0$"
           "^master-eth1 0$"
           "^vlan-add 0$"
           "^vlan-add-range 0$"
           "^vlan-add-self 0$"
           "^eth0 +1 Egress Untagged\n +10 PVID Egress Untagged\neth1 +1 PVID Egress Untagged\n +20\n +21\n +22\nbr0 +1 PVID Egress Untagged\n +10\nvlan-show 0$"
           "^eth1 +1 PVID Egress Untagged\n +state forwarding \n +20-22\n +state forwarding \n"
           "^eth1 +1 PVID Egress Untagged\n +20-22\nvlan-show-c 0$"
           "^link-set-cost 0$"
           "^link-set-flags 0$"
           "^2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 master br0 state forwarding priority 32 cost 5 $"
           "^ +hairpin on guard off root_block off fastleave off learning off flood on "
           "^slave-cost 0$"
           "^bridge_slave state -- cost 7 -- learning off $"
           "^ +20\n +state forwarding \n +21\n +state blocking \n +22\n +state forwarding \nvlan-show-state 0$"
           "^Error: bridge: Vlan id is invalid\\.\nvlan-bad-vid 255$"
           "^vlan-bad-range 255$"
           "^Error: bridge: Vlan range start doesn't exist, can't process options\\.\nvlan-set-missing 255$"
           "^RTNETLINK answers: Invalid argument\nbad-fwd-mask 2$"
           "^RTNETLINK answers: Invalid argument\nbad-group-addr 2$"
           "^vlan-del 0\nport +vlan-id +\neth1 +1 PVID Egress Untagged\nnomaster 0$"
           "^del-br0 0$"
           "^bridge-netlink-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's iproute2 "bridge" on eth0 (RTL-8139C+): a static entry added to
# the device itself (the default add, onto the unicast list) is listed as
# "self permanent" and deleted again; the bridge-port dump is empty; and
# "ip -s link" with "ip stats" read the type-94 statistics.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/sbin/bridge
   AND EXISTS ${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace)
  nolvo_boot_suite(bridge_fdb BUSYBOX SCRIPT user/scripts/bridge-fdb.sh PEERS ip bridge strace DEVICES null
      TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-fdb.sh"
      EXPECT "^fdb-add 0$"
             "^01:80:c2:00:00:0e self permanent$"
             "^fdb-show 0$"
             "^RTNETLINK answers: File exists$"
             "^fdb-add-again 255$"
             "^fdb-del 0$"
             "^fdb-after-del 0$"
             "^link-lines 0$"
             "^bridge-link 0$"
             "^2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 "
             "^ +RX: +bytes +packets +errors +dropped +missed +mcast"
             "^ip-s-link 0$"
             "^sendmsg\\(3, .*nlmsg_len=28, nlmsg_type=0x5e "
             "^2: eth0: group link\n +RX: +bytes +packets"
             "^ip-stats-show 0$"
             "^2\n+ip-stats-dump 0$"
             "^bridge-fdb-done$"
      REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()

# Legacy bridge ioctls and the multicast database: busybox brctl makes br1,
# attaches eth0 (RTL-8139C+; "ip link" shows br1 as its master), is refused
# a second br1, detaches and deletes it (Debian's busybox has no brctl
# show, showmacs or stp: the in-kernel suite br_ioctl covers those
# commands); then Debian's iproute2 "bridge mdb" adds a permanent group on
# eth0 of br0, is refused a second time and for a link-local group, lists
# and deletes it; "ip -d link" shows the brctl-made br0's bridge details
# and "ip link del" deletes it.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/sbin/bridge)
  nolvo_boot_suite(bridge_ioctl_mdb BUSYBOX SCRIPT user/scripts/bridge-ioctl-mdb.sh PEERS ip bridge DEVICES null
      TIMEOUT 120 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-ioctl-mdb.sh"
      EXPECT "^addbr 0$"
             "^addif 0$"
             "^eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>$"
             "^master 0$"
             "^brctl: bridge br1: File exists$"
             "^addbr-again 1$"
             "^delif 0$"
             "^delbr 0$"
             "^after-delbr 0$"
             "^mdb-add 0$"
             "^Error: bridge: Group is already joined by port\\.$"
             "^mdb-add-again 255$"
             "^Error: bridge: IPv4 entry group address is local multicast\\.$"
             "^mdb-add-local 255$"
             "^dev br0 port eth0 grp 239\\.1\\.1\\.1 permanent"
             "^mdb-show 0$"
             "^mdb-del 0$"
             "^mdb-after-del 0$"
             "^kind  bridge forward_delay 1500$"
             "^ip-del 0$"
             "^bridge-ioctl-mdb-done$"
      REJECT "WARNING|BUG"
             "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()

# The bridge: br0 over two RTL-8139C+ cards on QEMU dgram links to a
# python3 peer on 127.0.0.1 (tools/bridge-peer.py), made by the guest with
# iproute2 ("ip link add br0 type bridge", "ip link set ethN master br0",
# bridge options and "bridge vlan add" as the mode needs). The peer
# injects frames on one link and looks for them on the other: learning, flooding of unknown and broadcast destinations,
# delivery to br0's own address, ageing and a static entry (Debian's
# "bridge fdb"); with the spanning tree on it reads the BPDUs of both ports
# and makes eth1 root port with a better one. "/sbin/bridge-stp" is a
# script that logs its arguments and declines. With VLAN filtering on it
# checks admission and tagging per port, learning and static entries per
# VLAN ("bridge fdb add ... vlan 10") and a VLAN-tagged BPDU.
set(NOLVO_BRIDGE_STP ${PROJECT_SOURCE_DIR}/user/scripts/bridge-stp.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/sbin/bridge)
  nolvo_boot_suite(bridge_rig NO_TEST BUSYBOX SCRIPT user/scripts/bridge-rig.sh PEERS ip bridge
      FILES sbin/bridge-stp=${NOLVO_BRIDGE_STP} DEVICES null kmsg)
  foreach(mode learn stp vlan)
    add_test(NAME boot.bridge_${mode}
        COMMAND python3 ${NOLVO_TOOLS}/bridge-peer.py --mode ${mode} --runner ${NOLVO_RUNNER}
                --kernel ${NOLVO_BOOT} --initrd ${PROJECT_BINARY_DIR}/user/bridge-rig.cpio.gz
                --results ${NOLVO_RESULTS}/boot.bridge_${mode}.count)
    set_tests_properties(boot.bridge_${mode} PROPERTIES TIMEOUT 200 LABELS boot)
  endforeach()

  # Two ports on one QEMU hub: the spanning tree breaks the loop.
  nolvo_boot_suite(bridge_loop BUSYBOX SCRIPT user/scripts/bridge-loop.sh PEERS ip
      FILES sbin/bridge-stp=${NOLVO_BRIDGE_STP} DEVICES null kmsg
      TIMEOUT 90 QEMU_ARGS
          "-nic none -device rtl8139,netdev=h0 -netdev hubport,id=h0,hubid=0 -device rtl8139,netdev=h1 -netdev hubport,id=h1,hubid=0"
      CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-loop.sh"
      EXPECT "^bridge-made 0$"
             "^final port 1\\(eth0\\) forwarding$"
             "^final port 2\\(eth1\\) blocking$"
             "^bridge-stp br0 start$"
             "^br0: failed to start userspace STP \\(1\\)$"
             "^bridge-loop-done$"
      REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
             "WARNING|BUG")
endif()

# Bridge sysfs files with busybox: br0 over one RTL-8139C+ (made with
# busybox ip), the "bridge" group, "brif" links and "brport" files read and written, the
# value rules, brforward's whole-record reads, a port rename, and writes
# by a user without network administration rights refused even when the
# file mode lets the user open the file; a bridge made with busybox ip
# gets its files and loses them with its device.
nolvo_boot_suite(bridge_sysfs BUSYBOX SCRIPT user/scripts/bridge-sysfs.sh DEVICES null
    TIMEOUT 120 QEMU_ARGS "-nic none -device rtl8139,netdev=h0,mac=52:54:00:12:34:56 -netdev hubport,id=h0,hubid=0" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-sysfs.sh"
    EXPECT "^bridge-made 0$"
           "^stp_state 0$"
           "^stp_write 0$"
           "^stp_state 1$"
           "^brif eth0$"
           "^brif_target .*path_cost$"
           "^port_bridge br0$"
           "^path_cost [0-9]+$"
           "^path_cost 33$"
           "^mask_write 0 0x4000$"
           "^mask4_write 1 0x4000$"
           "^fd_abc 1 1500$"
           "^ga02 1 01:80:c2:00:00:00$"
           "^ga0e 0 01:80:c2:00:00:0e$"
           "^bridge_id 8000\\.[0-9a-f]{12}$"
           "^backup \\[\\]$"
           "^brforward_len 32$"
           "^brforward_rec +52 54 00 12 34 56 01 01 *$"
           "^brforward_at8 1$"
           "^unpriv_stp 1 0$"
           "^unpriv_cost 1 33$"
           "Operation not permitted"
           "^renamed lan0$"
           "^br1 0 0 \\[\\]$"
           "^br1-gone 0 0$"
           "^bridge-sysfs-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# A VLAN-filtering bridge appliance between two network namespaces of one
# guest (user/scripts/bridge-appliance.sh, tools/bridge-appliance.py): four
# RTL-8139C+ NICs wired in pairs by QEMU dgram links on 127.0.0.1, eth0
# moved into namespace A and eth3 into B.  br0 over eth1 (untagged in VLAN
# 10) and eth2 (a trunk of VLANs 10 and 20), br0.10 and br0.20 routing
# between them; the host's dumps of eth1 and eth2 show A's frames tagged 10
# when bridged and 20 with the TTL one less when routed, eth1 untouched by
# VLAN 20, and nothing past Debian's tc drop-everything filter on eth2 (the
# test kinds "matchall" and "gact", switched on by "tc_test_kinds").
# tc loads two libraries ip and bridge do not: they come from the unpack of
# the network peers, which holds the same tc and the same C library.
set(NOLVO_BRIDGE_APPLIANCE_TC ${PROJECT_BINARY_DIR}/debian-net-peers)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/sbin/bridge
   AND EXISTS ${NOLVO_BRIDGE_APPLIANCE_TC}/libs.done)
  nolvo_boot_suite(bridge_appliance NO_TEST BUSYBOX SCRIPT user/scripts/bridge-appliance.sh PEERS ip bridge
      FILES ${NOLVO_NS_RIG} sbin/tc=${NOLVO_BRIDGE_APPLIANCE_TC}/sbin/tc
          lib/i386-linux-gnu/libm.so.6=${NOLVO_BRIDGE_APPLIANCE_TC}/libs/libm.so.6
          lib/i386-linux-gnu/libxtables.so.12=${NOLVO_BRIDGE_APPLIANCE_TC}/libs/libxtables.so.12
      DEVICES null
      DEPENDS ${NOLVO_BRIDGE_APPLIANCE_TC}/libs.done)
  add_test(NAME boot.bridge_appliance
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/bridge-appliance.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.bridge_appliance.count --
              --timeout 180 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/bridge-appliance.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet tc_test_kinds -- /t/bridge-appliance.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^br0-add 0$" --expect "^vlan-eth1 0$"
              --expect "^vlan-eth2 0$" --expect "^vlan-br0 0$" --expect "^vlan-devs 0$"
              --expect "^b-addr eth3\\.10 10\\.0\\.10\\.3/24$" --expect "^b-addr eth3\\.20 10\\.0\\.20\\.3/24$"
              --expect "^bridged: 3 packets transmitted, 3 packets received, 0% packet loss$"
              --expect "^to-br0: 3 packets transmitted, 3 packets received, 0% packet loss$"
              --expect "^b-gateway 0$" --expect "^net\\.ipv4\\.ip_forward = 1$"
              --expect "^routed: 3 packets transmitted, 3 packets received, 0% packet loss$"
              --expect "^tc-qdisc 0$" --expect "^tc-filter 0$"
              --expect "^dropped: 3 packets transmitted, 0 packets received, 100% packet loss$"
              --expect "^bridge-appliance-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.bridge_appliance PROPERTIES TIMEOUT 240 LABELS boot)
endif()

# Debian's "bridge monitor vlan" listening to group 33 while two RTL-8139C+
# cards join br0 and one leaves (user/scripts/bridge-vlan-notices.sh).
nolvo_boot_suite(bridge_vlan_notices BUSYBOX SCRIPT user/scripts/bridge-vlan-notices.sh PEERS ip bridge DEVICES null
    FILES ${NOLVO_NETLINK_LISTENER}
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0 -device rtl8139,netdev=n1,mac=52:54:00:12:34:57 -netdev user,id=n1"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-vlan-notices.sh"
    EXPECT "^eth0 +1 PVID Egress Untagged *$"
           "^eth1 +1 PVID Egress Untagged *$"
           "^eth0 +10-12 *$"
           "^eth0 +20 *$"
           "^Deleted eth0 +1 *$"
           "^Deleted eth0 +10-12 *$"
           "^Deleted eth0 +20 *$"
           "^results 0 0 0 0 0$"
           "^bridge-vlan-notices-done$"
    REJECT "WARNING:"
           "BUG:"
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
