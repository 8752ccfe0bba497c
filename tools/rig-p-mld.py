#!/usr/bin/env python3
"""A peer that watches the guest's multicast listener reports over IPv6.

The guest's eth0 (an RTL-8139C+ card) sits on a QEMU dgram link to this
script on 127.0.0.1. The guest brings eth0 up (its link-local address
joins its solicited-node group) and adds fd09::1/64 (another solicited-node
group); the peer collects every IPv6 frame and checks that:

  - MLDv2 reports (ICMPv6 type 143) go to ff02::16 with hop limit 1 and a
    hop-by-hop header carrying Router Alert 0 (bytes 3a 00 05 02 00 00 01
    00), with a right checksum;
  - the joins are CHANGE_TO_EXCLUDE records with no sources for
    ff02::1:ff12:3456 and ff02::1:ff00:1;
  - ff02::1 is never reported.

The guest's /proc/net/igmp6 must list both groups on eth0; once eth0
forwards, /proc/net/anycast6 lists fd09:: on eth0 with one user.

  rig-p-mld.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/user/rig-p-mld.cpio.gz
"""
import argparse
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import netrig
from netrig import csum

GUEST_MAC = bytes.fromhex("525400123456")
ALL_MLD_ROUTERS = socket.inet_pton(socket.AF_INET6, "ff02::16")
ALL_NODES = socket.inet_pton(socket.AF_INET6, "ff02::1")
SNODE_LL = socket.inet_pton(socket.AF_INET6, "ff02::1:ff12:3456")
SNODE_FD = socket.inet_pton(socket.AF_INET6, "ff02::1:ff00:1")
ROUTER_ALERT_HBH = bytes([58, 0, 5, 2, 0, 0, 1, 0])
CHANGE_TO_EXCLUDE = 4


class Report:
    """One MLDv2 report of the guest: its header facts and its records."""

    def __init__(self, p):
        self.dst, self.hop_limit = p[24:40], p[7]
        plen = struct.unpack_from("!H", p, 4)[0]
        self.router_alert = p[6] == 0 and p[40:48] == ROUTER_ALERT_HBH
        body = p[48:40 + plen]
        pseudo = p[8:40] + struct.pack("!IxxxB", len(body), 58)
        self.sum_ok = len(body) >= 8 and csum(pseudo + body) == 0xFFFF
        self.records = []  # (type, group, number of sources)
        off, n = 8, struct.unpack_from("!H", body, 6)[0] if len(body) >= 8 else 0
        for _ in range(n):
            if off + 20 > len(body):
                break
            rtype, aux, ns = struct.unpack_from("!BBH", body, off)
            self.records.append((rtype, body[off + 4:off + 20], ns))
            off += 20 + 16 * ns + 4 * aux


class Link:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.reports, self.other_mld = [], []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            frame, _ = self.sock.recvfrom(65536)
            if len(frame) < 14 + 48 or struct.unpack_from("!H", frame, 12)[0] != 0x86DD:
                continue
            p = frame[14:]
            if p[6] == 0 and p[40] == 58 and len(p) > 48:
                with self.lock:
                    if p[48] == 143:
                        self.reports.append(Report(p))
                    elif p[48] in (131, 132):
                        self.other_mld.append(p[48])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--results")
    args = ap.parse_args()
    link = Link()
    port = netrig.free_ports(1)[0]
    qargs = "-nic none" + netrig.dgram_nic(0, GUEST_MAC, port, link.sock.getsockname()[1])
    out = tempfile.TemporaryFile(mode="w+")
    cmd = netrig.guest_cmd(args, "boot.rig_p_mld", "rig-p-mld", 150, qargs)
    link.thread.start()
    rc = subprocess.call(cmd, stdout=out, stderr=subprocess.STDOUT)
    time.sleep(0.5)
    link.stop = True
    out.seek(0)
    text = out.read()
    sys.stdout.write(text)
    failures = []
    if rc:
        failures.append("the guest run failed (%d)" % rc)
    with link.lock:
        reports, other = list(link.reports), list(link.other_mld)
    if not reports:
        failures.append("no MLDv2 report")
    for r in reports:
        if not (r.dst == ALL_MLD_ROUTERS and r.hop_limit == 1 and r.router_alert and r.sum_ok):
            failures.append("an MLDv2 report with a wrong header, Router Alert or checksum")
            break
    for group, name in ((SNODE_LL, "ff02::1:ff12:3456"), (SNODE_FD, "ff02::1:ff00:1")):
        if not any((CHANGE_TO_EXCLUDE, group, 0) in r.records for r in reports):
            failures.append("no CHANGE_TO_EXCLUDE record for %s" % name)
    if any(rec[1] == ALL_NODES for r in reports for rec in r.records):
        failures.append("ff02::1 was reported")
    if other:
        failures.append("version 1 messages without a version 1 querier")
    for word in ("ff0200000000000000000001ff123456", "ff0200000000000000000001ff000001"):
        if not any(l.split()[1:3] == ["eth0", word] for l in text.splitlines() if len(l.split()) > 3):
            failures.append("/proc/net/igmp6 does not list %s on eth0" % word)
    if not re.search(r"^\d+ +eth0 +fd090000000000000000000000000000 +1$", text, re.M):
        failures.append("/proc/net/anycast6 does not list fd09:: on eth0")
    print("rig-p-mld: %d reports" % len(reports))
    for f in failures:
        print("rig-p-mld: FAIL " + f)
    print("rig-p-mld: %s" % ("all answers right" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
