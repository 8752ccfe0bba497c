#!/usr/bin/env python3
"""A peer that tests the guest as an IGMP group member.

The guest's eth0 (10.9.1.1/24, an RTL-8139C+ card) sits on a QEMU dgram
link to this script on 127.0.0.1, where the peer is 10.9.1.2: it answers
ARP, takes the guest's IGMP messages and the step names its member program
(user/tests/igmp_member) sends to UDP port 7000, and answers each step
with "go <step>" once it has checked it:

  - joined: an IGMPv3 report (to 224.0.0.22, TTL 1, TOS 0xc0, Router
    Alert) with CHANGE_TO_EXCLUDE for 239.1.1.1; 224.0.0.1 is never
    reported. Then the peer's general query (QRV 2, 2 s) gets a
    MODE_IS_EXCLUDE record for 239.1.1.1;
  - blocked / unblocked: BLOCK_OLD_SOURCES then ALLOW_NEW_SOURCES for
    10.9.1.7;
  - included: ALLOW_NEW_SOURCES 10.9.1.8 for 239.1.1.2 and no mode change
    for it;
  - filtered: CHANGE_TO_INCLUDE {10.9.1.9} for 239.1.1.1;
  - receive: datagrams to 239.1.1.1:5000 from 10.9.1.2 and from 10.9.1.9;
    the guest must get only the second;
  - v2: an IGMPv2 query (8 bytes, 2 s) gets IGMPv2 reports for both groups;
  - left: closing the 239.1.1.2 socket sends an IGMPv2 leave to 224.0.0.2;
  - v1: an IGMPv1 query (response code 0) gets an IGMPv1 report.

The guest's /proc/net/igmp must show eth0 in V2 and then V1 with both
239.1.1.1 and 224.0.0.1, and /proc/net/mcfilter the INCLUDE source; after
the member, an address added with "autojoin" lists its group, and its
removal leaves it.

  rig-p-igmp.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/user/rig-p-igmp.cpio.gz
"""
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
PEER_MAC = bytes.fromhex("525400990001")
GUEST, PEER = socket.inet_aton("10.9.1.1"), socket.inet_aton("10.9.1.2")
ALLOWED = socket.inet_aton("10.9.1.9")
G1, G2 = socket.inet_aton("239.1.1.1"), socket.inet_aton("239.1.1.2")
ALL_HOSTS, ALL_ROUTERS, V3_ROUTERS = (socket.inet_aton(a) for a in ("224.0.0.1", "224.0.0.2", "224.0.0.22"))
CHANGE_TO_INCLUDE, CHANGE_TO_EXCLUDE, ALLOW, BLOCK, IS_EXCLUDE = 3, 4, 5, 6, 2


def a(s):
    return socket.inet_aton(s)


def group_mac(addr):
    return b"\x01\x00\x5e" + bytes([addr[1] & 0x7F]) + addr[2:]


def ip_packet(src, dst, proto, payload, ttl=1):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, ttl, proto, 0, src, dst)
    return h[:10] + struct.pack("!H", ~csum(h) & 0xFFFF) + h[12:] + payload


def igmp_message(body):
    return body[:2] + struct.pack("!H", ~csum(body) & 0xFFFF) + body[4:]


def udp_packet(src, dst, sport, dport, data):
    u = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    pseudo = src + dst + struct.pack("!BBH", 0, 17, len(u))
    s = ~csum(pseudo + u) & 0xFFFF
    return u[:6] + struct.pack("!H", s or 0xFFFF) + u[8:]


class Message:
    """One IGMP message of the guest: its IP header facts and its contents."""

    def __init__(self, p):
        ihl = (p[0] & 15) * 4
        total = struct.unpack_from("!H", p, 2)[0]
        self.dst, self.ttl, self.tos = p[16:20], p[8], p[1]
        self.df = bool(struct.unpack_from("!H", p, 6)[0] & 0x4000)
        self.router_alert = ihl == 24 and p[20:24] == b"\x94\x04\x00\x00"
        body = p[ihl:total]
        self.sum_ok = len(body) >= 8 and csum(body) == 0xFFFF
        self.type = body[0] if body else 0
        self.group = body[4:8]
        self.records = []  # (type, group, [sources]) of a v3 report
        if self.type == 0x22 and len(body) >= 8:
            off, n = 8, struct.unpack_from("!H", body, 6)[0]
            for _ in range(n):
                if off + 8 > len(body):
                    break
                rtype, aux, ns = struct.unpack_from("!BBH", body, off)
                group = body[off + 4:off + 8]
                srcs = [body[off + 8 + 4 * i:off + 12 + 4 * i] for i in range(ns)]
                self.records.append((rtype, group, srcs))
                off += 8 + 4 * ns + 4 * aux


class Link:
    """The dgram link: ARP answered, IGMP messages and step names collected."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.remote = None
        self.igmp, self.steps = [], []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def send(self, dst_mac, packet):
        self.sock.sendto(dst_mac + PEER_MAC + b"\x08\x00" + packet, self.remote)

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            frame, _ = self.sock.recvfrom(65536)
            if len(frame) < 34:
                continue
            etype = struct.unpack_from("!H", frame, 12)[0]
            if etype == 0x0806 and len(frame) >= 42:
                op = struct.unpack_from("!H", frame, 20)[0]
                sha, spa, tpa = frame[22:28], frame[28:32], frame[38:42]
                if op == 1 and tpa in (PEER, ALLOWED):
                    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + PEER_MAC + tpa + sha + spa
                    self.sock.sendto(sha + PEER_MAC + b"\x08\x06" + arp, self.remote)
                continue
            if etype != 0x0800:
                continue
            p = frame[14:]
            ihl = (p[0] & 15) * 4
            with self.lock:
                if p[9] == 2:
                    self.igmp.append(Message(p))
                elif p[9] == 17 and p[16:20] == PEER and struct.unpack_from("!H", p, ihl + 2)[0] == 7000:
                    total = struct.unpack_from("!H", p, 2)[0]
                    self.steps.append(p[ihl + 8:total].decode(errors="replace"))

    def mark(self):
        with self.lock:
            return len(self.igmp)

    def since(self, start):
        with self.lock:
            return list(self.igmp[start:])

    def wait_for(self, start, pred, timeout):
        """The first message from index start on that pred accepts, waiting up to timeout seconds."""
        end = time.time() + timeout
        while time.time() < end:
            for m in self.since(start):
                if pred(m):
                    return m
            time.sleep(0.1)
        return None


def has_record(rtype, group, srcs):
    return lambda m: any(r == (rtype, group, srcs) for r in m.records)


def main():
    args = netrig.rig_parser(initrd=True).parse_args()
    link = Link()
    port = netrig.free_ports(1)[0]
    link.remote = ("127.0.0.1", port)
    qargs = "-nic none" + netrig.dgram_nic(0, GUEST_MAC, port, link.sock.getsockname()[1])
    out = tempfile.TemporaryFile(mode="w+")
    cmd = netrig.guest_cmd(args, "boot.rig_p_igmp", "rig-p-igmp", 330, qargs)
    link.thread.start()
    runner = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    failures, notes = [], []
    acked = []

    def go(name):
        data = ("go " + name).encode()
        link.send(GUEST_MAC, ip_packet(PEER, GUEST, 17, udp_packet(PEER, GUEST, 7000, 7001, data), ttl=64))
        acked.append(name)

    def wait_step(name, timeout=280):
        end = time.time() + timeout
        while time.time() < end and runner.poll() is None:
            with link.lock:
                steps, link.steps = link.steps, []
            for s in steps:
                if s == name:
                    return True
                if s in acked:
                    go(s)  # the answer was missed: repeat it
            time.sleep(0.05)
        failures.append("no step %r from the guest" % name)
        return False

    def expect(start, pred, what, timeout=60):
        m = link.wait_for(start, pred, timeout)
        if m is None:
            failures.append(what)
        else:
            notes.append(what.replace("no ", "", 1))
        return m

    def query(body, dst=ALL_HOSTS):
        link.send(group_mac(dst), ip_packet(PEER, dst, 2, igmp_message(body)))

    def run():
        if not wait_step("joined"):
            return
        expect(0, has_record(CHANGE_TO_EXCLUDE, G1, []), "no CHANGE_TO_EXCLUDE record for 239.1.1.1")
        for m in link.since(0):
            if m.type == 0x22 and not (m.dst == V3_ROUTERS and m.ttl == 1 and m.tos == 0xC0 and m.router_alert
                                       and m.df and m.sum_ok):
                failures.append("an IGMPv3 report with a wrong header or checksum")
                break
        start = link.mark()
        query(struct.pack("!BBH4sBBH", 0x11, 20, 0, bytes(4), 2, 125, 0))
        expect(start, has_record(IS_EXCLUDE, G1, []), "no MODE_IS_EXCLUDE record for 239.1.1.1 after a query")
        go("joined")
        for name, rtype, group, srcs, what in (
                ("blocked", BLOCK, G1, [a("10.9.1.7")], "no BLOCK_OLD_SOURCES 10.9.1.7 record"),
                ("unblocked", ALLOW, G1, [a("10.9.1.7")], "no ALLOW_NEW_SOURCES 10.9.1.7 record"),
                ("included", ALLOW, G2, [a("10.9.1.8")], "no ALLOW_NEW_SOURCES 10.9.1.8 record for 239.1.1.2"),
                ("filtered", CHANGE_TO_INCLUDE, G1, [ALLOWED], "no CHANGE_TO_INCLUDE {10.9.1.9} record")):
            start = link.mark()
            if not wait_step(name):
                return
            expect(start, has_record(rtype, group, srcs), what, timeout=30)
            if name == "included" and any(r[1] == G2 and r[0] in (CHANGE_TO_EXCLUDE, CHANGE_TO_INCLUDE)
                                          for m in link.since(0) for r in m.records):
                failures.append("an INCLUDE join sent a mode change for 239.1.1.2")
            go(name)
        if not wait_step("receive"):
            return
        for src, data in ((PEER, b"from-peer"), (ALLOWED, b"from-allowed")):
            link.send(group_mac(G1), ip_packet(src, G1, 17, udp_packet(src, G1, 6000, 5000, data)))
        go("receive")
        if not wait_step("v2"):
            return
        start = link.mark()
        query(struct.pack("!BBH4s", 0x11, 20, 0, bytes(4)))
        expect(start, lambda m: m.type == 0x16 and m.group == G1 and m.dst == G1 and m.sum_ok,
               "no IGMPv2 report for 239.1.1.1 after a v2 query")
        expect(start, lambda m: m.type == 0x16 and m.group == G2 and m.dst == G2,
               "no IGMPv2 report for 239.1.1.2 after a v2 query")
        start = link.mark()
        go("v2")
        if not wait_step("left"):
            return
        expect(start, lambda m: m.type == 0x17 and m.group == G2 and m.dst == ALL_ROUTERS,
               "no IGMPv2 leave for 239.1.1.2", timeout=30)
        go("left")
        if not wait_step("v1"):
            return
        start = link.mark()
        query(struct.pack("!BBH4s", 0x11, 0, 0, bytes(4)))
        expect(start, lambda m: m.type == 0x12 and m.group == G1 and m.dst == G1,
               "no IGMPv1 report for 239.1.1.1 after a v1 query", timeout=30)
        go("v1")

    try:
        run()
    finally:
        rc = runner.wait()
        link.stop = True
    out.seek(0)
    text = out.read()
    sys.stdout.write(text)
    if rc:
        failures.append("the guest run failed (%d)" % rc)
    if any(r[1] == ALL_HOSTS for m in link.since(0) for r in m.records) or any(
            m.type in (0x12, 0x16) and m.group == ALL_HOSTS for m in link.since(0)):
        failures.append("224.0.0.1 was reported")
    for line in ("join 0", "join-again -98", "block 0", "unblock 0", "include 0", "filter 0", "filter-read 0",
                 "filter-mode 1", "filter-count 1", "filter-length 20", "filter-source 10.9.1.9",
                 "filter-count-no-room 1", "filter-length-no-room 16", "group-filter-read 0", "group-filter-mode 1",
                 "group-filter-count 1", "group-filter-length 268", "group-filter-source 10.9.1.9",
                 "mc-recv from 10.9.1.9:", "from-allowed", "mc-recv more -11", "member 0", "autojoin-listed",
                 "autojoin-left",
                 "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter",
                 "Idx Device        MCA        SRC    INC    EXC"):
        if line not in text.splitlines():
            failures.append("guest output lacks %r" % line)
    for v in ("V2", "V1"):
        if not re.search(r"^\d+\teth0      :\s+\d+      %s$" % v, text, re.M):
            failures.append("/proc/net/igmp does not show eth0 in %s" % v)
    for word, what in (("010101EF", "239.1.1.1"), ("010000E0", "224.0.0.1")):
        if not re.search(r"^\t\t\t\t%s +\d+ \d:[0-9A-F]{8}\t\t\d$" % word, text, re.M):
            failures.append("/proc/net/igmp does not list %s" % what)
    if not re.search(r"^ *\d+ +eth0 0xef010101 0x0a090109 +1 +0$", text, re.M):
        failures.append("/proc/net/mcfilter lacks the INCLUDE source 10.9.1.9 of 239.1.1.1")
    return netrig.report("rig-p-igmp", failures, notes)


if __name__ == "__main__":
    sys.exit(main())
