#!/usr/bin/env python3
"""Boots one guest as a VLAN-filtering bridge appliance between two network
namespaces of its own: four RTL-8139 NICs, eth0 wired to eth1 and eth2 to
eth3 by pairs of QEMU dgram links on 127.0.0.1 (local and remote ports
crossed), with QEMU dumping the appliance's side of each wire (eth1 toward
A, eth2 toward B).  The guest script moves eth0 into namespace A and eth3
into B.  After the runner's own checks pass, the dumps are read:

- A's echo requests to 10.0.10.3 and 10.0.10.1 arrive on eth1 untagged,
  and those to 10.0.10.3 leave eth2 tagged with VLAN 10;
- nothing on eth1 carries a VLAN tag, and no ARP of B's VLAN 20 subnet
  reaches it, though eth2 shows them tagged 20;
- A's echo requests to 10.0.20.3 leave eth2 tagged with VLAN 20 and a TTL
  one less (63);
- once eth2's drop-everything filter is in, A's 128-byte requests still
  reach eth1 but none leaves eth2.

  unshare -n bridge-appliance.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

A_IP = bytes([10, 0, 10, 2])
B10_IP = bytes([10, 0, 10, 3])
B20_IP = bytes([10, 0, 20, 3])
BR10_IP = bytes([10, 0, 10, 1])
VLAN20_NET = bytes([10, 0, 20])
DROPPED_LEN = 128  # the IPv4 length of the requests sent after the filter


def parse(fr):
    """(vid or None, ethertype, payload) of a frame; None when too short."""
    if len(fr) < 14:
        return None
    etype = struct.unpack_from("!H", fr, 12)[0]
    if etype == 0x8100:
        if len(fr) < 18:
            return None
        return struct.unpack_from("!H", fr, 14)[0] & 0xFFF, struct.unpack_from("!H", fr, 16)[0], fr[18:]
    return None, etype, fr[14:]


def echo_requests(path):
    """The ICMP echo requests of a dump: (vid, src, dst, ttl, IPv4 length)."""
    out = []
    for fr in netrig.frames(path):
        p = parse(fr)
        if not p or p[1] != 0x0800:
            continue
        ip = p[2]
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        if ip[9] != 1 or len(ip) < ihl + 8 or ip[ihl] != 8:
            continue
        out.append((p[0], ip[12:16], ip[16:20], ip[8], struct.unpack_from("!H", ip, 2)[0]))
    return out


def check(eth1_path, eth2_path):
    failures = []
    in1, out2 = echo_requests(eth1_path), echo_requests(eth2_path)

    def count(reqs, dst, vid, ttl=None, length=None):
        return sum(1 for r in reqs if r[1] == A_IP and r[2] == dst and r[0] == vid
                   and (ttl is None or r[3] == ttl) and (length is None or r[4] == length))

    cases = [
        # (what, requests, destination, tag, TTL, length, at least)
        ("A's requests to 10.0.10.3 untagged on eth1", in1, B10_IP, None, 64, None, 3),
        ("A's requests to 10.0.10.1 untagged on eth1", in1, BR10_IP, None, 64, None, 3),
        ("A's requests to 10.0.10.3 tagged 10 on eth2", out2, B10_IP, 10, 64, None, 3),
        ("A's requests to 10.0.20.3 untagged on eth1", in1, B20_IP, None, 64, 84, 3),
        ("A's requests to 10.0.20.3 tagged 20 with TTL 63 on eth2", out2, B20_IP, 20, 63, 84, 3),
        ("A's requests after the filter on eth1", in1, B20_IP, None, 64, DROPPED_LEN, 3),
    ]
    for what, reqs, dst, vid, ttl, length, least in cases:
        n = count(reqs, dst, vid, ttl, length)
        print("pcap: %d x %s" % (n, what))
        if n < least:
            failures.append(what)

    # Nothing else of A's: no request of A's leaves eth2 untagged or in the
    # wrong VLAN, none to 10.0.20.3 keeps its TTL, and none sent after the
    # filter leaves eth2 at all.
    stray = [r for r in out2 if r[1] == A_IP and (
        r[0] != (20 if r[2] == B20_IP else 10) or (r[2] == B20_IP and r[3] != 63) or r[4] == DROPPED_LEN)]
    print("pcap: %d stray requests of A's on eth2" % len(stray))
    if stray:
        failures.append("no request of A's on eth2 untagged, in the wrong VLAN, with its TTL or after the filter")

    def arp20(p):
        return p[1] == 0x0806 and len(p[2]) >= 28 and (p[2][14:17] == VLAN20_NET or p[2][24:27] == VLAN20_NET)

    # B's ARP for its gateway is a VLAN 20 broadcast: seen tagged on eth2,
    # never flooded to eth1.
    arp20_eth2 = sum(1 for fr in netrig.frames(eth2_path) if (p := parse(fr)) and p[0] == 20 and arp20(p))
    tagged = arp20_eth1 = 0
    for fr in netrig.frames(eth1_path):
        p = parse(fr)
        if not p:
            continue
        tagged += p[0] is not None or p[1] == 0x8100
        arp20_eth1 += arp20(p)
    print("pcap: %d ARP of 10.0.20.0/24 tagged 20 on eth2" % arp20_eth2)
    print("pcap: %d tagged frames and %d ARP of 10.0.20.0/24 on eth1" % (tagged, arp20_eth1))
    if not arp20_eth2:
        failures.append("VLAN 20's ARP tagged 20 on eth2")
    if tagged or arp20_eth1:
        failures.append("eth1 free of tags and of VLAN 20's ARP")
    return failures


def main():
    return netrig.crossed_rig(check, 0x02, (1, 2), "the appliance's frames are right")


if __name__ == "__main__":
    sys.exit(main())
