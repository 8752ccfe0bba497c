# Boot tests of net/core/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Busybox ip lists the links over routing netlink: "lo" alone, up (the
  # shell archive's /init brings it up), and down in a new namespace (the
  # queue length it reads through a TCP socket's ioctl).
  nolvo_boot_test(ip_link --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # " --console-send "dmesg -n 1\r"
      --console-send "ip link\r" --console-send "unshare -n sh -c 'echo netns-new\; ip addr'\r"
      --expect "^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue qlen 1000\n +link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$"
      --expect "^netns-new\n1: lo: <LOOPBACK> mtu 65536 qdisc noop qlen 1000\n +link/loopback"
      --reject "Kernel panic")
endif()

# Debian's iproute2 (tools/debian-iproute2.sh, unpacked by tools/setup.sh
# with the libraries its ip loads) and busybox over routing netlink and the
# "net" sysfs class: ip brings lo up while "ip monitor link" listens.
nolvo_boot_suite(iproute2_peers BUSYBOX SCRIPT user/scripts/iproute2-peers.sh PEERS ip FILES ${NOLVO_NETLINK_LISTENER}
    DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/iproute2-peers.sh"
    EXPECT "^ifindex=1 flags=0x8 operstate=down type=772$"
           "^set-status 0$"
           "^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue qlen 1000\n +link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$"
           "^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000$"
           "^details: addrgenmode eui64, addrgenmode none$"
           "^up-flags=0x9 operstate=unknown carrier=1$"
           "^rx-0 +tx-0$|^tx-0$"
           "^1: lo: <LOOPBACK> mtu 65536 qdisc noop qlen 1000\n +link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$"
           "^inner-class lo 0x8$"
           "^Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes\\.$"
           "^Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\\|$"
           "^route-lines 1$"
           "^inner-route-lines 1$"
           "^route-add 0$"
           "^lo\t006433C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\\|$"
           "^inner-route-lines-after 1$"
           "^route-del 0 lines 1$"
           "^monitor: 1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN"
           "^multipath-add 0 lines 1$"
           "^multipath-after-down lines 0$"
           "^iproute2-peers-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Neighbour entries and tables through Debian's iproute2 on eth0
# (user/scripts/neigh-peers.sh): ip neigh add, show, -s, replace, get and
# del, a learned entry, a proxy entry, ip ntable, the settings files of
# eth0's and the default set through busybox sysctl, and the statistics
# files of both tables.
nolvo_boot_suite(neigh_peers BUSYBOX SCRIPT user/scripts/neigh-peers.sh PEERS ip DEVICES null
    TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/neigh-peers.sh"
    EXPECT "^defaults 5 32$"
           "^neigh-add 0$"
           "^again: RTNETLINK answers: File exists$"
           "^show: 10\\.0\\.2\\.50 lladdr 52:54:00:aa:bb:cc PERMANENT ?$"
           "^stats: 10\\.0\\.2\\.50 lladdr 52:54:00:aa:bb:cc +used [0-9]+/[0-9]+/[0-9]+ ?probes 0 PERMANENT ?$"
           "^neigh-replace 0$"
           "^get: 10\\.0\\.2\\.50 dev eth0 lladdr 52:54:00:aa:bb:dd PERMANENT ?$"
           "^neigh-del 0$"
           "^after-del 0$"
           "^ping 0$"
           "^learned: 10\\.0\\.2\\.2 dev eth0 lladdr 52:55:0a:00:02:02 REACHABLE ?$"
           "^proxy: 10\\.0\\.2\\.60 dev eth0 proxy ?$"
           "^ntable: inet arp_cache ?$"
           "^ntable: +dev eth0 ?$"
           "^ntable-change 0$"
           "^unres_qlen 5 9810$"
           "^net\\.ipv4\\.neigh\\.eth0\\.base_reachable_time_ms = 30000$"
           "^stat arp_cache entries  allocs destroys hash_ 13$"
           "^stat ndisc_cache entries  allocs destroys hash_ 13$"
           "^neigh-peers-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# A device-map redirect between two RTL-8139C+ NICs: a generic-mode XDP
# program on eth0 (QEMU's user network) sends the gateway's ICMP replies
# through a device map out of eth1, whose host-side dump the rig reads; the
# ping fails meanwhile and works again once the program's link is closed.
if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(xdp_devmap NO_TEST BUSYBOX SCRIPT user/scripts/xdp-devmap.sh
      FILES t/xdp_devmap=${PROJECT_BINARY_DIR}/user/xdp_devmap DEVICES null)
  add_dependencies(xdp_devmap_initramfs user_xdp_devmap)
  add_test(NAME boot.xdp_devmap
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/xdp-devmap-rig.py --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.xdp_devmap.count --
              --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/xdp-devmap.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/xdp-devmap.sh"
              --expect "^ping-before 0$" --expect "^ifindexes 0$" --expect "^devmap 0$"
              --expect "^devmap-update 0$" --expect "^devmap-lookup 0$" --expect "^devmap-hash-first 0$"
              --expect "^devmap-hash-full -7$" --expect "^devmap-hash-replace 0$" --expect "^prog 0$"
              --expect "^link 0$" --expect "^ping-redirected 1$" --expect "^ping-after 0$"
              --expect "^xdp-devmap-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
              --reject "WARNING|BUG")
  set_tests_properties(boot.xdp_devmap PROPERTIES TIMEOUT 180 LABELS boot)
endif()

# bpf_fib_lookup from an XDP test run in the guest against QEMU's user
# network, through the route and neighbour changes of Debian's iproute2:
# forwarding off, a resolved gateway, flushed neighbours, an unreachable
# route, no default route and an IPv6 gateway (user/scripts/fib-lookup.sh).
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  nolvo_boot_suite(fib_lookup NO_TEST BUSYBOX SCRIPT user/scripts/fib-lookup.sh PEERS ip
      FILES t/fib_lookup=${PROJECT_BINARY_DIR}/user/fib_lookup DEVICES null)
  add_dependencies(fib_lookup_initramfs user_fib_lookup)
  add_test(NAME boot.fib_lookup
      COMMAND unshare -n python3 ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.fib_lookup.count --name boot.fib_lookup
              --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/fib-lookup.cpio.gz
              --qemu-args "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/fib-lookup.sh"
              --expect "^forwarding-off fib 5$" --expect "^ping 0$" --expect "^neighbour fib 0$"
              --expect "^neighbour fib-out eth0 mac 52:55:0a:00:02:02$" --expect "^flushed fib 7$"
              --expect "^unreachable fib 2$" --expect "^no-default fib 4$" --expect "^via6 fib 0$"
              --expect "^via6 fib-out eth0 mac 52:54:00:aa:bb:cc$" --expect "^ipv6 fib 5$"
              --expect "^family fib -97$" --expect "^fib-lookup-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
              --reject "WARNING|BUG")
  set_tests_properties(boot.fib_lookup PROPERTIES TIMEOUT 180 LABELS boot)
endif()

# Generic XDP through Debian's iproute2 on eth0 (RTL-8139C+) against QEMU's
# user network (QEMU in a network namespace of its own): drop_icmp.o,
# compiled at build time by the host's clang for the BPF target without
# headers, goes on with "xdpgeneric" (native mode is refused with the
# driver message), "ip link show" lists it as prog/xdp, the ping of the
# gateway is dropped while TCP to a listener on 127.0.0.1:5003 still
# works, and "xdpgeneric off" brings ping back.  iproute2 wants the BPF
# filesystem on /sys/fs/bpf for its object directories.
if(NOLVO_CLANG AND EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/drop_icmp.o
      COMMAND ${NOLVO_CLANG} -target bpf -O2 -nostdinc -ffreestanding -c ${PROJECT_SOURCE_DIR}/user/tests/drop_icmp.bpf.c
              -o ${PROJECT_BINARY_DIR}/user/drop_icmp.o
      DEPENDS ${PROJECT_SOURCE_DIR}/user/tests/drop_icmp.bpf.c VERBATIM)
  nolvo_boot_suite(xdp_generic NO_TEST BUSYBOX SCRIPT user/scripts/xdp-generic.sh PEERS ip
      FILES t/drop_icmp.o=${PROJECT_BINARY_DIR}/user/drop_icmp.o DEVICES null)
  add_test(NAME boot.xdp_generic
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/xdp-generic-rig.py --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --tcp-listen 5003 --tcp-expect tcp-through-xdp
              --results ${NOLVO_RESULTS}/boot.xdp_generic.count --
              --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/xdp-generic.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/xdp-generic.sh"
              --expect "^bpffs 0$" --expect "^ping-before 0$"
              --expect "Underlying driver does not support XDP in native mode"
              --expect "^xdpdrv 2$" --expect "^xdpgeneric 0$"
              --expect "^2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 xdpgeneric qdisc"
              --expect "^ +prog/xdp id [0-9]+"
              --expect "^2 packets transmitted, 0 packets received, 100% packet loss$" --expect "^ping-dropped 1$"
              --expect "^tcp 0$" --expect "^xdp-off 0$" --expect "^prog-lines 0$" --expect "^ping-after 0$"
              --expect "^xdp-generic-done$"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.xdp_generic PROPERTIES TIMEOUT 200 LABELS boot)
endif()

# Debian's iproute2 and pciutils (tools/debian-net-peers.sh unpacks them
# with the libraries they load) against eth0 on the RTL-8139C+ and the PCI
# sysfs files: `ip link set eth0 up`, busybox's `ip link` and
# /proc/net/dev, and lspci as root and as a second user.
nolvo_boot_suite(net_peers BUSYBOX SCRIPT user/scripts/net-peers.sh PEERS lspci
    FILES bin/ip=${NOLVO_NET_PEERS}/bin/ip DEVICES null kmsg
    TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/net-peers.sh"
    EXPECT "^ip-status 0$"
           "^2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel "
           "^proc-net-dev-eth0 1$"
           "^lspci-lists-every-function$"
           "^attrs 0x10ec 0x8139 0x020000 0x20 \\(null\\) 1 1 $"
           "^resource-lines 13$"
           "^pci:v000010ECd00008139sv00001AF4sd00001100bc02sc00i00$"
           "^enable-busy$"
           "^lspci-status 0$"
           "^00:03\\.0 Class \\[0200\\]: Device \\[10ec:8139\\] \\(rev 20\\)$"
           "^root-config-lines 16$"
           "^user-config-lines 4$"
           "^net-peers-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's tc on the RTL-8139C+ and lo (user/scripts/tc-peers.sh), with
# the module loader's stand-in logging the kinds asked for.
nolvo_boot_suite(tc_peers BUSYBOX SCRIPT user/scripts/tc-peers.sh PEERS tc
    FILES bin/ip=${NOLVO_NET_PEERS}/bin/ip sbin/modprobe=${PROJECT_BINARY_DIR}/user/modprobe
    DEVICES null kmsg
    TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet -- /t/tc-peers.sh"
    EXPECT "^up qdisc fq_codel 0: root refcnt 2 limit 10240p flows 1024 quantum 1514 target 5ms interval 100ms memory_limit 4Mb ecn drop_batch 64 $"
           "^lo qdisc noqueue 0: root refcnt 2 $"
           "^replace-fq_codel 0$"
           "^fq_codel qdisc fq_codel 8001: root refcnt 2 limit 100p flows 1024 quantum 1514 target 2ms interval 100ms "
           "^pfifo qdisc pfifo 8002: root refcnt 2 limit 50p$"
           "^bfifo qdisc bfifo 8003: root refcnt 2 limit 10000b$"
           "^blackhole qdisc blackhole 8004: root refcnt 2 $"
           "^replace-stab 0$"
           "^stab qdisc pfifo 8005: root refcnt 2 limit 20p.*overhead 24"
           "^replace-est 0$"
           "^est qdisc pfifo 8005: root refcnt 2 limit 30p .* rate 0bit 0pps "
           "^del 0$"
           "^back qdisc fq_codel 0: root refcnt 2 limit 10240p "
           "^stats  Sent [0-9]+ bytes [0-9]+ pkt \\(dropped 0, overlimits 0 requeues 0\\) $"
           "^stats   maxpacket 0 drop_overlimit 0 new_flow_count 0 ecn_mark 0$"
           "^stats   new_flows_len 0 old_flows_len 0$"
           "^classes-status 0$"
           "^del-default Error: Cannot delete qdisc with handle of zero\\.$"
           "^add-over Error: NLM_F_REPLACE needed to override\\.$"
           "^changed qdisc pfifo 1: root refcnt 2 limit 7p$"
           "^child RTNETLINK answers: Operation not supported$"
           "^refuse-excl Error: Exclusivity flag on, cannot modify\\.$"
           "^refuse-kind Error: Invalid qdisc name\\.$"
           "^refuse-missing Error: Specified qdisc not found\\.$"
           "^refuse-zero Error: Handle cannot be zero\\.$"
           "^refuse-parent Error: Failed to find specified qdisc\\.$"
           "^refuse-classid Error: Classid cannot be zero\\.$"
           "^refuse-handle Error: Invalid handle\\.$"
           "^refuse-del-parent Error: Failed to find qdisc with specified classid\\.$"
           "^mq RTNETLINK answers: Operation not supported$"
           "^refuse-create Error: Qdisc not found\\. To create specify NLM_F_CREATE flag\\.$"
           "^unknown Error: Specified qdisc kind is unknown\\.$"
           "^refuse-long Error: Specified qdisc kind is unknown\\.$"
           "^modprobe-log 1$"
           "^user RTNETLINK answers: Operation not permitted$"
           "^psched 000003e8 00000040 000f4240 3b9aca00$"
           "^tc-peers-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's tc driving filters, chains and actions through the test kinds
# (user/scripts/tc-filter-peers.sh).
nolvo_boot_suite(tc_filter_peers BUSYBOX SCRIPT user/scripts/tc-filter-peers.sh PEERS tc
    FILES bin/ip=${NOLVO_NET_PEERS}/bin/ip sbin/modprobe=${PROJECT_BINARY_DIR}/user/modprobe
    DEVICES null kmsg
    TIMEOUT 90 QEMU_ARGS "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0" CMDLINE
        "rdinit=/bin/sh console=ttyS0 quiet tc_test_kinds -- /t/tc-filter-peers.sh"
    EXPECT "^no-handle Error: Parent Qdisc doesn't exists\\.$"
           "^handle 0$"
           "^filter-add 0$"
           "^fshow filter parent 1: protocol ip pref 1 matchall chain 0 $"
           "^fshow filter parent 1: protocol ip pref 1 matchall chain 0 handle 0x1 flowid 1:7 $"
           "^fshow \taction order 1: gact action pass$"
           "^fshow \t index 1 ref 1 bind 1$"
           "^fget filter parent 1: protocol ip pref 1 matchall chain 0 handle 0x1 flowid 1:7 $"
           "^filter-del 0$"
           "^after-del 0$"
           "^act-add-2 0$"
           "^act-add-5 0$"
           "^bind-5 0$"
           "^als total acts 2$"
           "^als \t index 2 ref 1 bind 0 installed"
           "^als \tSent 0 bytes 0 pkt \\(dropped 0, overlimits 0 requeues 0\\) $"
           "^als \t index 5 ref 2 bind 1 installed"
           "^del-bound Error: Failed to delete TC action\\.$"
           "^get-missing Error: TC action with specified index not found\\.$"
           "^flush1 Warning: Unable to flush all TC actions\\.$"
           "^filter-del-2 0$"
           "^survivor total acts 1$"
           "^survivor \t index 5 ref 1 bind 0$"
           "^after-flush 0$"
           "^chain-add 0$"
           "^chain-again Error: Filter chain already exists\\.$"
           "^cshow chain parent 1: chain 3 $"
           "^cget chain parent 1: chain 3 $"
           "^chain-del 0$"
           "^cget-gone Error: Cannot find specified filter chain\\.$"
           "^unknown Error: TC classifier not found\\.$"
           "^modprobe-log 1$"
           "^log matchall: attr 1 len 4$"
           "^log matchall: attr 2 len 44$"
           "^log gact: attr 2 len 20$"
           "^tc-filter-peers-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG|RTNL: assertion")

# XDP attachment: Debian's iproute2 detaches programs from lo in every mode
# over routing netlink, and its detailed listing shows none attached.
nolvo_boot_suite(iproute2_xdp BUSYBOX SCRIPT user/scripts/iproute2-xdp.sh PEERS ip DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/iproute2-xdp.sh"
    EXPECT "^generic-off 0$"
           "^drv-off 0$"
           "^offload-off 0$"
           "^any-off 0$"
           "^0\niproute2-xdp-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's iproute2 over long device names (user/scripts/link-names.sh):
# alternative names compared whole, and link replies and notices with room
# for a long alias and sixteen long alternative names.
nolvo_boot_suite(link_names BUSYBOX SCRIPT user/scripts/link-names.sh PEERS ip FILES ${NOLVO_NETLINK_LISTENER}
    DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/link-names.sh"
    EXPECT "^alt-one 0$"
           "^alt-two 0$"
           "^Cannot find device \"abcdefghijklmnop-NOSUCH\"\nset-nosuch 1$"
           "^del-nosuch [12]$"
           "^after mtu 1500 1500 devices br0 br1 lo $"
           "^ br1$"
           "^alias 0 length 256$"
           "^altnames-added 16 length 125$"
           "^get 0 altnames 17 alias 1$"
           "^dump 0 altnames 18$"
           "^get-by-altname 0$"
           "^monitor last-name [1-9][0-9]*$"
           "^link-names-done$"
    REJECT "Message too long"
           "WARNING:"
           "BUG:"
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

# Debian's iproute2 listening to every namespace
# (user/scripts/netlink-all-nsid.sh): a link made in the initial namespace
# reaches "ip monitor all-nsid" in namespace a with the id a knows the
# initial namespace by, and the initial namespace's own listener as its
# current namespace.
nolvo_boot_suite(netlink_all_nsid BUSYBOX SCRIPT user/scripts/netlink-all-nsid.sh PEERS ip
    FILES ${NOLVO_NETLINK_LISTENER} DEVICES null
    TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/netlink-all-nsid.sh"
    EXPECT "^set 0$"
           "^a-ids: nsid 3 \\(iproute2 netns name: init\\)$"
           "^add 0$"
           "^far: \\[nsid 3\\][0-9]+: brz: "
           "^near: \\[nsid current\\][0-9]+: brz: "
           "^all-nsid-done$"
    REJECT "WARNING:"
           "BUG:"
           "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
