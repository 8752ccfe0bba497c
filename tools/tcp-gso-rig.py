#!/usr/bin/env python3
"""Boots one guest with two RTL-8139C+ NICs wired to each other by a pair
of QEMU dgram links on 127.0.0.1 (eth0 in the initial namespace, eth1 in a
namespace of its own) and QEMU dumping eth0. The guest's script
(user/scripts/tcp-gso.sh) sends a file over TCP with MSS 48, in large
writes, so that the sender queues bursts many segments long:

  5001  over IPv6 through the 8139C+ (which segments only IPv4 itself)
  5002  over IPv6 with the card's segmentation offload turned off
  5003  over IPv4 with the card's segmentation offload turned off

After the runner's own checks pass, every data segment the dump shows on
each port carries at most 48 bytes and right checksums: the bursts were
cut in software.

  tcp-gso-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import struct

import netrig
from netrig import csum

MSS = 48
PORTS = {5001: "IPv6 through the 8139C+", 5002: "IPv6 without segmentation offload",
         5003: "IPv4 without segmentation offload"}


def tcp_of(frame):
    """(destination port, payload length, checksum right) of a TCP segment in an Ethernet frame, or None."""
    etype = struct.unpack_from("!H", frame, 12)[0]
    p = frame[14:]
    if etype == 0x86DD and len(p) >= 60 and p[6] == 6:
        plen = struct.unpack_from("!H", p, 4)[0]
        t = p[40:40 + plen]
        pseudo = p[8:40] + struct.pack("!IxxxB", len(t), 6)
    elif etype == 0x0800 and len(p) >= 40 and p[9] == 6:
        ihl, total = (p[0] & 15) * 4, struct.unpack_from("!H", p, 2)[0]
        t = p[ihl:total]
        pseudo = p[12:20] + struct.pack("!BBH", 0, 6, len(t))
    else:
        return None
    if len(t) < 20:
        return None
    dport = struct.unpack_from("!H", t, 2)[0]
    return dport, len(t) - (t[12] >> 4) * 4, csum(pseudo + t) == 0xFFFF


def check_dump(path):
    data = {port: 0 for port in PORTS}
    failures = []
    for frame in netrig.frames(path):
        seg = tcp_of(frame)
        if not seg or seg[0] not in PORTS or not seg[1]:
            continue
        port, length, sum_ok = seg
        data[port] += 1
        if length > MSS:
            failures.append("%s: a segment of %d bytes left eth0" % (PORTS[port], length))
        if not sum_ok:
            failures.append("%s: a segment with a wrong checksum left eth0" % PORTS[port])
    for port, n in data.items():
        if n < 1000:
            failures.append("%s: only %d data segments on the wire" % (PORTS[port], n))
    return sorted(set(failures))


def main():
    ap = netrig.rig_parser()
    args, rest = netrig.rig_args(ap)
    a, b = netrig.free_ports(2)
    dumps = netrig.dump_files(["-eth0.pcap"])
    qemu = ["-nic none"] + netrig.dgram_pair_nics(0x0a, ((a, b), (b, a)))
    qemu.append("-object filter-dump,id=d0,netdev=n0,file=%s" % dumps[0])
    failures = netrig.boot_checked(args, rest, qemu, dumps, check_dump)
    if failures is None:
        return 1
    for f in failures:
        print("pcap: " + f)
    if not failures:
        print("pcap: every burst cut to %d-byte segments with right checksums" % MSS)
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
