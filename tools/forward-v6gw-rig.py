#!/usr/bin/env python3
"""Boots one guest as a router between two network namespaces of its own
(user/scripts/forward-v6gw-rig.sh), wired as tools/forward-rig.py: the
router sends IPv4 toward B through B's IPv6 address as the gateway, by a
nexthop object of family 10 (10.50.0.0/16) and by a route "via inet6"
(10.60.0.0/16).  After the runner's own checks pass, the dump of the
router's side of the wire toward B is read:

- every frame whose payload is an IPv4 header (version 4) left with the
  ethertype 0800, none with 86dd;
- A's echo requests to 10.50.0.9 and 10.60.0.9 (ten each) crossed, each
  addressed to B's link address, the one neighbour discovery learned for
  the gateway.

  unshare -n forward-v6gw-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

MAC_BYTE = 0x08
B_MAC = bytes([0x52, 0x54, 0x00, 0x00, MAC_BYTE, 0x03])
A_IP = bytes([10, 1, 0, 2])
TARGETS = {bytes([10, 50, 0, 9]): "nexthop object", bytes([10, 60, 0, 9]): "via inet6"}


def check(a_path, b_path):
    failures = []
    wrong_type = 0
    requests = {dst: 0 for dst in TARGETS}
    elsewhere = 0
    for fr in netrig.frames(b_path):
        if len(fr) < 34 or fr[14] >> 4 != 4:
            continue
        ethertype = struct.unpack_from("!H", fr, 12)[0]
        ip = fr[14:]
        src, dst = ip[12:16], ip[16:20]
        if src != A_IP or dst not in TARGETS:
            continue
        if ethertype != 0x0800:
            wrong_type += 1
            continue
        ihl = (ip[0] & 15) * 4
        if ip[9] == 1 and len(ip) > ihl and ip[ihl] == 8:
            requests[dst] += 1
            elsewhere += fr[0:6] != B_MAC
    print("pcap: %d IPv4 frames toward B with another ethertype than 0800" % wrong_type)
    if wrong_type:
        failures.append("every IPv4 frame toward B with the ethertype 0800")
    for dst, what in TARGETS.items():
        print("pcap: %d echo requests to %s (%s) crossed" % (requests[dst], ".".join(map(str, dst)), what))
        if requests[dst] < 10:
            failures.append("ten echo requests to %s through the %s" % (".".join(map(str, dst)), what))
    if elsewhere:
        print("pcap: %d of them to another link address than B's" % elsewhere)
        failures.append("the requests addressed to B's link address")
    return failures


def main():
    return netrig.crossed_rig(check, MAC_BYTE, (0, 2), "IPv4 left through the IPv6 gateway as IPv4")


if __name__ == "__main__":
    sys.exit(main())
