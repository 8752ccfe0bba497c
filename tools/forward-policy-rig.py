#!/usr/bin/env python3
"""Boots one guest as a router between two network namespaces of its own,
wired as forward-rig.py (user/scripts/forward-policy-rig.sh), with policy
rules on the router and a link of MTU 1000 toward A.  After the runner's
own checks pass, the dumps of the router's side of each wire are read:

- none of the echo requests A sends from 10.1.0.3 (blackholed by a rule)
  reaches B, neither beside those A sends from 10.1.0.2 nor while A's
  acknowledgements of a TCP transfer from B fill the router's receive
  batches, while those from 10.1.0.2 all cross;
- the datagram to B's UDP port 19 (blackholed by a protocol and port rule)
  stays on A's wire, the one to port 20 crosses once;
- B's TCP segments, without don't-fragment and longer than 1000 bytes on
  B's wire, leave toward A in packets of at most 1000 bytes with right
  header sums, some of them fragments.

  unshare -n forward-policy-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct
import sys

import netrig

A2 = bytes([10, 1, 0, 2])
A3 = bytes([10, 1, 0, 3])
B_IP = bytes([10, 2, 0, 2])


def fields(ip):
    """(source, destination, protocol, total length, fragment word, transport bytes) of an IPv4 packet."""
    ihl = (ip[0] & 15) * 4
    total, frag = struct.unpack_from("!H", ip, 2)[0], struct.unpack_from("!H", ip, 6)[0]
    return ip[12:16], ip[16:20], ip[9], total, frag, ip[ihl:]


def echo_requests(pkts, src):
    return [p for p in pkts if p[0] == src and p[1] == B_IP and p[2] == 1 and not p[4] & 0x1FFF and p[5][:1] == b"\x08"]


def datagrams(pkts, port):
    return [p for p in pkts if p[0] == A2 and p[1] == B_IP and p[2] == 17 and not p[4] & 0x1FFF
            and len(p[5]) >= 4 and struct.unpack_from("!H", p[5], 2)[0] == port]


def check(a_path, b_path):
    a_raw, b_raw = list(netrig.ipv4_packets(a_path)), list(netrig.ipv4_packets(b_path))
    a, b = [fields(ip) for ip in a_raw], [fields(ip) for ip in b_raw]
    failures = []

    sent3, crossed3 = len(echo_requests(a, A3)), len(echo_requests(b, A3))
    sent2, crossed2 = len(echo_requests(a, A2)), len(echo_requests(b, A2))
    print("pcap: echo requests from 10.1.0.3: %d sent, %d crossed; from 10.1.0.2: %d sent, %d crossed"
          % (sent3, crossed3, sent2, crossed2))
    if sent3 < 20 or crossed3:
        failures.append("no echo request from the blackholed 10.1.0.3 across the router")
    if sent2 < 20 or crossed2 < 20:
        failures.append("the echo requests from 10.1.0.2 across the router")

    counts = [(len(datagrams(a, port)), len(datagrams(b, port))) for port in (19, 20)]
    print("pcap: datagrams to port 19: %d sent, %d crossed; to port 20: %d sent, %d crossed"
          % (counts[0] + counts[1]))
    if counts[0][0] < 1 or counts[0][1]:
        failures.append("no datagram to the blackholed port 19 across the router")
    if counts[1] != (1, 1):
        failures.append("one datagram to port 20 across the router")

    long_from_b = [p for p in b if p[0] == B_IP and p[2] == 6 and p[3] > 1000 and not p[4] & 0x4000]
    to_a = [(p, ip) for p, ip in zip(a, a_raw) if p[0] == B_IP and p[1] == A2 and p[2] == 6]
    too_long = [p for p, _ in to_a if p[3] > 1000]
    fragments = [p for p, _ in to_a if p[4] & 0x3FFF]
    bad_sums = [1 for _, ip in to_a if netrig.csum(ip[:(ip[0] & 15) * 4]) != 0xFFFF]
    print("pcap: %d TCP segments from B longer than 1000 without DF; toward A %d packets, %d longer than 1000, "
          "%d fragments, %d wrong header sums" % (len(long_from_b), len(to_a), len(too_long), len(fragments),
                                                 len(bad_sums)))
    if not long_from_b or not to_a or too_long or not fragments or bad_sums:
        failures.append("B's long segments toward A in packets that fit the MTU of 1000")
    return failures


def main():
    return netrig.crossed_rig(check, 0x02, (0, 2), "the router's frames are right")


if __name__ == "__main__":
    sys.exit(main())
