# Boot tests of net/ipv6/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# With "ipv6.disable=1" the IPv6 stack says so and starts nothing else.
nolvo_boot_test(ipv6_disabled --timeout 20 --cmdline "console=ttyS0 ipv6.disable=1"
    --expect "IPv6: Loaded, but administratively disabled, reboot required to enable$")

# The IPv6 address-label table through Debian's iproute2: the start table,
# add, a refused duplicate, delete and a refused second delete.
nolvo_boot_suite(ipv6_addrlabel BUSYBOX SCRIPT user/scripts/ipv6-addrlabel.sh PEERS ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv6-addrlabel.sh"
    EXPECT "^prefix ::1/128 label 0 $"
           "^prefix 2001::/32 label 6 $"
           "^prefix ::/0 label 1 $"
           "^start-lines 10$"
           "^add 0$"
           "^add-again 2$"
           "^prefix 2001:db8::/32 label 100 $"
           "^del 0$"
           "^del-again 2$"
           "^end-lines 10$"
           "^ipv6-addrlabel-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# IPv6 routes through Debian's iproute2 on lo and eth0 (RTL-8139C+): the
# kernel's local and prefix routes, adding (metric 0 becomes 1024), gateway
# and multipath routes (one of 33 next hops, one with a route of its metric between its members),
# refusals with their texts, get (by a uid rule, and an
# IP protocol refused), /proc/net/ipv6_route and delete.
nolvo_boot_suite(ipv6_routes BUSYBOX SCRIPT user/scripts/ipv6-routes.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0,ipv6=off" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv6-routes.sh"
    EXPECT "^fe80::/64 dev eth0 proto kernel metric 256 pref medium$"
           "^local ::1 dev lo table local proto kernel metric 0 pref medium$"
           "^local fe80::5054:ff:fe12:3456 dev eth0 table local proto kernel metric 0 pref medium$"
           "^multicast ff00::/8 dev eth0 table local proto kernel metric 256 pref medium$"
           "^add 0$"
           "^add-via 0$"
           "^add-multipath 0$"
           "^RTNETLINK answers: No route to host$"
           "^add-unreachable-gateway 2$"
           "^2001:db8:5::/64 dev eth0 metric 1024 pref medium$"
           "^2001:db8:6::/64 via fe80::1 dev eth0 metric 1024 pref medium$"
           "^2001:db8:7::/64 metric 1024 pref medium$"
           "^\tnexthop via fe80::1 dev eth0 weight 1 $"
           "^\tnexthop via fe80::2 dev eth0 weight 3 $"
           "^2001:db8:5::1 from :: dev eth0 src fe80::5054:ff:fe12:3456 metric 1024 pref medium$"
           "^20010db8000500000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000400 [0-9a-f]{8} 00000000 00000001     eth0$"
           "^20010db8000600000000000000000000 40 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 [0-9a-f]{8} 00000000 00000003     eth0$"
           "^7$"
           "^add-multipath-33 0$"
           "^multipath-33 33$"
           "^del-multipath-33 0$"
           "^add-multipath-encaps 0 2$"
           "^multipath-same-encap RTNETLINK answers: File exists$"
           "^interleaved 2001:db8:d::/64 metric 1024 pref medium$"
           "^interleaved \tnexthop via fe80::2 dev eth0 weight 1 $"
           "^interleaved 2001:db8:d::/64 dev eth0 metric 1024 pref medium$"
           "^interleaved-left 0$"
           "^ipv6_route small-reads-same$"
           "^ipv6_route lines 9[0-9] repeated 0$"
           "^if_inet6 small-reads-same$"
           "^if_inet6 lines 4[0-9] repeated 0$"
           "^40$"
           "^uid-get 2001:db8:44::1 from :: dev eth0 table 44 metric 1024 pref medium$"
           "^ipproto-get Error: Unsupported ip proto\\.$"
           "^dport-get 2001:db8:45::1 from :: dev eth0 table 45 "
           "^mc-get-iif RTNETLINK answers: No such device$"
           "^del 0$"
           "^del-again 2$"
           "^del-multipath 0$"
           "^0$"
           "^ipv6-routes-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# IPv6 nexthop objects through Debian's iproute2 on eth0 (RTL-8139C+):
# objects through link-local and global gateways, a blackhole and a group,
# IPv6 routes by nhid with route get, a packet asking for the gateway,
# refusals with their texts, replace, delete and the device going down;
# IPv4 routes through IPv6 gateways, by nhid and by "via inet6", both
# gateway routes in /proc/net/route (busybox route).
nolvo_boot_suite(nexthop6_objects BUSYBOX SCRIPT user/scripts/nexthop6-objects.sh PEERS ip ping DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0,ipv6=off" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/nexthop6-objects.sh"
    EXPECT "^nh6-add 0$"
           "^nh6-add-global 0$"
           "^nh6-blackhole 0$"
           "^nh6-group 0$"
           "^nh4-add 0$"
           "^nh: id 1 via fe80::1 dev eth0 scope link ?$"
           "^nh: id 2 via 2001:db8:1::2 dev eth0 scope link ?$"
           "^nh: id 3 blackhole ?$"
           "^unreachable: RTNETLINK answers: No route to host$"
           "^local-gw: Error: Gateway can not be a local address\\.$"
           "^mcast-gw: Error: Invalid gateway address\\.$"
           "^route-add 0$"
           "^route-add-group 0$"
           "^route-add-blackhole 0$"
           "^route-unknown: Error: Nexthop id does not exist\\.$"
           "^route-v4: Error: IPv6 routes can not use an IPv4 nexthop\\.$"
           "^route-src: Error: IPv6 routes using source address can not use nexthop objects\\.$"
           "^route-both: Error: Nexthop specification and nexthop id are mutually exclusive\\.$"
           "^main: 2001:db8:5::/64 nhid 1 via fe80::1 dev eth0 metric 1024 pref medium$"
           "^main: 2001:db8:6::/64 nhid 10 metric 1024 pref medium$"
           "^main: \tnexthop via fe80::1 dev eth0 weight 1 ?$"
           "^main: \tnexthop via 2001:db8:1::2 dev eth0 weight 2 ?$"
           "^main: blackhole 2001:db8:7::/64 nhid 3 dev lo metric 1024 pref medium$"
           "^get: 2001:db8:5::1 from :: via fe80::1 dev eth0 src 2001:db8:1::15 metric 1024 pref medium$"
           "^get-group: 2001:db8:6::1 from :: via (fe80::1|2001:db8:1::2) dev eth0 src 2001:db8:1::15 metric 1024 pref medium$"
           "^get-blackhole: RTNETLINK answers: Invalid argument$"
           "^neigh: fe80::1 (INCOMPLETE|FAILED) ?$"
           "^nh6-replace 0$"
           "^get-replaced: 2001:db8:5::1 from :: via fe80::5 dev eth0 src 2001:db8:1::15 metric 1024 pref medium$"
           "^replace-v4: Error: IPv6 routes can not use an IPv4 nexthop\\.$"
           "^v4-route-nhid 0$"
           "^v4-route-via6 0$"
           "^v4-proc-route: 198\\.51\\.100\\.0 +0\\.0\\.0\\.0 +255\\.255\\.255\\.0 +UG +0 +0 +0 +eth0$"
           "^v4-proc-route: 203\\.0\\.113\\.0 +0\\.0\\.0\\.0 +255\\.255\\.255\\.0 +UG +0 +0 +0 +eth0$"
           "^v4-via6-unreachable: RTNETLINK answers: No route to host$"
           "^v4: 198\\.51\\.100\\.0/24 nhid 1 via inet6 fe80::5 dev eth0 ?$"
           "^v4: 203\\.0\\.113\\.0/24 via inet6 fe80::7 dev eth0 ?$"
           "^v4-get-nhid: 198\\.51\\.100\\.7 via inet6 fe80::5 dev eth0 src 10\\.0\\.2\\.15 uid 0 ?$"
           "^v4-get-via6: 203\\.0\\.113\\.9 via inet6 fe80::7 dev eth0 src 10\\.0\\.2\\.15 uid 0 ?$"
           "^v4-neigh: fe80::7 (INCOMPLETE|FAILED) ?$"
           "^v4-route-del 0$"
           "^nh6-del-member 0$"
           "^group-after: id 10 group 1 ?$"
           "^route-del 0$"
           "^nh6-del 0$"
           "^nh-after: id 3 blackhole ?$"
           "^nh-after: id 7 via 10\\.0\\.2\\.2 dev eth0 scope link ?$"
           "^down: id 3 blackhole ?$"
           "^down-route: blackhole 2001:db8:e::/64 nhid 3 dev lo metric 1024 pref medium$"
           "^nexthop6-objects-done$"
    REJECT "^nh: id (7|10) |^(after|down-route): 2001:db8:[56d]::|^(nh-after|down): id (1|2|10|11) |^v4: 192\\.0\\.2\\."
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# IPv6 addresses through Debian's iproute2 and busybox on lo and eth0
# (RTL-8139C+): ::1, the EUI-64 link-local address, add/delete with prefix
# routes, lifetimes (an address gone once its valid lifetime ends) and source
# selection.
nolvo_boot_suite(ipv6_addrs BUSYBOX SCRIPT user/scripts/ipv6-addrs.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0,ipv6=off" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv6-addrs.sh"
    EXPECT "^    inet6 ::1/128 scope host $"
           "^    inet6 fe80::5054:ff:fe12:3456/64 scope link $"
           "^add 0$"
           "^RTNETLINK answers: File exists$"
           "^add-again 2$"
           "^add-lifetimes 0$"
           "^    inet6 2001:db8:1::5/64 scope global deprecated dynamic $"
           # counts down from 100 from the add: a busy host lets seconds pass before the listing
           "^       valid_lft ([1-9][0-9]?|100)sec preferred_lft 0sec$"
           "^2001:db8::/64 dev lo proto kernel metric 256 pref medium$"
           "^2001:db8:1::/64 dev eth0 proto kernel metric 256 expires [0-9]+sec pref medium$"
           "^2001:db8:1::9 from :: dev eth0 proto kernel src 2001:db8::1 metric 256 pref medium$"
           "^    inet6 2001:db8::1/64 scope global $"
           "^del 0$"
           "^RTNETLINK answers: Cannot assign requested address$"
           "^del-again 2$"
           "^lo-routes 0$"
           "^local-routes 0$"
           "^addrgenmode-none 0 1$"
           "^RTNETLINK answers: Invalid argument$"
           "^token-lo 2$"
           "^token-eth0 0$"
           "^token ::1:2:3:4 dev eth0$"
           "^token-forwarding RTNETLINK answers: Invalid argument$"
           "^noprefixroute-kept 2001:db8:3::/64 dev lo proto kernel metric 256 expires [0-9]+sec pref medium$"
           "^noprefixroute-alone 0$"
           "^expired 0$"
           "^small-mtu-add RTNETLINK answers: Invalid argument$"
           "^ipv6-addrs-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# IPv6 device groups (/proc/net/igmp6, mcfilter6) and neighbour entries
# through busybox and Debian's iproute2, with eth0 on the RTL-8139C+.
nolvo_boot_suite(ipv6_groups BUSYBOX SCRIPT user/scripts/ipv6-groups.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv6-groups.sh"
    EXPECT "^2    eth0            ff0200000000000000000001ff123456     1 00000004 0$"
           "^2    eth0            ff020000000000000000000000000001     1 0000000C 0$"
           "^2    eth0            ff010000000000000000000000000001     1 00000008 0$"
           "^Idx Device                Multicast Address                   Source Address    INC    EXC$"
           "^mcfilter6-lines 1$"
           "^nd-default 1000 30000 3$"
           "^nd-eth0 1000 3$"
           "^all-routers 1$"
           "^all-routers-after 0$"
           "^neigh-add 0$"
           "^fe80::5 lladdr 52:56:00:00:00:05 router PERMANENT $"
           "^Error: IPv6 is disabled on this device.$"
           "^neigh-disabled 2$"
           "^ipv6-groups-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# The IPv6 settings files, /proc/net/if_inet6 and netconf through busybox
# and Debian's iproute2, with eth0 on the RTL-8139C+.
nolvo_boot_suite(ipv6_conf BUSYBOX SCRIPT user/scripts/ipv6-conf.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0,ipv6=off" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv6-conf.sh"
    EXPECT "^00000000000000000000000000000001 01 80 10 80       lo$"
           "^mode2-without-secret 1$"
           "^secret 0$"
           "^default-secret 2001:0db8:0000:0000:0001:0002:0003:0004$"
           "^all-secret 1$"
           "^eth0-mode 2$"
           "^    inet6 fe80::a900:3e20:3132:4d93/64 scope link stable-privacy $"
           "^fe80000000000000a9003e2031324d93 02 40 20 80     eth0$"
           "^mtu-1279 1$"
           "^mtu-1501 1$"
           "^mtu-1400 0 1400$"
           "^forwarding 0 1 1$"
           "^inet6 eth0 forwarding on mc_forwarding off proxy_neigh off ignore_routes_with_linkdown off $"
           "^same-file-writes 0 0 1$"
           "^gc_min_interval 0 500$"
           "^flush-read 1$"
           "^flush-write 0$"
           "^dst-opts 8$"
           "^auto-flowlabels-4 1$"
           "^ratemask 0-1,3-127$"
           "^mld-qrv 2$"
           "^param disable 444 0$"
           "^param disable_ipv6 444 0$"
           "^param autoconf 444 1$"
           "^ipv6-conf-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Rig P: the guest with two RTL-8139C+ cards on QEMU dgram links to a
# python3 peer on 127.0.0.1 (tools/rig-p-peer.py), which answers ARP and
# sends raw frames: duplicate, reversed, overlapping, oversized and
# incomplete fragmented echoes, and, through the forwarding guest, TTL 1
# and 2, DF toward the 1400-byte link and redirected packets; over IPv6 an
# echo, next header 253, an NS to the solicited-node group, an RA with hop
# limit 32 and MTU 1400, an NA claiming eth1's tentative address, unknown
# destination options of each action, eight and nine hop-by-hop options,
# duplicate, overlapping and incomplete IPv6 fragments, and redirects from
# the next hop and from a stranger. The peer checks every answer, the
# guest's counters, settings, groups and routes; the test is its verdict.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(rig_p NO_TEST BUSYBOX SCRIPT user/scripts/rig-p.sh PEERS ip DEVICES null)
  add_test(NAME boot.rig_p
      COMMAND python3 ${NOLVO_TOOLS}/rig-p-peer.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/rig-p.cpio.gz --results ${NOLVO_RESULTS}/boot.rig_p.count)
  set_tests_properties(boot.rig_p PROPERTIES TIMEOUT 200 LABELS boot)
endif()

# Rig P for MLD: the guest's eth0 on a QEMU dgram link to a python3 peer
# (tools/rig-p-mld.py) that checks the MLDv2 reports of the guest's
# solicited-node joins: to ff02::16, hop limit 1, hop-by-hop Router Alert,
# right checksums, CHANGE_TO_EXCLUDE records, and no report of ff02::1; then
# the peer sends a version 2 and a version 1 general query and checks the
# version 1 reports, the done message of a leave, and version 2 again once
# the version 1 time is over.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(rig_p_mld NO_TEST BUSYBOX SCRIPT user/scripts/rig-p-mld.sh PEERS ip DEVICES null)
  add_test(NAME boot.rig_p_mld
      COMMAND python3 ${NOLVO_TOOLS}/rig-p-mld.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/rig-p-mld.cpio.gz --results ${NOLVO_RESULTS}/boot.rig_p_mld.count)
  set_tests_properties(boot.rig_p_mld PROPERTIES TIMEOUT 330 LABELS boot)
endif()

# Rig P for neighbour discovery (tools/rig-p-nd.py): a host with eth0 toward
# its routers and eth1 on another link, its neighbour table held to 64
# entries. Answers to eth0's link-local address from sources routed out of
# eth1 (ICMPv6, TCP resets and SYN-ACKs) leave through eth0, never eth1;
# TCP SYNs from :: or a mapped address get none; advertised retransmission
# timers above a minute are not taken (a neighbour missing the first
# solicitation is reached a second later), an hour's reachable time is;
# once the table is full of entries it may not shrink, new routers'
# default routes still take their advertised lifetime.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(rig_p_nd NO_TEST BUSYBOX SCRIPT user/scripts/rig-p-nd.sh PEERS ip DEVICES null)
  add_test(NAME boot.rig_p_nd
      COMMAND python3 ${NOLVO_TOOLS}/rig-p-nd.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/rig-p-nd.cpio.gz --results ${NOLVO_RESULTS}/boot.rig_p_nd.count)
  set_tests_properties(boot.rig_p_nd PROPERTIES TIMEOUT 200 LABELS boot)
endif()

# The same over IPv6: iputils ping -6 opens an ICMPv6 datagram socket.
nolvo_boot_suite(ping6_socket BUSYBOX SCRIPT user/scripts/ping6-socket.sh PEERS ping DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ping6-socket.sh"
    EXPECT "^refused [1-9]"
           "^64 bytes from ::1: icmp_seq=1 ttl=64 "
           "^2 packets transmitted, 2 received, 0% packet loss"
           "^answered 0$"
           "^icmp6:   sl  local_address                         remote_address"
           "^ping6-socket-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# An IPv6 router between two network namespaces of one guest
# (user/scripts/forward6-rig.sh, tools/forward6-rig.py), wired as the IPv4
# router rig: A's pings cross the router, traceroute6 lists the router then
# B, wget fetches a file from an httpd in B (again after the MTU drop), big
# requests leave A as fragments and are put together by B, and a smaller MTU
# toward B is reported to A with Packet Too Big and learned as a cached route
# that expires.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPUTILS}/libs.done)
  nolvo_boot_suite(forward6_rig NO_TEST BUSYBOX SCRIPT user/scripts/forward6-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} bin/ping=${NOLVO_IPUTILS}/bin/ping
          lib/i386-linux-gnu/libidn2.so.0=${NOLVO_IPUTILS}/libs/libidn2.so.0
          lib/i386-linux-gnu/libunistring.so.2=${NOLVO_IPUTILS}/libs/libunistring.so.2 DEVICES null
      DEPENDS ${NOLVO_IPUTILS}/libs.done)
  add_test(NAME boot.forward6_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/forward6-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.forward6_rig.count --
              --timeout 240 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/forward6-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/forward6-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^net\\.ipv6\\.conf\\.all\\.forwarding = 1$"
              --expect "^3 packets transmitted, 3 received, 0% packet loss" --expect "^ping6 0$"
              --expect "^trace: +1 +(\\* +)?fd01::1 " --expect "^trace: +2 +(\\* +)?fd02::2 " --reject "^trace: +3 "
              --expect "^wget-bytes same$"
              --expect "^2 packets transmitted, 2 received, 0% packet loss" --expect "^big-ping6 0$"
              --expect "^small-replies: [1-3]$"
              --expect "^route-get: fd02::2 .*via fd01::1 dev eth1 .*expires [0-9]+sec mtu 1400"
              --expect "^wget-small-mtu 0$" --expect "^wget-small-mtu-bytes same$"
              --expect "^b Ip6ReasmOKs [1-9]"
              --expect "^forward6-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.forward6_rig PROPERTIES TIMEOUT 300 LABELS boot)
endif()

# IPv6 segment routing on the same rig (user/scripts/seg6-rig.sh,
# tools/seg6-rig.py): iproute2 sets the tunnel source through the "SEG6"
# family and adds "seg6" encapsulation routes on the router and an End
# action on B; the router's dump toward B holds the headers added to A's
# and the router's own packets, and those B's End advanced.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPUTILS}/libs.done)
  nolvo_boot_suite(seg6_rig NO_TEST BUSYBOX SCRIPT user/scripts/seg6-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} bin/ping=${NOLVO_IPUTILS}/bin/ping
          lib/i386-linux-gnu/libidn2.so.0=${NOLVO_IPUTILS}/libs/libidn2.so.0
          lib/i386-linux-gnu/libunistring.so.2=${NOLVO_IPUTILS}/libs/libunistring.so.2 DEVICES null
      DEPENDS ${NOLVO_IPUTILS}/libs.done)
  add_test(NAME boot.seg6_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/seg6-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.seg6_rig.count --
              --timeout 150 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/seg6-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/seg6-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^b: net\\.ipv6\\.conf\\.all\\.forwarding = 1$"
              --expect "^tunsrc-before: tunsrc addr ::$" --expect "^tunsrc-set 0$"
              --expect "^tunsrc: tunsrc addr fc00::1$"
              --expect "^route-encap 0$" --expect "^route-encap2 0$"
              --expect "^route-show: fd03::/64 +encap seg6 mode encap segs 1 \\[ fd02::2 \\] dev eth2"
              --expect "^route-end 0$" --expect "^route-end-show: fc02::100 +encap seg6local action End dev eth3"
              --expect "^route-encap4 0$"
              --expect "^pings-sent$" --expect "^seg6-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.seg6_rig PROPERTIES TIMEOUT 180 LABELS boot)
endif()

# TCP over IPv6 between busybox nc, httpd and wget on lo
# (user/scripts/tcp6-peers.sh): 1 MiB over [::1] compared byte for byte, a
# page from httpd on [::1]:8080, a refused connect, /proc/net/tcp6's
# listener and established lines, and an IPv4 client of a :: listener.
nolvo_boot_suite(tcp6_peers BUSYBOX SCRIPT user/scripts/tcp6-peers.sh DEVICES null urandom
    TIMEOUT 150 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/tcp6-peers.sh"
    EXPECT "^lo-up 0$"
           "^nc6-sent 0$"
           "^nc6-1MiB-same$"
           "^hello over tcp6$"
           "^wget6 0$"
           "^tcp6-head: +sl +local_address +remote_address +st tx_queue rx_queue tr tm->when retrnsmt +uid +timeout inode$"
           "^tcp6-listen 00000000000000000000000001000000:1F90$"
           "^tcp6-established-to 1F90$"
           "^nc: can't connect to remote host: Connection refused$"
           "^v4-client-to-v6-listener-same$"
           "^tcp6-peers-done$")

# eth0 configures itself from QEMU's user network with IPv6 (QEMU in a
# network namespace of its own): the dump holds detection of the link-local
# address from ::, our router solicitation, slirp's advertisement of
# fec0::/64 and detection of the address formed from it; iproute2 lists
# that address as dynamic, the default route through the router and the
# router among the neighbours.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(slirp_ipv6 NO_TEST BUSYBOX SCRIPT user/scripts/slirp-ipv6.sh PEERS ip DEVICES null)
  add_test(NAME boot.slirp_ipv6
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-ipv6-pcap.py --lo-up --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.slirp_ipv6.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-ipv6.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-ipv6.sh"
              --expect "^link-up 0$"
              --expect "inet6 fec0::5054:ff:fe12:3456/64 scope site dynamic"
              --expect "^default via fe80::2 dev eth0 proto ra metric 1024"
              --expect "^fe80::2 dev eth0 lladdr 52:56:00:00:00:02 router"
              --expect "^slirp-ipv6-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_ipv6 PROPERTIES TIMEOUT 150 LABELS boot)
  # The same with slirp given fd00::/64.
  add_test(NAME boot.slirp_ipv6_net
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-ipv6-pcap.py --lo-up --ipv6-net fd00::/64
              --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.slirp_ipv6_net.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-ipv6.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-ipv6.sh fd00"
              --expect "^link-up 0$"
              --expect "inet6 fd00::5054:ff:fe12:3456/64 scope global dynamic"
              --expect "^slirp-ipv6-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_ipv6_net PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# Privacy addresses and the IPv6 policy rules on QEMU's user network: with
# use_tempaddr=2, eth0 gets a temporary address beside its public one from
# slirp's fec0::/64, and `ip -6 rule` lists the two rules of a namespace.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(slirp_ipv6_privacy NO_TEST BUSYBOX SCRIPT user/scripts/slirp-ipv6-privacy.sh PEERS ip
      DEVICES null)
  add_test(NAME boot.slirp_ipv6_privacy
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-ipv6-pcap.py --lo-up --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.slirp_ipv6_privacy.count --
              --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/slirp-ipv6-privacy.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-ipv6-privacy.sh"
              --expect "^use_tempaddr 2$"
              --expect "^link-up 0$"
              --expect "inet6 fec0::5054:ff:fe12:3456/64 scope site dynamic mngtmpaddr"
              --expect "^temporary 1$"
              --expect "^0:\tfrom all lookup local$"
              --expect "^32766:\tfrom all lookup main$"
              --expect "^slirp-ipv6-privacy-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_ipv6_privacy PROPERTIES TIMEOUT 180 LABELS boot)
endif()

# busybox ping over IPv6 as root (a raw ICMPv6 socket): after eth0
# configures itself from QEMU's user network, slirp's fec0::2 answers one
# echo request, and ::1 answers three over lo.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(slirp_ping6 NO_TEST BUSYBOX SCRIPT user/scripts/slirp-ping6.sh PEERS ip DEVICES null)
  add_test(NAME boot.slirp_ping6
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-ipv6-pcap.py --lo-up --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.slirp_ping6.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-ping6.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-ping6.sh"
              --expect "^1 packets transmitted, 1 packets received, 0% packet loss$"
              --expect "^ping-slirp 0$"
              --expect "^3 packets transmitted, 3 packets received, 0% packet loss$"
              --expect "^ping-lo 0$"
              --expect "^slirp-ping6-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_ping6 PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# UDP over IPv6 through QEMU's user network: busybox nslookup's queries to
# fec0::2 reach a responder of the test on the host's [::1]:53 and its
# answers come back to the guest.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(slirp_udp6 NO_TEST BUSYBOX SCRIPT user/scripts/slirp-udp6.sh PEERS ip DEVICES null)
  add_test(NAME boot.slirp_udp6
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-udp6-dns.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.slirp_udp6.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-udp6.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-udp6.sh"
              --expect "^Address: 10\\.9\\.8\\.7$"
              --expect "^Address: fd00::987$"
              --expect "^nslookup 0$"
              --expect "^udp6:   sl  local_address                         remote_address"
              --expect "^slirp-udp6-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_udp6 PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# TCP over IPv6 through QEMU's user network (tools/slirp-tcp6.py, in a
# network namespace of its own): busybox wget fetches a page from a host
# web server on [::1]:8000 as http://[fec0::2]:8000/x, and busybox nc sends
# a file to a host listener on [::1]:8001, which the rig compares whole.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(slirp_tcp6 NO_TEST BUSYBOX SCRIPT user/scripts/slirp-tcp6.sh PEERS ip DEVICES null)
  add_test(NAME boot.slirp_tcp6
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-tcp6.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.slirp_tcp6.count --
              --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/slirp-tcp6.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-tcp6.sh"
              --expect "^file from the host over ipv6$"
              --expect "^wget6 0$"
              --expect "^nc6 0$"
              --expect "^slirp-tcp6-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_tcp6 PROPERTIES TIMEOUT 180 LABELS boot)
endif()

# eth0 against QEMU's user network with IPv6 (QEMU in a network namespace
# of its own): fec0::15/64 by hand, a neighbour entry for slirp's fec0::2
# put to use is resolved, "ip -6 neigh" shows slirp's address with its
# router flag, and the dump of eth0 holds our solicitation to fec0::2's
# solicited-node group and slirp's solicited advertisement; the ND time
# settings in their old units warn once per program in a row.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(slirp_ndisc NO_TEST BUSYBOX SCRIPT user/scripts/slirp-ndisc.sh PEERS ip DEVICES null)
  add_test(NAME boot.slirp_ndisc
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-arp-pcap.py --lo-up --nd --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.slirp_ndisc.count --
              --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/slirp-ndisc.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-ndisc.sh"
              --expect "^link-up 0$" --expect "^addr-add 0$" --expect "^neigh-use 0$"
              --expect "^fec0::2 lladdr 52:56:00:00:00:02 router REACHABLE"
              --expect "^nd-times 3000 20$" --expect "^deprecated-warnings 2$"
              --expect "ICMPv6: process `sh' is using deprecated sysctl \\(syscall\\) net\\.ipv6\\.neigh\\.eth0\\.retrans_time - use net\\.ipv6\\.neigh\\.eth0\\.retrans_time_ms instead$"
              --expect "ICMPv6: process `busybox' is using deprecated sysctl \\(syscall\\) net\\.ipv6\\.neigh\\.eth0\\.base_reachable_time - use net\\.ipv6\\.neigh\\.eth0\\.base_reachable_time_ms instead$"
              --expect "^slirp-ndisc-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_ndisc PROPERTIES TIMEOUT 120 LABELS boot)
endif()

# ---- IPv6 multicast routing by a daemon's routes -------------------------------------------------------
# The router of the IPv6 forwarding rig (user/scripts/mroute6-rig.sh,
# tools/mroute6-rig.py) runs Debian's smcrouted with a route for
# (fd01::2, ff05::1:3) from eth0 to eth2 added by smcroutectl: A's datagrams
# with hop limit 2 leave toward B with hop limit 1 and are counted in
# /proc/net/ip6_mr_cache.  Before it, a daemon that never answers
# (user/tests/mcast6_udp.cpp) sees one report for the flow, which waits in the
# unresolved queue and never reaches B.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_SMCROUTE}/libs.done)
  set(smcroute6_libs "")
  foreach(so libsystemd.so.0 libcap.so.2 libgcrypt.so.20 libgpg-error.so.0 liblz4.so.1 liblzma.so.5 libzstd.so.1)
    list(APPEND smcroute6_libs lib/i386-linux-gnu/${so}=${NOLVO_SMCROUTE}/libs/${so})
  endforeach()
  nolvo_boot_suite(mroute6_rig NO_TEST BUSYBOX SCRIPT user/scripts/mroute6-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} bin/mcast6_udp=${PROJECT_BINARY_DIR}/user/mcast6_udp
          usr/sbin/smcrouted=${NOLVO_SMCROUTE}/usr/sbin/smcrouted
          usr/sbin/smcroutectl=${NOLVO_SMCROUTE}/usr/sbin/smcroutectl ${smcroute6_libs} DEVICES null
      DEPENDS ${NOLVO_SMCROUTE}/libs.done)
  add_dependencies(mroute6_rig_initramfs user_mcast6_udp)
  add_test(NAME boot.mroute6_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/mroute6-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.mroute6_rig.count --
              --timeout 150 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/mroute6-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/mroute6-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$"
              --expect "^mc-forwarding: 1$" --expect "^unrouted: sent 6$"
              --expect "^unresolved: Group +Origin +Iif +Pkts +Bytes +Wrong +Oifs$"
              --expect "^unresolved: ff05(:0000){5}:0001:0003 fd01(:0000){6}:0002 -1 +0 +0 +0$"
              --expect "^hold: daemon 0$" --expect "^hold: version 773$" --expect "^hold: mif0 0$"
              --expect "^hold: mif1 0$" --expect "^hold: mif-again -98$"
              --expect "^hold: report-type 1$" --expect "^hold: report-mif 0$"
              --expect "^hold: reports 1$"
              --expect "^vif-gone: Interface      BytesIn  PktsIn  BytesOut PktsOut Flags$"
              --expect "^vif: +0 eth0 +0 +0 +0 +0 00000$" --expect "^vif: +1 eth2 +0 +0 +0 +0 00000$"
              --expect "^route-add 0$"
              --expect "^cache: ff05(:0000){5}:0001:0003 fd01(:0000){6}:0002 0 +0 +0 +0  1:1 *$"
              --expect "^routed: sent 3$"
              --expect "^after: ff05(:0000){5}:0001:0003 fd01(:0000){6}:0002 0 +3 +240 +0  1:1 *$"
              --expect "^vif-after: +0 eth0 +240 +3 +0 +0 00000$" --expect "^vif-after: +1 eth2 +0 +0 +240 +3 00000$"
              --expect "^mroute: \\(fd01::2,ff05::1:3\\) +Iif: eth0 +Oifs: eth2 +State: resolved$"
              --expect "^member: join 0$" --expect "^member: got 3$"
              --expect "^mroute6-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.mroute6_rig PROPERTIES TIMEOUT 180 LABELS boot)
endif()
