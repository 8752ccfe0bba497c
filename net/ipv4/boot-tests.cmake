# Boot tests of net/ipv4/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# "thash_entries=" sizes TCP's established table; the bind table follows it.
nolvo_boot_test(tcp_hash_tables --timeout 20 --cmdline "console=ttyS0 thash_entries=16384"
    --expect "TCP established hash table entries: 16384 "
    --expect "TCP: Hash tables configured \\(established 16384 bind 16384\\)$")

# "uhash_entries=" sizes the UDP tables: below 256 it gives 256, a value the
# number parser does not take whole is ignored (the automatic size, 256 in
# 128 MiB).
nolvo_boot_test(udp_hash_entries_small --timeout 20 --cmdline "console=ttyS0 uhash_entries=100"
    --expect "UDP hash table entries: 256 "
    --expect "UDP-Lite hash table entries: 256 ")
nolvo_boot_test(udp_hash_entries_junk --timeout 20 --cmdline "console=ttyS0 uhash_entries=1024x"
    --expect "UDP hash table entries: 256 "
    --reject "UDP hash table entries: 1024 ")

# TCP through Debian's tools (user/scripts/tcp-opts.sh): busybox netstat and
# sysctl, and iproute2's "ip tcp_metrics" over the "tcp_metrics" family after
# a transfer between two addresses of lo.
nolvo_boot_suite(tcp_tools ARCHIVE user/tcp-opts.cpio.gz BUSYBOX SCRIPT user/scripts/tcp-opts.sh PEERS ip
    DEVICES null urandom
    TIMEOUT 120 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/tcp-opts.sh"
    EXPECT "^net.ipv4.tcp_congestion_control = cubic$"
           "^tcp 0 0 10.2.0.2:[0-9]+ 10.2.0.2:5100 ESTABLISHED ?$"
           "^tcp 0 0 :::5101 :::\\* LISTEN ?$"
           "^tcp 0 0 ::ffff:10.2.0.2:5100 ::ffff:10.2.0.2:[0-9]+ ESTABLISHED ?$"
           "^cmp 0$"
           "^1$"
           "^10.2.0.2$"
           "^delete 0$"
           "^after-delete 0$"
           "^delete-again 2$"
           "^tcp-opts-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's iproute2 "ss -tan" under Debian's strace: socket diagnostics
# refuse the IPv4 request (no family handler) and ss turns to /proc/net/tcp
# and /proc/net/tcp6, which lists busybox nc's dual-stack listener.
nolvo_boot_suite(ss_tan BUSYBOX SCRIPT user/scripts/ss-tan.sh PEERS ss strace DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ss-tan.sh"
    EXPECT "^socket\\(AF_NETLINK, SOCK_RAW\\|SOCK_CLOEXEC, NETLINK_SOCK_DIAG\\) = 3$"
           "^recvmsg\\(3, .*nlmsg_type=NLMSG_ERROR.*\\{error=-ENOENT, msg=.\\{nlmsg_len=72, nlmsg_type=0x14 "
           "^recvmsg\\(3, .*nlmsg_type=NLMSG_ERROR.*\\{error=-EOPNOTSUPP, msg=.\\{nlmsg_len=76, nlmsg_type=0x12 "
           "^openat\\(AT_FDCWD, \"/proc/net/tcp\", O_RDONLY\\|O_LARGEFILE\\) = [0-9]+$"
           "^State +Recv-Q +Send-Q +Local Address:Port +Peer Address:Port"
           "^LISTEN +0 +[0-9]+ +\\*:5000 +\\*:\\*"
           "^ss-status 0$"
           "^ss-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# ICMP over lo: busybox ping's raw socket is answered by the echo handler,
# an address of 127/8 answers too, and /proc/net/raw has its header; busybox
# ifconfig reads lo's address, traceroute's UDP probe is answered by a port
# unreachable and nslookup's query to a closed port is refused.
nolvo_boot_suite(icmp_loopback BUSYBOX SCRIPT user/scripts/icmp-loopback.sh PEERS ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/icmp-loopback.sh"
    EXPECT "^lo-up 0$"
           "^    inet 127\\.0\\.0\\.1/8 scope host lo$"
           "^64 bytes from 127\\.0\\.0\\.1: seq=2 ttl=64 "
           "^3 packets transmitted, 3 packets received, 0% packet loss$"
           "^ping 0$"
           "^ping-other 0$"
           "^settings 6168 1000 1000 50 1 $"
           "^ping-ignored 1$"
           "^  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops$"
           "^busybox-link-up 0$"
           "^          inet addr:127\\.0\\.0\\.1  Mask:255\\.0\\.0\\.0$"
           "^ 1  127\\.0\\.0\\.1  "
           "^traceroute 0$"
           "^nslookup: write to '127\\.0\\.0\\.1': Connection refused$"
           "^icmp-loopback-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# IPv4 reassembly over lo with its MTU at 1500: busybox ping -s 4000 is
# answered, each way as three fragments joined again; the Reasm counters,
# sockstat's FRAG line and the fragment settings with their bounds.
nolvo_boot_suite(ipv4_reassembly BUSYBOX SCRIPT user/scripts/ipv4-reassembly.sh PEERS ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv4-reassembly.sh"
    EXPECT "^lo-mtu 0$"
           "^4008 bytes from 127\\.0\\.0\\.1: seq=1 ttl=64 "
           "^2 packets transmitted, 2 packets received, 0% packet loss$"
           "^ping-big 0$"
           "^reasm 12 4 0 12$"
           "^FRAG: inuse 0 memory 0$"
           "^settings 4194304 3145728 30 64 600 $"
           "^low-above-high 1$"
           "^high-below-low 1$"
           "^net\\.ipv4\\.ipfrag_time = 5$"
           "^ipv4-reassembly-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# Rig P for IGMP: the guest's eth0 on a QEMU dgram link to a python3 peer
# (tools/rig-p-igmp.py). user/tests/igmp_member joins 239.1.1.1, blocks and
# unblocks a source, joins 239.1.1.2 for one source, sets an INCLUDE
# filter and leaves; the peer checks each IGMPv3 report record, answers its
# own general query's reports, switches the guest to IGMPv2 with a v2 query
# (v2 reports, a leave), sends datagrams the filter must sort, and reads
# /proc/net/igmp and /proc/net/mcfilter from the guest's output.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(rig_p_igmp NO_TEST BUSYBOX SCRIPT user/scripts/rig-p-igmp.sh PEERS ip
      FILES t/igmp_member=${PROJECT_BINARY_DIR}/user/igmp_member DEVICES null
      DEPENDS user_igmp_member)
  add_test(NAME boot.rig_p_igmp
      COMMAND python3 ${NOLVO_TOOLS}/rig-p-igmp.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --initrd ${PROJECT_BINARY_DIR}/user/rig-p-igmp.cpio.gz --results ${NOLVO_RESULTS}/boot.rig_p_igmp.count)
  set_tests_properties(boot.rig_p_igmp PROPERTIES TIMEOUT 400 LABELS boot)
endif()

# Debian's iputils ping (tools/debian-iputils.sh) as an unprivileged user
# over lo: its ICMP datagram socket is refused by the start group range and
# answered once every group may open one; iproute2's policy rule on ICMP
# type 8 (its sport) refuses the request.
nolvo_boot_suite(ping_socket BUSYBOX SCRIPT user/scripts/ping-socket.sh PEERS ping ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ping-socket.sh"
    EXPECT "^range 1\t0$"
           "^refused [1-9]"
           "^range 0\t2147483647$"
           "^64 bytes from 127\\.0\\.0\\.1: icmp_seq=1 ttl=64 "
           "^1 packets transmitted, 1 received, 0% packet loss"
           "^answered 0$"
           "^rule 0$"
           "^ruled [1-9]"
           "^unruled 0$"
           "^ping-socket-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# A router between two network namespaces of one guest
# (user/scripts/forward-rig.sh, tools/forward-rig.py): four RTL-8139C+ NICs
# wired in pairs by QEMU dgram links on 127.0.0.1, eth1 and eth3 moved into
# namespaces A and B.  A's pings and traceroute cross the router, big
# requests cross as fragments, a smaller MTU toward B is reported to A and
# learned; the router's dumps show each forwarded packet with its TTL one
# less and right header sums.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPUTILS}/libs.done)
  nolvo_boot_suite(forward_rig NO_TEST BUSYBOX SCRIPT user/scripts/forward-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} bin/ping=${NOLVO_IPUTILS}/bin/ping
          lib/i386-linux-gnu/libidn2.so.0=${NOLVO_IPUTILS}/libs/libidn2.so.0
          lib/i386-linux-gnu/libunistring.so.2=${NOLVO_IPUTILS}/libs/libunistring.so.2 DEVICES null
      DEPENDS ${NOLVO_IPUTILS}/libs.done)
  add_test(NAME boot.forward_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/forward-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.forward_rig.count --
              --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/forward-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/forward-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^net\\.ipv4\\.ip_forward = 1$"
              --expect "^3 packets transmitted, 3 packets received, 0% packet loss$" --expect "^ping 0$"
              --expect "^ 1  10\\.1\\.0\\.1  " --expect "^ 2  10\\.2\\.0\\.2  " --expect "^traceroute 0$"
              --expect "^big-ping 0$" --expect "^wget 0$" --expect "^wget-same 0$"
              --expect "^ 2  10\\.1\\.0\\.1  [0-9.]+ ms !F-1400$"
              --expect "^From 10\\.1\\.0\\.1 icmp_seq=1 Frag needed and DF set \\(mtu = 1400\\)$"
              --expect "^route-get: 10\\.2\\.0\\.2 via 10\\.1\\.0\\.1 dev eth1 src 10\\.1\\.0\\.2 "
              --expect "^route-get: +cache expires [0-9]+sec mtu 1400 ?$"
              --expect "^forward-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.forward_rig PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# IPv4 through an IPv6 gateway (user/scripts/forward-v6gw-rig.sh,
# tools/forward-v6gw-rig.py): the router rig wired with both families, A's
# pings to two prefixes whose gateway is B's IPv6 address (a nexthop object
# of family 10, a route "via inet6") cross the router, and its dump toward
# B shows every one of them leave as IPv4 (ethertype 0800) to B's link
# address.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPUTILS}/libs.done)
  nolvo_boot_suite(forward_v6gw_rig NO_TEST BUSYBOX SCRIPT user/scripts/forward-v6gw-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} bin/ping=${NOLVO_IPUTILS}/bin/ping
          lib/i386-linux-gnu/libidn2.so.0=${NOLVO_IPUTILS}/libs/libidn2.so.0
          lib/i386-linux-gnu/libunistring.so.2=${NOLVO_IPUTILS}/libs/libunistring.so.2 DEVICES null
      DEPENDS ${NOLVO_IPUTILS}/libs.done)
  add_test(NAME boot.forward_v6gw_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/forward-v6gw-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.forward_v6gw_rig.count --
              --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/forward-v6gw-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/forward-v6gw-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$" --expect "^net\\.ipv4\\.ip_forward = 1$"
              --expect "^nh6 0$" --expect "^route-nhid 0$" --expect "^route-via6 0$"
              --expect "^route: 10\\.50\\.0\\.0/16 nhid 2 via inet6 fd02::2 dev eth2 ?$"
              --expect "^route: 10\\.60\\.0\\.0/16 via inet6 fd02::2 dev eth2 ?$"
              --expect "^nhid: 10 packets transmitted, 10 received, 0% packet loss"
              --expect "^via6: 10 packets transmitted, 10 received, 0% packet loss"
              --expect "^forward-v6gw-rig-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.forward_v6gw_rig PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# TCP loss recovery between two network namespaces of one guest
# (user/scripts/tcp-loss.sh, tools/tcp-loss-rig.py): eth0 and eth1 meet
# through a relay on the host that loses one segment, a burst of three,
# the last one, reorders one by two, holds the flow past the RTO (with and
# without its first segment), and loses one or holds the flow on
# connections without SACK.  The losses SACK or duplicate ACKs must find
# go through a route with a 5 s minimum RTO, so that a loaded host that
# holds the ACKs cannot let a timeout find them first.
# Every 1 MiB arrives whole and the sender's recovery counters move as the
# losses ask (the reordered segment counts as reordering, or, when a busy
# host stretched the gap past RACK's window, its needless retransmission
# comes back as a D-SACK); the dump of eth0 shows the SACK blocks and
# retransmissions.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(tcp_loss NO_TEST BUSYBOX SCRIPT user/scripts/tcp-loss.sh PEERS ip FILES ${NOLVO_NS_RIG}
      DEVICES null urandom)
  add_test(NAME boot.tcp_loss
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/tcp-loss-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.tcp_loss.count --
              --timeout 240 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/tcp-loss.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/tcp-loss.sh"
              --expect "^move-b 0$" --expect "^net\\.ipv4\\.tcp_congestion_control = cubic$" --expect "^ping 0$"
              --expect "^slow-rto 0$" --expect "^drop-same$"
              --expect "^drop: TCPSackRecovery=[1-9][0-9]* TCPRenoRecovery=0 .* TCPRenoReorder=0$"
              --expect "^burst-same$"
              --expect "^burst: TCPSackRecovery=[1-9][0-9]* TCPRenoRecovery=0 .* TCPRenoReorder=0$"
              --expect "^last-same$"
              --expect "^last: (TCPSackRecovery=[1-9][0-9]* .*|.*TCPLossProbes=[1-9][0-9]* .*)TCPRenoReorder=0$"
              --expect "^reorder-same$"
              --expect "^reorder: TCPSackRecovery=[0-9]+ TCPRenoRecovery=0 (.*TCPDSACKRecv=[1-9].*|.*TCPSACKReorder=[1-9][0-9]* )TCPRenoReorder=0$"
              --expect "^stall-same$" --expect "^stall: .*TCPDSACKRecv=[1-9][0-9]* .* TCPRenoReorder=0$"
              --expect "^stallhead-same$" --expect "^stallhead: .*TCPSpuriousRTOs=[1-9][0-9]* .* TCPRenoReorder=0$"
              --expect "^nosack-same$"
              --expect "^nosack: TCPSackRecovery=0 TCPRenoRecovery=[1-9][0-9]* .*TCPSACKReorder=0 "
              --expect "^nosack-stall-same$"
              --expect "^nosack-stall: TCPSackRecovery=0 .*TCPSpuriousRTOs=[1-9][0-9]* TCPSACKReorder=0 "
              --expect "^tcp-loss-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.tcp_loss PROPERTIES TIMEOUT 300 LABELS boot)
endif()

# UDP between Debian's netcat-traditional peers on lo (tools/debian-netcat.sh,
# its C library from tools/debian-busybox.sh), with /proc/net/udp.
set(NOLVO_UDP_LIBC6 ${PROJECT_BINARY_DIR}/debian-busybox-libc6/lib/i386-linux-gnu)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_NETCAT} AND EXISTS ${NOLVO_UDP_LIBC6}/libc.so.6)
  nolvo_boot_suite(udp_peers BUSYBOX SCRIPT user/scripts/udp-peers.sh PEERS netcat
      FILES lib/ld-linux.so.2=${NOLVO_UDP_LIBC6}/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_UDP_LIBC6}/libc.so.6
          lib/i386-linux-gnu/libresolv.so.2=${NOLVO_UDP_LIBC6}/libresolv.so.2 DEVICES null
      TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/udp-peers.sh"
      EXPECT "^lo-up 0$"
             "inet addr:127\\.0\\.0\\.1  Mask:255\\.0\\.0\\.0"
             "^listener 00000000:138A 00000000:0000 07$"
             "^sender 0$"
             "^got: hello-over-udp$"
             "^udplite: +sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops$"
             "^udp-peers-done$")
endif()

# TCP between busybox nc, httpd and wget and Debian's netcat-traditional
# on lo (user/scripts/tcp-peers.sh): 1 MiB each way compared byte for
# byte (once more with "tcp_tx_skb_cache" on), a refused connect, and the
# open counters of /proc/net/snmp.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_NETCAT} AND EXISTS ${NOLVO_UDP_LIBC6}/libc.so.6)
  nolvo_boot_suite(tcp_peers BUSYBOX SCRIPT user/scripts/tcp-peers.sh PEERS netcat
      FILES lib/ld-linux.so.2=${NOLVO_UDP_LIBC6}/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_UDP_LIBC6}/libc.so.6
          lib/i386-linux-gnu/libresolv.so.2=${NOLVO_UDP_LIBC6}/libresolv.so.2 DEVICES null urandom
      TIMEOUT 150 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/tcp-peers.sh"
      EXPECT "^lo-up 0$"
             "^nc-sent 0$"
             "^nc-1MiB-same$"
             "^nc-cache-sent 0$"
             "^nc-cache-1MiB-same$"
             "^hello over tcp$"
             "^wget opens: active 1 passive 1$"
             "^estab 0$"
             "^estab 2$"
             "^estab 0$"
             "^nc: can't connect to remote host \\(127\\.0\\.0\\.1\\): Connection refused$"
             "^refused opens: active 1 passive 0 failed 1$"
             "^traditional-to-busybox-same$"
             "^busybox-to-traditional-same$"
             "^tcp-peers-done$")
endif()

# Nexthop objects through Debian's iproute2 with eth0 on the RTL-8139C+:
# singles, a blackhole and a group, routes by nhid with route get, replace,
# refusals, delete, a gateway on lo, an "ip" encapsulation, the device
# going down, a gateway of 0.0.0.0, and blackholes on lo (a route through
# one shows lo; lo down keeps them and refuses new ones).
nolvo_boot_suite(nexthop_objects BUSYBOX SCRIPT user/scripts/nexthop-objects.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0,ipv6=off" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/nexthop-objects.sh"
    EXPECT "^nh-add 0$"
           "^nh-blackhole 0$"
           "^nh-group 0$"
           "^nh: id 1 via 10\\.0\\.2\\.2 dev eth0 scope link ?$"
           "^nh: id 2 blackhole ?$"
           "^nh: id 10 group 1,2/3 ?$"
           "^again: RTNETLINK answers: File exists$"
           "^refused: Error: Blackhole nexthop can not be used in a group with more than 1 path\\.$"
           "^no-dev: Error: Device attribute required for non-blackhole and non-fdb nexthops\\.$"
           "^route-add 0$"
           "^route-add-group 0$"
           "^route-unknown: Error: Nexthop id does not exist\\.$"
           "^main: 198\\.51\\.100\\.0/24 nhid 1 via 10\\.0\\.2\\.2 dev eth0 ?$"
           "^main: 203\\.0\\.113\\.0/24 nhid 10 ?$"
           "^main: \tnexthop via 10\\.0\\.2\\.2 dev eth0 weight 2 ?$"
           "^main: \tnexthop via 10\\.0\\.2\\.3 dev eth0 weight 1 ?$"
           "^get: 198\\.51\\.100\\.7 via 10\\.0\\.2\\.2 dev eth0 src 10\\.0\\.2\\.15 uid 0 ?$"
           "^bh-route: blackhole 192\\.54\\.0\\.0/16 nhid 2 dev lo ?$"
           "^zero-gw: id 8 dev eth0 scope link ?$"
           "^nh-replace 0$"
           "^get-replaced: 198\\.51\\.100\\.7 via 10\\.0\\.2\\.5 dev eth0 src 10\\.0\\.2\\.15 uid 0 ?$"
           "^one: id 10 group 1,2/3 ?$"
           "^groups: id 10 group 1,2/3 ?$"
           "^nh-del 0$"
           "^after: 203\\.0\\.113\\.0/24 nhid 10 via 10\\.0\\.2\\.3 dev eth0 ?$"
           "^nh-after: id 10 group 3 ?$"
           "^lo-nh 0$"
           "^lo-show: id 20 via 192\\.0\\.2\\.1 dev lo scope host ?$"
           "^lo-get-nhid: 192\\.51\\.0\\.1 dev lo src 192\\.0\\.2\\.2 uid 0 ?$"
           "^lo-get-via: 192\\.52\\.0\\.1 dev lo src 192\\.0\\.2\\.2 uid 0 ?$"
           "^nh-encap 0$"
           "^encap: id 7  encap ip id 5 src 0\\.0\\.0\\.0 dst 10\\.9\\.9\\.9 ttl 0 tos 0 dev eth0 scope link ?$"
           "^encap-route: 192\\.53\\.0\\.0/16 nhid 7  encap ip id 5 src 0\\.0\\.0\\.0 dst 10\\.9\\.9\\.9 ttl 0 tos 0 dev eth0 ?$"
           "^down: id 2 blackhole ?$"
           "^down: id 20 via 192\\.0\\.2\\.1 dev lo scope host ?$"
           "^largest-id: 3$"
           "^lo-down: id 2 blackhole ?$"
           "^lo-down-add: Error: Device for nexthop is not up\\.$"
           "^nexthop-objects-done$"
    REJECT "^(after|nh-after): .*(198\\.51\\.100|id 1 )|^down: id (3|7|10) |^zero-gw-add: "
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Policy routing rules through iproute2: the default rules, a source rule
# steering route lookups into its own table, prohibit, refusals and delete,
# and a gateway checked through a rule on iif lo.
nolvo_boot_suite(policy_rules BUSYBOX SCRIPT user/scripts/policy-rules.sh PEERS ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/policy-rules.sh"
    EXPECT "^start: 0:	from all lookup local$"
           "^start: 32766:	from all lookup main$"
           "^start: 32767:	from all lookup default$"
           "^main-add 0$"
           "^before: 198\\.51\\.100\\.7 from 10\\.1\\.0\\.2 dev lo uid 0 ?$"
           "^rule-add 0$"
           "^route-add 0$"
           "^rules: 0:	from all lookup local$"
           "^rules: 32765:	from 10\\.1\\.0\\.2 lookup 100$"
           "^rules: 32766:	from all lookup main$"
           "^rules: 32767:	from all lookup default$"
           "^steered: 198\\.51\\.100\\.7 from 10\\.1\\.0\\.2 dev lo table 100 uid 0 ?$"
           "^other: 198\\.51\\.100\\.7 from 10\\.2\\.0\\.2 dev lo uid 0 ?$"
           "^local: local 10\\.1\\.0\\.2 dev lo table local src 10\\.1\\.0\\.2 uid 0 ?$"
           "^prohibit: RTNETLINK answers: Permission denied$"
           "^tos: Error: Invalid tos\\.$"
           "^backward: Error: Backward goto not supported\\.$"
           "^rule-del 0$"
           "^again: RTNETLINK answers: No such file or directory$"
           "^after: 198\\.51\\.100\\.7 from 10\\.1\\.0\\.2 dev lo uid 0 ?$"
           "^gw-iif-route: 198\\.18\\.5\\.0/24 via 10\\.9\\.0\\.1 dev lo ?$"
           "^end: 0:	from all lookup local$"
           "^end: 32766:	from all lookup main$"
           "^end: 32767:	from all lookup default$"
           "^rules-done$"
    REJECT "^gw-iif: ")

# Route encapsulations through iproute2: "ip" tunnel metadata on a path
# (once with two GENEVE options, both shown back) and on one path of a
# multipath route and "ip6" metadata on an IPv6 route through eth0
# (RTL-8139C+) shown back, an unprovided kind refused, deletes
# matching the encapsulation.
nolvo_boot_suite(route_encap BUSYBOX SCRIPT user/scripts/route-encap.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0,ipv6=off" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/route-encap.sh"
    EXPECT "^encap-add 0$"
           "^encap-add2 0$"
           "^encap-mp 0$"
           "^show: 192\\.0\\.2\\.64/26 ?$"
           "^show: \tnexthop  encap ip id 8 src 0\\.0\\.0\\.0 dst 192\\.0\\.2\\.11 ttl 0 tos 0 dev lo weight 1 ?$"
           "^show: \tnexthop dev lo weight 1 ?$"
           "^show: 198\\.51\\.100\\.0/24  encap ip id 5 src 0\\.0\\.0\\.0 dst 192\\.0\\.2\\.9 ttl 0 tos 0 dev lo scope link ?$"
           "^show: 203\\.0\\.113\\.0/24  encap ip id 7 src 0\\.0\\.0\\.0 dst 192\\.0\\.2\\.10 ttl 9 tos 16 key dev lo scope link ?$"
           "^encap-geneve 0$"
           "^geneve: 198\\.18\\.0\\.0/24 .*geneve_opts 1:1:0a0b0c0d,2:2:01020304 "
           "^mpls: Error: lwt encapsulation type not supported\\.$"
           "^other-del: RTNETLINK answers: No such process$"
           "^encap-del 0$"
           "^encap6-add 0$"
           "^show6: 2001:db8:5::/64  encap ip6 id 9 src :: dst 2001:db8::9 hoplimit 7 tc 0 dev eth0 metric 1024 pref medium ?$"
           "^encap-done$")

# IPv4 addresses and routes on lo through busybox and iproute2: the kernel
# routes of an address, a gateway route, one naming its congestion control,
# route get and the lo settings.
nolvo_boot_suite(ipv4_addresses BUSYBOX SCRIPT user/scripts/ipv4-addresses.sh PEERS ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ipv4-addresses.sh"
    EXPECT "^addr-add 0$"
           "^    inet 192\\.0\\.2\\.2/24 brd 192\\.0\\.2\\.255 scope global lo$"
           "^local: broadcast 127\\.0\\.0\\.0 dev lo proto kernel scope link src 127\\.0\\.0\\.1 ?$"
           "^local: local 127\\.0\\.0\\.0/8 dev lo proto kernel scope host src 127\\.0\\.0\\.1 ?$"
           "^local: local 127\\.0\\.0\\.1 dev lo proto kernel scope host src 127\\.0\\.0\\.1 ?$"
           "^local: broadcast 127\\.255\\.255\\.255 dev lo proto kernel scope link src 127\\.0\\.0\\.1 ?$"
           "^local: broadcast 192\\.0\\.2\\.0 dev lo proto kernel scope link src 192\\.0\\.2\\.2 ?$"
           "^local: local 192\\.0\\.2\\.0/24 dev lo proto kernel scope host src 192\\.0\\.2\\.2 ?$"
           "^local: local 192\\.0\\.2\\.2 dev lo proto kernel scope host src 192\\.0\\.2\\.2 ?$"
           "^local: broadcast 192\\.0\\.2\\.255 dev lo proto kernel scope link src 192\\.0\\.2\\.2 ?$"
           "^route-add 0$"
           "^main: 198\\.51\\.100\\.0/24 via 192\\.0\\.2\\.1 dev lo ?$"
           "^route-del 0$"
           "^congctl-add 0$"
           "^congctl: 203\\.0\\.113\\.0/24 via 192\\.0\\.2\\.1 dev lo congctl reno ?$"
           "^congctl-unknown: Error: Unknown tcp congestion algorithm"
           "^get: local 192\\.0\\.2\\.7 dev lo  src 192\\.0\\.2\\.2 "
           "^iproute2-get: local 192\\.0\\.2\\.7 dev lo src 192\\.0\\.2\\.2 "
           "^net\\.ipv4\\.conf\\.lo\\.rp_filter = 0$"
           "^net\\.ipv4\\.conf\\.lo\\.accept_source_route = 1$"
           "^net\\.ipv4\\.conf\\.all\\.accept_redirects = 1$"
           "^lo-settings 32$"
           "^flush-read 1$"
           "^flush-write 0$"
           "^net\\.ipv4\\.route\\.min_adv_mss = 256$"
           "^net\\.ipv4\\.route\\.gc_timeout = 300$"
           "^net\\.ipv4\\.route\\.min_pmtu = 552$"
           "^net\\.ipv4\\.route\\.gc_thresh = -1$"
           "^net\\.ipv4\\.ip_forward = 0$"
           "^net\\.core\\.somaxconn = 4096$"
           "^net\\.core\\.message_burst = 10$"
           "^net\\.core\\.somaxconn = 1024$"
           "^entries  in_hit$"
           "^rt_acct 4096 rt_cache Iface\tDestination\tGateway $"
           "^addr-del 0$"
           "^ipv4-addresses-done$"
    REJECT "^(after|local-after): .*192\\.0\\.2\\.|^main: .*192\\.0\\.2\\.0/24"
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# eth0 against QEMU's user network, QEMU in a network namespace of its own
# with lo up: the address and default route go in, slirp answers ping of
# the gateway after ARP, /proc/net/arp lists slirp's address, the dump
# of eth0 holds our ARP request, slirp's reply and the echo frames, and
# netcat's datagram to 10.0.2.2:5002 reaches a listener on 127.0.0.1:5002
# in that namespace.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_NETCAT} AND EXISTS ${NOLVO_UDP_LIBC6}/libc.so.6)
  nolvo_boot_suite(slirp_arp NO_TEST BUSYBOX SCRIPT user/scripts/slirp-arp.sh PEERS netcat
      FILES lib/ld-linux.so.2=${NOLVO_UDP_LIBC6}/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_UDP_LIBC6}/libc.so.6
          lib/i386-linux-gnu/libresolv.so.2=${NOLVO_UDP_LIBC6}/libresolv.so.2 DEVICES null)
  add_test(NAME boot.slirp_arp
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-arp-pcap.py --lo-up --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --udp-listen 5002 --udp-expect hello-over-slirp
              --results ${NOLVO_RESULTS}/boot.slirp_arp.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-arp.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-arp.sh"
              --expect "^link-up 0$" --expect "^addr-add 0$" --expect "^route-add 0$"
              --expect "^proc-net-dev-eth0 1$"
              --expect "^3 packets transmitted, 3 packets received, 0% packet loss$" --expect "^ping 0$"
              --expect "^10\\.0\\.2\\.2 +0x1 +0x2 +52:55:0a:00:02:02 +\\* +eth0$"
              --expect "^nc-slirp 0$"
              --expect "^slirp-arp-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_arp PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# TCP between the guest and host services over QEMU's user network, QEMU
# in a network namespace of its own (tools/slirp-tcp.py): the host fetches
# the guest's httpd page through a forwarded port (the boot's first traffic,
# so the dump holds our ARP reply), the guest's wget prints a file of the
# host's web server and its nc delivers a file whole to a saving listener;
# then a guestfwd cat echoes what nc sends.
if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(slirp_tcp NO_TEST BUSYBOX SCRIPT user/scripts/slirp-tcp.sh DEVICES null)
  add_test(NAME boot.slirp_tcp_files
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-tcp.py --mode files --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.slirp_tcp_files.count --
              --timeout 150 --initrd ${PROJECT_BINARY_DIR}/user/slirp-tcp.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-tcp.sh files"
              --expect "^eth0-up 0$" --expect "^host-fetch-served$"
              --expect "^file from the host$" --expect "^wget 0$"
              --expect "^nc-sent 0$" --expect "^slirp-tcp-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_tcp_files PROPERTIES TIMEOUT 200 LABELS boot)
  add_test(NAME boot.slirp_tcp_guestfwd
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-tcp.py --mode guestfwd --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.slirp_tcp_guestfwd.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-tcp.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-tcp.sh guestfwd"
              --expect "^eth0-up 0$" --expect "^hi$" --expect "^slirp-tcp-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_tcp_guestfwd PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# ---- multicast routing by a daemon's routes ------------------------------------------------------------
# The router of the forwarding rig (user/scripts/mroute-rig.sh,
# tools/mroute-rig.py) runs Debian's smcrouted (tools/debian-smcroute.sh)
# with a route for (10.1.0.2, 239.1.1.1) from eth0 to eth2 added by
# smcroutectl: A's datagrams with TTL 2 leave toward B with TTL 1 and are
# counted in /proc/net/ip_mr_cache.  Before it, a daemon that never answers
# (user/tests/mcast_udp.cpp) sees one upcall for a flow without a route,
# which waits in the unresolved queue and never reaches B.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_SMCROUTE}/libs.done)
  set(smcroute_libs "")
  foreach(so libsystemd.so.0 libcap.so.2 libgcrypt.so.20 libgpg-error.so.0 liblz4.so.1 liblzma.so.5 libzstd.so.1)
    list(APPEND smcroute_libs lib/i386-linux-gnu/${so}=${NOLVO_SMCROUTE}/libs/${so})
  endforeach()
  nolvo_boot_suite(mroute_rig NO_TEST BUSYBOX SCRIPT user/scripts/mroute-rig.sh PEERS ip
      FILES ${NOLVO_NS_RIG} bin/mcast_udp=${PROJECT_BINARY_DIR}/user/mcast_udp
          usr/sbin/smcrouted=${NOLVO_SMCROUTE}/usr/sbin/smcrouted
          usr/sbin/smcroutectl=${NOLVO_SMCROUTE}/usr/sbin/smcroutectl ${smcroute_libs} DEVICES null
      DEPENDS ${NOLVO_SMCROUTE}/libs.done)
  add_dependencies(mroute_rig_initramfs user_mcast_udp)
  add_test(NAME boot.mroute_rig
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/mroute-rig.py --runner ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.mroute_rig.count --
              --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/mroute-rig.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/mroute-rig.sh"
              --expect "^move-a 0$" --expect "^move-b 0$"
              --expect "^sent 6$" --expect "^send-unrouted 0$"
              --expect "^unresolved: Group    Origin   Iif     Pkts    Bytes    Wrong Oifs$"
              --expect "^unresolved: 020202EF 0200010A -1 +0 +0 +0$"
              --expect "^hold: daemon 0$" --expect "^hold: version 773$" --expect "^hold: vif0 0$"
              --expect "^hold: vif1 0$" --expect "^hold: vif-again -98$"
              --expect "^hold: upcall-type 1$" --expect "^hold: upcall-vif 0$" --expect "^hold: upcalls 1$"
              --expect "^vif-gone: Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote$"
              --expect "^vif: Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote$"
              --expect "^vif: +[0-9]+ eth0 " --expect "^vif: +[0-9]+ eth2 "
              --expect "^route-add 0$"
              --expect "^cache: 010101EF 0200010A [0-9] +0 +0 +0 +[0-9]:1 *$"
              --expect "^sent 3$" --expect "^send-routed 0$"
              --expect "^after: 010101EF 0200010A [0-9] +3 +180 +0 +[0-9]:1 *$"
              --expect "^mroute: \\(10\\.1\\.0\\.2,239\\.1\\.1\\.1\\) +Iif: eth0 +Oifs: eth2 +State: resolved$"
              --expect "^mroute-s:   3 packets, 180 bytes"
              --expect "^route-get: multicast 239\\.1\\.1\\.1 from 10\\.1\\.0\\.2 "
              --expect "^route-get: +cache <mc> iif eth0 Oifs: eth2 *$"
              --expect "^member: join 0$" --expect "^member: got 3$"
              --expect "^mroute-rig-done$"
              --reject "^smcrouted: "
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
  set_tests_properties(boot.mroute_rig PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# ---- UDP segmentation and receive coalescing over QEMU's user network -----------------------------------
# One 4000-byte write with UDP_SEGMENT 1000 from eth0 (RTL-8139C+) to
# 10.0.2.2:5010 reaches a host socket on 127.0.0.1:5010 in QEMU's network
# namespace as four datagrams of 1000 bytes, split on the way to a device
# that cannot segment UDP itself.
if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(slirp_udp_gso NO_TEST BUSYBOX SCRIPT user/scripts/slirp-udp-gso.sh
      FILES t/udp_segment=${PROJECT_BINARY_DIR}/user/udp_segment DEVICES null)
  add_dependencies(slirp_udp_gso_initramfs user_udp_segment)
  add_test(NAME boot.slirp_udp_gso
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-udp-gso.py --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --port 5010 --results ${NOLVO_RESULTS}/boot.slirp_udp_gso.count --
              --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/slirp-udp-gso.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-udp-gso.sh 5010"
              --expect "^link-up 0$" --expect "^addr-add 0$" --expect "^ping 0$"
              --expect "^udp-segment-send 4000$" --expect "^slirp-udp-gso-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_udp_gso PROPERTIES TIMEOUT 150 LABELS boot)
endif()

# 1 MiB from the host to the guest's port 80 through slirp's forwarding
# (hostfwd) with the RTL-8139C+ coalescing received frames: every byte
# arrives, and TCP counts fewer received segments than the dump holds TCP
# frames for the guest.
if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(slirp_tcp_gro NO_TEST BUSYBOX SCRIPT user/scripts/slirp-tcp-gro.sh DEVICES null)
  add_test(NAME boot.slirp_tcp_gro
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-tcp-gro.py --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.slirp_tcp_gro.count --
              --timeout 150 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/slirp-tcp-gro.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/slirp-tcp-gro.sh"
              --expect "^eth0-up 0$" --expect "^nc-done 0$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.slirp_tcp_gro PROPERTIES TIMEOUT 240 LABELS boot)
endif()

# ---- Receive-coalescing benchmark over QEMU's user network --------------------------------------------
# 64 MiB from the host to the RTL-8139C+ with receive coalescing on, then
# off (Debian's ethtool -K eth0 gro off) as the same boot's baseline; the
# rates and their ratio are printed.  Its archive is made on demand and it
# runs by hand (README).
nolvo_boot_suite(bench_tcp_gro ON_DEMAND BUSYBOX SCRIPT user/scripts/bench-tcp-gro.sh PEERS ethtool DEVICES null)

# ---- TCP in crafted frames and software segmentation ---------------------------------------------------
# TCP in crafted frames (tools/tcp-crafted-rig.py, user/scripts/tcp-crafted.sh):
# the guest's eth0 on a QEMU dgram link to a python3 peer on 127.0.0.1 that
# builds every header itself. A wrong ACK to a request, and the same after
# a SYN that took a TIME-WAIT pair over, are answered by resets with 20-byte
# IPv4 headers (the listener's turn never reads TCP fields as IP options);
# the taken-over SYN-ACK starts 65537 past the old connection; a SYN's
# record route comes back reversed on the SYN-ACK and on the connection's
# data. A SYN asking for ECN is agreed, the greeting's data leaves ECT(0)
# and data the peer marks CE is acknowledged with ECE. No warning, oops or
# stack-protector report.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(tcp_crafted NO_TEST BUSYBOX APPLETS true SCRIPT user/scripts/tcp-crafted.sh PEERS ip
      FILES t/greet.sh=${PROJECT_SOURCE_DIR}/user/scripts/tcp-crafted-greet.sh DEVICES null)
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
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_ETHTOOL}/libs.done)
  nolvo_boot_suite(tcp_gso NO_TEST BUSYBOX SCRIPT user/scripts/tcp-gso.sh PEERS ip
      FILES ${NOLVO_NS_RIG} sbin/ethtool=${NOLVO_ETHTOOL}/sbin/ethtool
          lib/i386-linux-gnu/libm.so.6=${NOLVO_ETHTOOL}/libs/libm.so.6 DEVICES null urandom
      DEPENDS ${NOLVO_ETHTOOL}/libs.done)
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

# ---- policy rules and a smaller link on the forwarding path --------------------------------------------
# Policy rules and a smaller link on a router between two network
# namespaces of one guest (user/scripts/forward-policy-rig.sh,
# tools/forward-policy-rig.py), wired as the forward rig: a rule
# blackholes one of A's two sources (also while A's acknowledgements to
# the same destination share its receive batches), a rule by protocol and
# port blackholes UDP to port 19 but not 20, and B's TCP without
# don't-fragment, joined by the router's receive offload, crosses to A's
# link of MTU 1000 in packets that fit it; the router's dumps show what
# crossed.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_NETCAT})
  nolvo_boot_suite(forward_policy_rig NO_TEST BUSYBOX SCRIPT user/scripts/forward-policy-rig.sh PEERS ip netcat
      FILES ${NOLVO_NS_RIG} DEVICES null)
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

# TCP's zero-copy sends (user/tests/tcp_zcsend.cpp) over lo and over the
# RTL-8139C+ card to two guestfwd cats on QEMU's user network that echo.
nolvo_user_test(tcp_zcsend eth ""
    "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0,guestfwd=tcp:10.0.2.100:7777-cmd:cat,guestfwd=tcp:10.0.2.100:7778-cmd:cat")
