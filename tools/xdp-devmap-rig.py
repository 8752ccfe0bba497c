#!/usr/bin/env python3
"""Boots the guest with eth0 (RTL-8139C+) on QEMU's user network and eth1
(RTL-8139C+) on a dgram link to a port nobody reads, QEMU dumping eth1,
passes the runner's checks through, and checks that eth1's dump holds the
gateway's ICMP echo replies (10.0.2.2 to 10.0.2.15) that the guest's XDP
program redirected there through a device map.

  unshare -n xdp-devmap-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import sys

import netrig

GATEWAY = bytes([10, 0, 2, 2])
GUEST = bytes([10, 0, 2, 15])


def echo_replies(path):
    n = 0
    for f in netrig.frames(path):
        if len(f) < 42 or f[12:14] != b"\x08\x00" or f[23] != 1:
            continue
        if f[26:30] == GATEWAY and f[30:34] == GUEST and f[34] == 0:
            n += 1
    return n


def main():
    args, rest = netrig.rig_args(netrig.rig_parser())
    netrig.lo_up()
    ports = netrig.free_ports(2)
    dumps = netrig.dump_files(["-eth1.pcap"])
    qemu = ["-nic none",
            "-device rtl8139,netdev=n0,mac=52:54:00:00:07:00,addr=0x4", "-netdev user,id=n0",
            "-device rtl8139,netdev=n1,mac=52:54:00:00:07:01,addr=0x5",
            "-netdev dgram,id=n1,local.type=inet,local.host=127.0.0.1,local.port=%d,"
            "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (ports[0], ports[1]),
            "-object filter-dump,id=d1,netdev=n1,file=%s" % dumps[0]]
    n = netrig.boot_checked(args, rest, qemu, dumps, echo_replies)
    if n is None:
        return 1
    print("pcap: %d redirected echo replies on eth1" % n)
    if n < 1:
        print("pcap: missing the redirected echo replies on eth1")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
