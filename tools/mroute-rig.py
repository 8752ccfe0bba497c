#!/usr/bin/env python3
"""Boots one guest as a multicast router between two network namespaces of
its own (the wiring of forward-rig.py: four RTL-8139 NICs, eth0 wired to
eth1 and eth2 to eth3 by pairs of QEMU dgram links on 127.0.0.1, QEMU
dumping the router's side of each wire).  The guest script runs smcrouted
with a route for (10.1.0.2, 239.1.1.1) from eth0 to eth2.  After the
runner's own checks pass, the dumps are read:

- the datagrams A sent to 239.1.1.1 with TTL 2 left toward B with TTL 1,
  the same identification and a right header sum;
- none of the datagrams to 239.2.2.2 (no route) reached B's wire.

  unshare -n mroute-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

A_IP = bytes([10, 1, 0, 2])
ROUTED = bytes([239, 1, 1, 1])
UNROUTED = bytes([239, 2, 2, 2])


def udp_datagrams(path, dst):
    """(identification, ttl, sum right) of the UDP datagrams from A to dst."""
    out = []
    for ip in netrig.ipv4_packets(path):
        ihl = (ip[0] & 15) * 4
        if ip[0] >> 4 != 4 or len(ip) < ihl or ip[9] != 17 or ip[12:16] != A_IP or ip[16:20] != dst:
            continue
        out.append((struct.unpack_from("!H", ip, 4)[0], ip[8], netrig.csum(ip[:ihl]) == 0xFFFF))
    return out


def check(a_path, b_path):
    failures = []
    sent = udp_datagrams(a_path, ROUTED)
    crossed = udp_datagrams(b_path, ROUTED)
    by_id = {d[0]: d for d in sent}
    good = [d for d in crossed if d[0] in by_id and by_id[d[0]][1] == 2 and d[1] == 1 and d[2]]
    print("pcap: %d datagrams to 239.1.1.1 from A, %d forwarded toward B with TTL 1" % (len(sent), len(good)))
    if len(sent) < 3 or len(good) < 3:
        failures.append("three datagrams to 239.1.1.1 forwarded with TTL 2 -> 1")
    stray = udp_datagrams(b_path, UNROUTED)
    print("pcap: %d datagrams to 239.2.2.2 on B's wire" % len(stray))
    if stray:
        failures.append("no datagram of the unrouted flow toward B")
    return failures


def main():
    return netrig.crossed_rig(check, 0x05, (0, 2), "the router forwarded by the daemon's route")


if __name__ == "__main__":
    sys.exit(main())
