# Boot tests of net/core/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Busybox ip lists the links over routing netlink: "lo" alone, also in
  # a new namespace (the queue length it reads through a TCP socket's ioctl).
  nolvo_boot_test(ip_link --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # " --console-send "dmesg -n 1\r"
      --console-send "ip link\r" --console-send "unshare -n sh -c 'echo netns-new\; ip addr'\r"
      --expect "^1: lo: <LOOPBACK> mtu 65536 qdisc noop qlen 1000\n +link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$"
      --expect "^netns-new\n1: lo: <LOOPBACK> mtu 65536 qdisc noop qlen 1000\n +link/loopback"
      --reject "Kernel panic")
endif()

# Debian's iproute2 (tools/debian-iproute2.sh, unpacked by tools/setup.sh
# with the libraries its ip loads) and busybox over routing netlink and the
# "net" sysfs class: ip brings lo up while "ip monitor link" listens.
set(NOLVO_IPROUTE2_PEERS ${PROJECT_SOURCE_DIR}/user/scripts/iproute2-peers.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/iproute2-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/iproute2-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/iproute2-peers.sh=${NOLVO_IPROUTE2_PEERS}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_IPROUTE2_PEERS} ${NOLVO_IPROUTE2}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(iproute2_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/iproute2-peers.cpio.gz)
  nolvo_boot_test(iproute2_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/iproute2-peers.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/iproute2-peers.sh"
      --expect "^ifindex=1 flags=0x8 operstate=down type=772$"
      --expect "^set-status 0$"
      --expect "^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue qlen 1000\n +link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$"
      --expect "^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000$"
      --expect "^up-flags=0x9 operstate=unknown carrier=1$"
      --expect "^rx-0 +tx-0$|^tx-0$"
      --expect "^1: lo: <LOOPBACK> mtu 65536 qdisc noop qlen 1000\n +link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$"
      --expect "^inner-class lo 0x8$"
      --expect "^Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes\\.$"
      --expect "^Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\\|$"
      --expect "^route-lines 1$" --expect "^inner-route-lines 1$"
      --expect "^route-add 0$" --expect "^lo\t006433C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\\|$"
      --expect "^inner-route-lines-after 1$" --expect "^route-del 0 lines 1$"
      --expect "^monitor: 1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN"
      --expect "^multipath-add 0 lines 1$" --expect "^multipath-after-down lines 0$"
      --expect "^iproute2-peers-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()

# Neighbour entries and tables through Debian's iproute2 on eth0
# (user/scripts/neigh-peers.sh): ip neigh add, show, -s, replace, get and
# del, a learned entry, a proxy entry, ip ntable, and the settings files of
# eth0's and the default set through busybox sysctl.
set(NOLVO_NEIGH_PEERS ${PROJECT_SOURCE_DIR}/user/scripts/neigh-peers.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/neigh-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/neigh-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/neigh-peers.sh=${NOLVO_NEIGH_PEERS}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_NEIGH_PEERS} ${NOLVO_IPROUTE2}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(neigh_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/neigh-peers.cpio.gz)
  nolvo_boot_test(neigh_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/neigh-peers.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/neigh-peers.sh"
      --expect "^defaults 5 32$"
      --expect "^neigh-add 0$" --expect "^again: RTNETLINK answers: File exists$"
      --expect "^show: 10\\.0\\.2\\.50 lladdr 52:54:00:aa:bb:cc PERMANENT ?$"
      --expect "^stats: 10\\.0\\.2\\.50 lladdr 52:54:00:aa:bb:cc +used [0-9]+/[0-9]+/[0-9]+ ?probes 0 PERMANENT ?$"
      --expect "^neigh-replace 0$"
      --expect "^get: 10\\.0\\.2\\.50 dev eth0 lladdr 52:54:00:aa:bb:dd PERMANENT ?$"
      --expect "^neigh-del 0$" --expect "^after-del 0$" --expect "^ping 0$"
      --expect "^learned: 10\\.0\\.2\\.2 dev eth0 lladdr 52:55:0a:00:02:02 REACHABLE ?$"
      --expect "^proxy: 10\\.0\\.2\\.60 dev eth0 proxy ?$"
      --expect "^ntable: inet arp_cache ?$" --expect "^ntable: +dev eth0 ?$"
      --expect "^ntable-change 0$" --expect "^unres_qlen 5 9810$"
      --expect "^net\\.ipv4\\.neigh\\.eth0\\.base_reachable_time_ms = 30000$"
      --expect "^neigh-peers-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()

# A device-map redirect between two RTL-8139C+ NICs: a generic-mode XDP
# program on eth0 (QEMU's user network) sends the gateway's ICMP replies
# through a device map out of eth1, whose host-side dump the rig reads; the
# ping fails meanwhile and works again once the program's link is closed.
set(NOLVO_XDP_DEVMAP_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/xdp-devmap.sh)
if(EXISTS ${NOLVO_BUSYBOX})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/xdp-devmap.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/xdp-devmap.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/xdp-devmap.sh=${NOLVO_XDP_DEVMAP_SCRIPT}
              t/xdp_devmap=${PROJECT_BINARY_DIR}/user/xdp_devmap dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_XDP_DEVMAP_SCRIPT} ${PROJECT_BINARY_DIR}/user/xdp_devmap
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(xdp_devmap_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/xdp-devmap.cpio.gz)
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
# route and no default route (user/scripts/fib-lookup.sh).
set(NOLVO_FIB_LOOKUP_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/fib-lookup.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/fib-lookup.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/fib-lookup.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/fib-lookup.sh=${NOLVO_FIB_LOOKUP_SCRIPT}
              t/fib_lookup=${PROJECT_BINARY_DIR}/user/fib_lookup
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_FIB_LOOKUP_SCRIPT} ${PROJECT_BINARY_DIR}/user/fib_lookup
              ${NOLVO_IPROUTE2}/libs.done ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(fib_lookup_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/fib-lookup.cpio.gz)
  add_dependencies(fib_lookup_initramfs user_fib_lookup)
  add_test(NAME boot.fib_lookup
      COMMAND unshare -n python3 ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT}
              --results ${NOLVO_RESULTS}/boot.fib_lookup.count --name boot.fib_lookup
              --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/fib-lookup.cpio.gz
              --qemu-args "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/fib-lookup.sh"
              --expect "^forwarding-off fib 5$" --expect "^ping 0$" --expect "^neighbour fib 0$"
              --expect "^neighbour fib-out eth0 mac 52:55:0a:00:02:02$" --expect "^flushed fib 7$"
              --expect "^unreachable fib 2$" --expect "^no-default fib 4$" --expect "^ipv6 fib 5$"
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
set(NOLVO_XDP_GENERIC_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/xdp-generic.sh)
if(NOLVO_CLANG AND EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/drop_icmp.o
      COMMAND ${NOLVO_CLANG} -target bpf -O2 -nostdinc -ffreestanding -c ${PROJECT_SOURCE_DIR}/user/tests/drop_icmp.bpf.c
              -o ${PROJECT_BINARY_DIR}/user/drop_icmp.o
      DEPENDS ${PROJECT_SOURCE_DIR}/user/tests/drop_icmp.bpf.c VERBATIM)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/xdp-generic.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/xdp-generic.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/xdp-generic.sh=${NOLVO_XDP_GENERIC_SCRIPT}
              t/drop_icmp.o=${PROJECT_BINARY_DIR}/user/drop_icmp.o
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_XDP_GENERIC_SCRIPT} ${PROJECT_BINARY_DIR}/user/drop_icmp.o
              ${NOLVO_IPROUTE2}/libs.done ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(xdp_generic_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/xdp-generic.cpio.gz)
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
set(NOLVO_NET_PEERS_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/net-peers.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_NET_PEERS}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/net-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/net-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/net-peers.sh=${NOLVO_NET_PEERS_SCRIPT}
              bin/ip=${NOLVO_NET_PEERS}/bin/ip usr/bin/lspci=${NOLVO_NET_PEERS}/usr/bin/lspci
              lib/i386-linux-gnu=${NOLVO_NET_PEERS}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3 dev/kmsg=char:1:11
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_NET_PEERS_SCRIPT} ${NOLVO_NET_PEERS}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(net_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/net-peers.cpio.gz)
  nolvo_boot_test(net_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/net-peers.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/net-peers.sh"
      --expect "^ip-status 0$"
      --expect "^2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel "
      --expect "^proc-net-dev-eth0 1$"
      --expect "^lspci-lists-every-function$"
      --expect "^attrs 0x10ec 0x8139 0x020000 0x20 \\(null\\) 1 1 $"
      --expect "^resource-lines 13$"
      --expect "^pci:v000010ECd00008139sv00001AF4sd00001100bc02sc00i00$"
      --expect "^enable-busy$"
      --expect "^lspci-status 0$"
      --expect "^00:03\\.0 Class \\[0200\\]: Device \\[10ec:8139\\] \\(rev 20\\)$"
      --expect "^root-config-lines 16$"
      --expect "^user-config-lines 4$"
      --expect "^net-peers-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

  # Debian's tc on the RTL-8139C+ and lo (user/scripts/tc-peers.sh), with
  # the module loader's stand-in logging the kinds asked for.
  set(NOLVO_TC_PEERS_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/tc-peers.sh)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/tc-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/tc-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/tc-peers.sh=${NOLVO_TC_PEERS_SCRIPT}
              bin/ip=${NOLVO_NET_PEERS}/bin/ip sbin/tc=${NOLVO_NET_PEERS}/sbin/tc
              sbin/modprobe=${PROJECT_BINARY_DIR}/user/modprobe
              lib/i386-linux-gnu=${NOLVO_NET_PEERS}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3 dev/kmsg=char:1:11
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TC_PEERS_SCRIPT} ${NOLVO_NET_PEERS}/libs.done ${PROJECT_BINARY_DIR}/user/modprobe
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(tc_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/tc-peers.cpio.gz)
  nolvo_boot_test(tc_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/tc-peers.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/tc-peers.sh"
      --expect "^up qdisc fq_codel 0: root refcnt 2 limit 10240p flows 1024 quantum 1514 target 5ms interval 100ms memory_limit 4Mb ecn drop_batch 64 $"
      --expect "^lo qdisc noqueue 0: root refcnt 2 $"
      --expect "^replace-fq_codel 0$"
      --expect "^fq_codel qdisc fq_codel 8001: root refcnt 2 limit 100p flows 1024 quantum 1514 target 2ms interval 100ms "
      --expect "^pfifo qdisc pfifo 8002: root refcnt 2 limit 50p$"
      --expect "^bfifo qdisc bfifo 8003: root refcnt 2 limit 10000b$"
      --expect "^blackhole qdisc blackhole 8004: root refcnt 2 $"
      --expect "^replace-stab 0$"
      --expect "^stab qdisc pfifo 8005: root refcnt 2 limit 20p.*overhead 24"
      --expect "^replace-est 0$"
      --expect "^est qdisc pfifo 8005: root refcnt 2 limit 30p .* rate 0bit 0pps "
      --expect "^del 0$"
      --expect "^back qdisc fq_codel 0: root refcnt 2 limit 10240p "
      --expect "^stats  Sent [0-9]+ bytes [0-9]+ pkt \\(dropped 0, overlimits 0 requeues 0\\) $"
      --expect "^stats   maxpacket 0 drop_overlimit 0 new_flow_count 0 ecn_mark 0$"
      --expect "^stats   new_flows_len 0 old_flows_len 0$"
      --expect "^classes-status 0$"
      --expect "^del-default Error: Cannot delete qdisc with handle of zero\\.$"
      --expect "^add-over Error: NLM_F_REPLACE needed to override\\.$"
      --expect "^changed qdisc pfifo 1: root refcnt 2 limit 7p$"
      --expect "^child RTNETLINK answers: Operation not supported$"
      --expect "^mq RTNETLINK answers: Operation not supported$"
      --expect "^unknown Error: Specified qdisc kind is unknown\\.$"
      --expect "^modprobe-log 1$"
      --expect "^user RTNETLINK answers: Operation not permitted$"
      --expect "^psched 000003e8 00000040 000f4240 3b9aca00$"
      --expect "^tc-peers-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")

  # Debian's tc driving filters, chains and actions through the test kinds
  # (user/scripts/tc-filter-peers.sh).
  set(NOLVO_TC_FILTER_PEERS_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/tc-filter-peers.sh)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/tc-filter-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/tc-filter-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/tc-filter-peers.sh=${NOLVO_TC_FILTER_PEERS_SCRIPT}
              bin/ip=${NOLVO_NET_PEERS}/bin/ip sbin/tc=${NOLVO_NET_PEERS}/sbin/tc
              sbin/modprobe=${PROJECT_BINARY_DIR}/user/modprobe
              lib/i386-linux-gnu=${NOLVO_NET_PEERS}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3 dev/kmsg=char:1:11
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TC_FILTER_PEERS_SCRIPT} ${NOLVO_NET_PEERS}/libs.done ${PROJECT_BINARY_DIR}/user/modprobe
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(tc_filter_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/tc-filter-peers.cpio.gz)
  nolvo_boot_test(tc_filter_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/tc-filter-peers.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet tc_test_kinds -- /t/tc-filter-peers.sh"
      --expect "^no-handle Error: Parent Qdisc doesn't exists\\.$"
      --expect "^handle 0$"
      --expect "^filter-add 0$"
      --expect "^fshow filter parent 1: protocol ip pref 1 matchall chain 0 $"
      --expect "^fshow filter parent 1: protocol ip pref 1 matchall chain 0 handle 0x1 flowid 1:7 $"
      --expect "^fshow \taction order 1: gact action pass$"
      --expect "^fshow \t index 1 ref 1 bind 1$"
      --expect "^fget filter parent 1: protocol ip pref 1 matchall chain 0 handle 0x1 flowid 1:7 $"
      --expect "^filter-del 0$"
      --expect "^after-del 0$"
      --expect "^act-add-2 0$"
      --expect "^act-add-5 0$"
      --expect "^bind-5 0$"
      --expect "^als total acts 2$"
      --expect "^als \t index 2 ref 1 bind 0 installed"
      --expect "^als \tSent 0 bytes 0 pkt \\(dropped 0, overlimits 0 requeues 0\\) $"
      --expect "^als \t index 5 ref 2 bind 1 installed"
      --expect "^del-bound Error: Failed to delete TC action\\.$"
      --expect "^get-missing Error: TC action with specified index not found\\.$"
      --expect "^flush1 Warning: Unable to flush all TC actions\\.$"
      --expect "^filter-del-2 0$"
      --expect "^survivor total acts 1$"
      --expect "^survivor \t index 5 ref 1 bind 0$"
      --expect "^after-flush 0$"
      --expect "^chain-add 0$"
      --expect "^chain-again Error: Filter chain already exists\\.$"
      --expect "^cshow chain parent 1: chain 3 $"
      --expect "^cget chain parent 1: chain 3 $"
      --expect "^chain-del 0$"
      --expect "^cget-gone Error: Cannot find specified filter chain\\.$"
      --expect "^unknown Error: TC classifier not found\\.$"
      --expect "^modprobe-log 1$"
      --expect "^log matchall: attr 1 len 4$"
      --expect "^log matchall: attr 2 len 44$"
      --expect "^log gact: attr 2 len 20$"
      --expect "^tc-filter-peers-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()

# XDP attachment: Debian's iproute2 detaches programs from lo in every mode
# over routing netlink, and its detailed listing shows none attached.
set(NOLVO_IPROUTE2_XDP ${PROJECT_SOURCE_DIR}/user/scripts/iproute2-xdp.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/iproute2-xdp.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/iproute2-xdp.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/iproute2-xdp.sh=${NOLVO_IPROUTE2_XDP}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_IPROUTE2_XDP} ${NOLVO_IPROUTE2}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(iproute2_xdp_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/iproute2-xdp.cpio.gz)
  nolvo_boot_test(iproute2_xdp --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/iproute2-xdp.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/iproute2-xdp.sh"
      --expect "^generic-off 0$" --expect "^drv-off 0$" --expect "^offload-off 0$" --expect "^any-off 0$"
      --expect "^0\niproute2-xdp-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
