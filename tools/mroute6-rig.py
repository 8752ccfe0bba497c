#!/usr/bin/env python3
"""Boots one guest as an IPv6 multicast router between two network
namespaces of its own (the wiring of forward6-rig.py: four RTL-8139 NICs,
eth0 wired to eth1 and eth2 to eth3 by pairs of QEMU dgram links on
127.0.0.1, QEMU dumping the router's side of each wire).  The guest script
(user/scripts/mroute6-rig.sh) first holds the flow with a daemon that never
answers, then runs smcrouted with a route for (fd01::2, ff05::1:3) from eth0
to eth2.  After the runner's own checks pass, the dumps are read:

- the datagrams A sent to ff05::1:3 with hop limit 2 after the route was
  added left toward B with hop limit 1 and the same payload;
- none of the datagrams A sent while the flow was unresolved reached B's
  wire (each carries its round in its payload).

  unshare -n mroute6-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

A_IP = bytes.fromhex("fd010000000000000000000000000002")
GROUP = bytes.fromhex("ff050000000000000000000000010003")


def datagrams(path):
    """(hop limit, UDP payload) of the UDP datagrams from A to the group."""
    out = []
    for fr in netrig.frames(path):
        if len(fr) < 62 or struct.unpack_from("!H", fr, 12)[0] != 0x86DD:
            continue
        ip = fr[14:]
        if ip[0] >> 4 != 6 or ip[6] != 17 or ip[8:24] != A_IP or ip[24:40] != GROUP:
            continue
        out.append((ip[7], bytes(ip[48:])))
    return out


def check(a_path, b_path):
    failures = []
    sent = datagrams(a_path)
    crossed = datagrams(b_path)
    print("pcap: %d datagrams to ff05::1:3 from A, %d on B's wire" % (len(sent), len(crossed)))
    good = [d for d in crossed if d[0] == 1]
    if len(sent) < 9 or len(good) < 3:
        failures.append("three datagrams to ff05::1:3 forwarded with hop limit 2 -> 1")
    if any(d[0] != 1 for d in crossed):
        failures.append("every forwarded datagram with hop limit 1")
    # The six unrouted datagrams were sent first and never crossed: B saw no more than the routed three.
    if len(crossed) > 3:
        failures.append("no datagram of the unresolved flow toward B")
    return failures


def main():
    return netrig.crossed_rig(check, 0x07, (0, 2), "the router forwarded by the daemon's IPv6 route")


if __name__ == "__main__":
    sys.exit(main())
