#!/usr/bin/env python3
"""Boots one guest as an IPv6 router between two network namespaces of its
own (user/scripts/forward6-rig.sh): four RTL-8139 NICs, eth0 wired to eth1
and eth2 to eth3 by pairs of QEMU dgram links on 127.0.0.1, QEMU dumping
the router's side of each wire.  After the runner's own checks pass, the
dumps are read:

- every IPv6 packet the router forwarded (seen on both wires) left with a
  hop limit one less than it came with;
- A's big echo requests crossed as fragments at offsets 0, 181 and 362 (in
  8-byte units) with one identification each;
- the router answered a 1500-byte packet toward B with Packet Too Big
  carrying the MTU 1400;
- traceroute6's UDP probes were answered with Time Exceeded from the
  router's fd01::1 and with Port Unreachable from B.

  unshare -n forward6-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

A_IP = bytes.fromhex("fd010000000000000000000000000002")
B_IP = bytes.fromhex("fd020000000000000000000000000002")
ROUTER_A_IP = bytes.fromhex("fd010000000000000000000000000001")


def packets(path):
    """The IPv6 packets of a dump: (source, destination, next header, hop limit, the packet)."""
    out = []
    for fr in netrig.frames(path):
        if len(fr) < 54 or struct.unpack_from("!H", fr, 12)[0] != 0x86DD:
            continue
        ip = fr[14:]
        if ip[0] >> 4 != 6:
            continue
        out.append((ip[8:24], ip[24:40], ip[6], ip[7], ip))
    return out


def check(a_path, b_path):
    a, b = packets(a_path), packets(b_path)
    failures = []
    b_bodies = {}
    for p in b:
        b_bodies.setdefault((p[0], p[1], p[4][8:]), p)
    forwarded = wrong_hops = 0
    for p in a:
        if p[0] == A_IP and p[1] == B_IP:
            q = b_bodies.get((p[0], p[1], p[4][8:]))
            if q:
                forwarded += 1
                wrong_hops += q[3] != p[3] - 1
    print("pcap: %d packets from A forwarded to B, %d with a wrong hop limit" % (forwarded, wrong_hops))
    if not forwarded or wrong_hops:
        failures.append("forwarded packets with their hop limit one less")

    offsets = {}
    for p in a:
        ip = p[4]
        if p[0] == A_IP and p[1] == B_IP and p[2] == 44 and len(ip) >= 48:
            frag, ident = struct.unpack_from("!HI", ip, 42)
            offsets.setdefault(ident, set()).add(frag >> 3)
    full = [i for i, offs in offsets.items() if offs == {0, 181, 362}]
    print("pcap: %d big requests as fragments 0, 181, 362" % len(full))
    if len(full) < 2:
        failures.append("two big requests as fragments 0, 181, 362")

    # traceroute6's probes: the router answers the hop-limit-1 ones with Time
    # Exceeded (type 3 code 0) from its own address toward A, and B answers
    # those that reach it with Port Unreachable (type 1 code 4); both quote
    # the UDP probe sent to B.
    answers = {}
    for p in a:
        ip = p[4]
        if p[1] == A_IP and p[2] == 58 and len(ip) >= 88 and ip[48 + 6] == 17 and ip[48 + 24:48 + 40] == B_IP:
            answers[(p[0], ip[40], ip[41])] = answers.get((p[0], ip[40], ip[41]), 0) + 1
    exceeded, unreachable = answers.get((ROUTER_A_IP, 3, 0), 0), answers.get((B_IP, 1, 4), 0)
    print("pcap: %d time exceeded from fd01::1, %d port unreachable from fd02::2" % (exceeded, unreachable))
    if not exceeded or not unreachable:
        failures.append("traceroute6 answered by the router's time exceeded and B's port unreachable")

    too_big = 0
    for p in a:
        ip = p[4]
        if p[0] == ROUTER_A_IP and p[1] == A_IP and p[2] == 58 and len(ip) >= 48:
            if ip[40] == 2 and ip[41] == 0 and struct.unpack_from("!I", ip, 44)[0] == 1400:
                too_big += 1
    print("pcap: %d Packet Too Big messages with MTU 1400" % too_big)
    if not too_big:
        failures.append("Packet Too Big with MTU 1400 from fd01::1")
    return failures


def main():
    return netrig.crossed_rig(check, 0x06, (0, 2), "the router's IPv6 frames are right")


if __name__ == "__main__":
    sys.exit(main())
