#!/usr/bin/env python3
"""Boots one guest as an IPv6 router between two network namespaces of its
own (user/scripts/seg6-rig.sh), wired and dumped as the IPv6 router rig
(tools/forward6-rig.py).  After the runner's own checks pass, the dump of
the router's side of the wire toward B is read for segment-routing headers:

- A's echo requests to fd03::5 left encapsulated from the tunnel source
  fc00::1 to fd02::2, with a header of one segment (fd02::2, none left)
  followed by the original packet;
- the router's own echo requests to fd03::6 left encapsulated the same way,
  and so did its IPv4 echo requests to 10.9.0.5 (next header 4);
- A's requests to fd04::5 left for fc02::100 with one segment left, and B's
  End action sent them back with none left and destination fd01::2.

  unshare -n seg6-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig


def addr(text):
    """An IPv6 address of the form "fd02::2" (one "::" at most), as 16 bytes."""
    head, _, tail = text.partition("::")
    h = [int(g, 16) for g in head.split(":") if g]
    t = [int(g, 16) for g in tail.split(":") if g]
    return struct.pack("!8H", *(h + [0] * (8 - len(h) - len(t)) + t))


def srh_packets(path):
    """The IPv6 packets of a dump with a segment-routing header right after the IPv6 header:
    (source, destination, segments left, segment list, the inner packet)."""
    out = []
    for fr in netrig.frames(path):
        if len(fr) < 14 + 40 + 8 or struct.unpack_from("!H", fr, 12)[0] != 0x86DD:
            continue
        ip = fr[14:]
        if ip[0] >> 4 != 6 or ip[6] != 43 or ip[42] != 4:
            continue
        hlen = (ip[41] + 1) * 8
        last = ip[44]
        if len(ip) < 40 + hlen or 8 + 16 * (last + 1) > hlen:
            continue
        segs = [ip[48 + 16 * i:64 + 16 * i] for i in range(last + 1)]
        out.append((ip[8:24], ip[24:40], ip[43], segs, ip[40], ip[40 + hlen:]))
    return out


def check(a_path, b_path):
    pkts = srh_packets(b_path)
    failures = []
    tunsrc, b, end_sid, a = addr("fc00::1"), addr("fd02::2"), addr("fc02::100"), addr("fd01::2")

    def inner_to(p, dst):
        return p[4] == 41 and len(p[5]) >= 40 and p[5][24:40] == addr(dst)

    one = [p for p in pkts if p[0] == tunsrc and p[1] == b and p[2] == 0 and p[3] == [b] and inner_to(p, "fd03::5")]
    print("pcap: %d encapsulated requests from A to fd02::2 with segment list [fd02::2]" % len(one))
    if not one:
        failures.append("A's requests encapsulated from fc00::1 with one segment")
    own = [p for p in pkts if p[0] == tunsrc and p[1] == b and p[3] == [b] and inner_to(p, "fd03::6")]
    print("pcap: %d of the router's own requests encapsulated" % len(own))
    if not own:
        failures.append("the router's own requests encapsulated")
    four = [p for p in pkts if p[0] == tunsrc and p[1] == b and p[3] == [b] and p[4] == 4 and len(p[5]) >= 20
            and p[5][16:20] == bytes([10, 9, 0, 5])]
    print("pcap: %d of the router's own IPv4 requests encapsulated" % len(four))
    if not four:
        failures.append("the router's own IPv4 requests encapsulated")
    towards = [p for p in pkts if p[1] == end_sid and p[2] == 1 and p[3] == [a, end_sid] and inner_to(p, "fd04::5")]
    back = [p for p in pkts if p[1] == a and p[2] == 0 and p[3] == [a, end_sid] and inner_to(p, "fd04::5")]
    print("pcap: %d requests toward B's End segment, %d back from it advanced" % (len(towards), len(back)))
    if not towards:
        failures.append("requests toward fc02::100 with one segment left")
    if not back:
        failures.append("requests advanced by End: none left, destination fd01::2")
    return failures


def main():
    return netrig.crossed_rig(check, 0x07, (0, 2), "the segment-routing headers are right")


if __name__ == "__main__":
    sys.exit(main())
