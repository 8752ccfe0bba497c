#!/usr/bin/env python3
"""Runs the RTL-8139C+ suite with QEMU dumping the NIC's traffic to a pcap
file, then checks the dump: the ARP request and DHCP discover the kernel
sent with slirp's reply and offer, every frame of the 200-frame burst, the
UDP checksum the chip filled in, the three segments the chip cut from one
3000-byte TCP frame, the VLAN tag the chip inserted, and the frames the
qdisc held while the transmit queue was stopped, sent in order at the wake;
the console shows the driver's banner and probe line.
With --plain the chip is driven by 8139too (the test build's switch hands
it over) and only the probe line, the ARP, DHCP and burst frames are
checked: the offloads and the held frames are 8139cp's.

  rtl8139cp-pcap.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf [--plain]
"""
import argparse
import os
import struct
import sys
import tempfile

import netrig

OUR_MAC = bytes.fromhex("525400123456")
SLIRP_MAC = bytes.fromhex("52550a000202")


def ipv4(frame):
    """(ip header, payload) of an untagged or tagged IPv4 frame, or None."""
    etype = struct.unpack_from("!H", frame, 12)[0]
    off = 14
    if etype == 0x8100:
        etype = struct.unpack_from("!H", frame, 16)[0]
        off = 18
    if etype != 0x0800:
        return None
    ihl = (frame[off] & 0xF) * 4
    total = struct.unpack_from("!H", frame, off + 2)[0]
    return frame[off:off + ihl], frame[off + ihl:off + total]


def check(path, plain=False):
    failures = []
    arp_req = arp_rep = discover = offer = False
    burst = set()
    held = []
    csum_ok = None
    tso = []
    vlan = False
    for fr in netrig.frames(path):
        if len(fr) < 14:
            continue
        dst, src = fr[0:6], fr[6:12]
        etype = struct.unpack_from("!H", fr, 12)[0]
        if etype == 0x0806 and len(fr) >= 42:
            op = struct.unpack_from("!H", fr, 20)[0]
            if op == 1 and src == OUR_MAC:
                arp_req = True
            if op == 2 and src == SLIRP_MAC and fr[22:28] == SLIRP_MAC:
                arp_rep = True
            continue
        if etype == 0x8100 and len(fr) >= 18:
            tci = struct.unpack_from("!H", fr, 14)[0]
            if src == OUR_MAC and (tci & 0xFFF) == 5 and b"NOLVO-VLAN-TAG" in fr:
                vlan = True
        got = ipv4(fr)
        if not got:
            continue
        ip, l4 = got
        proto = ip[9]
        if proto == 17 and len(l4) >= 8:
            sport, dport, ulen, ucs = struct.unpack_from("!HHHH", l4)
            body = l4[8:ulen]
            if sport == 68 and dport == 67 and src == OUR_MAC and len(body) > 242 and body[242] == 1:
                discover = True
            if sport == 67 and dport == 68 and src == SLIRP_MAC and len(body) > 242 and body[242] == 2:
                if body[16:20] == bytes([10, 0, 2, 15]):
                    offer = True
            if body.startswith(b"NOLVO-BURST-"):
                burst.add(body[12:15])
            if body.startswith(b"NOLVO-HELD-"):
                held.append(body[11:].decode("ascii", "replace"))
            if body.startswith(b"NOLVO-CSUM-OFFLOAD"):
                pseudo = ip[12:20] + struct.pack("!BBH", 0, 17, ulen)
                csum_ok = ucs != 0 and netrig.csum(pseudo + l4[:ulen]) == 0xFFFF
        if proto == 6 and src == OUR_MAC and len(l4) >= 20:
            doff = (l4[12] >> 4) * 4
            body = l4[doff:]
            if body.startswith(b"NOLVO-TSO-"):
                tso.append(len(body))
    if not (arp_req and arp_rep):
        failures.append("ARP request %s, reply from slirp %s" % (arp_req, arp_rep))
    if not (discover and offer):
        failures.append("DHCP discover %s, offer of 10.0.2.15 %s" % (discover, offer))
    if len(burst) != 200:
        failures.append("burst: %d of 200 frames" % len(burst))
    if plain:
        return failures
    if not csum_ok:
        failures.append("UDP checksum from the offload: %s" % csum_ok)
    if tso != [1000, 1000, 1000]:
        failures.append("TCP segments from the 3000-byte frame: %s" % tso)
    if held != [str(i) for i in range(8)]:
        failures.append("frames held while the queue was stopped: %s" % held)
    if not vlan:
        failures.append("no frame with VLAN tag 5")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--pcap", help="check this dump instead of running QEMU")
    ap.add_argument("--results")
    ap.add_argument("--plain", action="store_true", help="8139too's suite: no offload checks")
    args = ap.parse_args()
    path = args.pcap
    tmp = None
    if not path:
        tmp = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False)
        tmp.close()
        path = tmp.name
        if args.plain:
            suite = ["--suite", "rtl8139too", "--cmdline", "rtl8139too_takes_cplus",
                     "--expect", r"RealTek RTL8139 at 0x\S+, 52:54:00:12:34:56, IRQ \d+"]
        else:
            suite = ["--suite", "rtl8139cp",
                     "--expect", r"8139cp: 8139cp: 10/100 PCI Ethernet driver v1\.3 \(Mar 22, 2004\)",
                     "--expect", r"RTL-8139C\+ at 0x\S+, 52:54:00:12:34:56, IRQ \d+"]
        rc = netrig.boot(args.runner, args.kernel,
                         suite + ["--timeout", "150",
                                  "--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0 "
                                  "-object filter-dump,id=d0,netdev=n0,file=" + path], args.results)
        if rc:
            print("pcap: the suite failed (%d)" % rc)
            return 1
    try:
        failures = check(path, args.plain)
    finally:
        if tmp:
            os.unlink(path)
    for f in failures:
        print("pcap: " + f)
    if not failures:
        print("pcap: all frames found")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
