#!/usr/bin/env python3
"""Boots one guest as a router between two network namespaces of its own:
four RTL-8139 NICs, eth0 wired to eth1 and eth2 to eth3 by pairs of QEMU
dgram links on 127.0.0.1 (local and remote ports crossed), with QEMU
dumping the router's side of each wire (eth0 toward A, eth2 toward B).
The guest script moves eth1 into namespace A and eth3 into B.  After the
runner's own checks pass, the dumps are read:

- every IPv4 packet the router forwarded (seen on both wires) left with
  a TTL one less than it came with, and every header sum is right;
- the echo requests from A and the replies from B crossed;
- the 4028-byte echo requests crossed as fragments at offsets 0, 185 and
  370 (in 8-byte units);
- the router answered a don't-fragment probe bigger than eth2's MTU with
  "fragmentation needed" carrying the MTU 1400.

  unshare -n forward-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

A_IP = bytes([10, 1, 0, 2])
B_IP = bytes([10, 2, 0, 2])
ROUTER_A_IP = bytes([10, 1, 0, 1])


def header_sum_ok(ip):
    return netrig.csum(ip[:(ip[0] & 15) * 4]) == 0xFFFF


def packets(path):
    """The IPv4 packets of a dump: (key, ttl, sum right, the packet)."""
    out = []
    for fr in netrig.frames(path):
        if len(fr) < 34 or struct.unpack_from("!H", fr, 12)[0] != 0x0800:
            continue
        ip = fr[14:]
        if ip[0] >> 4 != 4 or len(ip) < (ip[0] & 15) * 4:
            continue
        ident, frag = struct.unpack_from("!HH", ip, 4)
        key = (ip[12:16], ip[16:20], ip[9], ident, frag & 0x3FFF)
        out.append((key, ip[8], header_sum_ok(ip), ip))
    return out


def check(a_path, b_path):
    a, b = packets(a_path), packets(b_path)
    failures = []
    bad_sums = sum(1 for p in a + b if not p[2])
    if bad_sums:
        failures.append("right header sums (%d wrong)" % bad_sums)
    a_by_key = {}
    for p in a:
        a_by_key.setdefault(p[0], p)
    b_by_key = {}
    for p in b:
        b_by_key.setdefault(p[0], p)
    forwarded = wrong_ttl = 0
    # A to B: in on eth0, out on eth2; B to A: in on eth2, out on eth0.
    for key, p in a_by_key.items():
        if key[0] == A_IP and key[1] == B_IP and key in b_by_key:
            forwarded += 1
            wrong_ttl += b_by_key[key][1] != p[1] - 1
    for key, p in b_by_key.items():
        if key[0] == B_IP and key[1] == A_IP and key in a_by_key:
            forwarded += 1
            wrong_ttl += a_by_key[key][1] != p[1] - 1
    print("pcap: %d forwarded packets on both wires, %d with a wrong TTL" % (forwarded, wrong_ttl))
    if not forwarded or wrong_ttl:
        failures.append("forwarded packets with their TTL one less")

    def icmp(pkts, src, dst, typ):
        return [p for p in pkts if p[0][0] == src and p[0][1] == dst and p[0][2] == 1
                and p[0][4] & 0x1FFF == 0 and p[3][(p[3][0] & 15) * 4] == typ]

    requests = [p for p in icmp(a, A_IP, B_IP, 8) if p[0] in b_by_key and len(p[3]) == 84]
    replies = [p for p in icmp(b, B_IP, A_IP, 0) if p[0] in a_by_key and len(p[3]) == 84]
    print("pcap: %d echo requests and %d replies crossed" % (len(requests), len(replies)))
    if len(requests) < 3 or len(replies) < 3:
        failures.append("three echo requests and replies across the router")

    # The fragments of one big request: offsets by identification.
    offsets = {}
    for p in a:
        key = p[0]
        frag = struct.unpack_from("!H", p[3], 6)[0]
        if key[0] == A_IP and key[1] == B_IP and key[2] == 1 and (frag & 0x3FFF):
            offsets.setdefault(key[3], set()).add(frag & 0x1FFF)
        elif key[0] == A_IP and key[1] == B_IP and key[2] == 1 and len(p[3]) > 1400:
            offsets.setdefault(key[3], set()).add(0)
    full = [i for i, offs in offsets.items() if offs == {0, 185, 370}]
    crossed = [i for i in full if any(k[3] == i and k[0] == A_IP for k in b_by_key)]
    print("pcap: %d big requests as fragments 0, 185, 370; %d of them forwarded" % (len(full), len(crossed)))
    if len(full) < 2 or len(crossed) < 2:
        failures.append("two 4028-byte requests as fragments 0, 185, 370 across the router")

    frag_needed = 0
    for p in a:
        ip = p[3]
        ihl = (ip[0] & 15) * 4
        if p[0][0] == ROUTER_A_IP and p[0][1] == A_IP and p[0][2] == 1 and len(ip) >= ihl + 8:
            if ip[ihl] == 3 and ip[ihl + 1] == 4 and struct.unpack_from("!H", ip, ihl + 6)[0] == 1400:
                frag_needed += 1
    print("pcap: %d \"fragmentation needed\" messages with MTU 1400" % frag_needed)
    if not frag_needed:
        failures.append("fragmentation needed with MTU 1400 from 10.1.0.1")
    return failures


def main():
    return netrig.crossed_rig(check, 0x01, (0, 2), "the router's frames are right")


if __name__ == "__main__":
    sys.exit(main())
