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

Then the guest pings ff02::1 and the peer plays a querier: a version 2
general query (query interval 10 s, robustness 2, 1 s response delay),
answered by a current-state report, then a 24-byte version 1 general query
with the same delay, so the guest stays in version 1 mode for 2 x 10 s +
1 s. The peer checks that:

  - no version 1 message leaves the guest before the version 1 query;
  - both solicited-node groups are answered by version 1 reports (type
    131, to the group, hop limit 1, Router Alert, right checksum);
  - deleting fd09::1 sends a done message (type 132) for ff02::1:ff00:1 to
    ff02::2, with no version 2 report between the query and that done;
  - fd09::77, added once the version 1 time is over, is reported with a
    version 2 CHANGE_TO_EXCLUDE record, never with a version 1 report.

  rig-p-mld.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/user/rig-p-mld.cpio.gz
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
ALL_MLD_ROUTERS = socket.inet_pton(socket.AF_INET6, "ff02::16")
ALL_NODES = socket.inet_pton(socket.AF_INET6, "ff02::1")
ALL_ROUTERS = socket.inet_pton(socket.AF_INET6, "ff02::2")
SNODE_77 = socket.inet_pton(socket.AF_INET6, "ff02::1:ff00:77")
PEER_MAC = bytes.fromhex("525400990001")
PEER_LL = socket.inet_pton(socket.AF_INET6, "fe80::5054:ff:fe99:1")
MODE_IS_EXCLUDE = 2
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


class V1Message:
    """One version 1 report or done of the guest: type, destination, group, header facts."""

    def __init__(self, p):
        self.type, self.dst, self.hop_limit = p[48], p[24:40], p[7]
        plen = struct.unpack_from("!H", p, 4)[0]
        self.router_alert = p[6] == 0 and p[40:48] == ROUTER_ALERT_HBH
        body = p[48:40 + plen]
        pseudo = p[8:40] + struct.pack("!IxxxB", len(body), 58)
        self.sum_ok = len(body) == 24 and csum(pseudo + body) == 0xFFFF
        self.group = body[8:24]


def query(extra, max_delay_ms):
    """An Ethernet frame with a general query to ff02::1 from the peer's link-local
    address, hop limit 1, behind a hop-by-hop header with Router Alert 0:
    24 bytes (version 1) plus `extra` (the version 2 fields)."""
    msg = bytearray(struct.pack("!BBHHH16s", 130, 0, 0, max_delay_ms, 0, bytes(16)) + extra)
    pseudo = PEER_LL + ALL_NODES + struct.pack("!IxxxB", len(msg), 58)
    struct.pack_into("!H", msg, 2, 0xFFFF ^ csum(pseudo + bytes(msg)))
    payload = ROUTER_ALERT_HBH + bytes(msg)
    ip = struct.pack("!IHBB16s16s", 6 << 28, len(payload), 0, 1, PEER_LL, ALL_NODES)
    return bytes.fromhex("333300000001") + PEER_MAC + b"\x86\xdd" + ip + payload


class Link:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.guest_port = None
        # Every MLD message of the guest in arrival order, with the peer's
        # own queries as ("v2-query",) and ("v1-query",) markers.
        self.events = []
        self.querier = 0  # 0 idle, 1 version 2 query sent, 2 version 1 query sent
        self.v2_sent_at = 0.0
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def send_query(self, v1):
        if v1:
            self.sock.sendto(query(b"", 1000), ("127.0.0.1", self.guest_port))
            self.events.append(("v1-query",))
            self.querier = 2
        else:
            self.sock.sendto(query(struct.pack("!BBH", 2, 10, 0), 1000), ("127.0.0.1", self.guest_port))
            self.events.append(("v2-query",))
            self.querier, self.v2_sent_at = 1, time.monotonic()

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            with self.lock:
                # A guest too slow to answer the version 2 query still gets the version 1 one.
                if self.querier == 1 and time.monotonic() - self.v2_sent_at > 60:
                    self.send_query(True)
            if not ready:
                continue
            frame, _ = self.sock.recvfrom(65536)
            if len(frame) < 14 + 48 or struct.unpack_from("!H", frame, 12)[0] != 0x86DD:
                continue
            p = frame[14:]
            with self.lock:
                if p[6] == 58 and p[40] == 128 and p[24:40] == ALL_NODES and self.querier == 0:
                    self.send_query(False)
                if not (p[6] == 0 and p[40] == 58 and len(p) > 48):
                    continue
                if p[48] == 143:
                    r = Report(p)
                    self.events.append(("report", r))
                    if self.querier == 1 and any(rec[0] == MODE_IS_EXCLUDE for rec in r.records):
                        self.send_query(True)
                elif p[48] in (131, 132):
                    self.events.append(("v1", V1Message(p)))


def check_v1(events):
    """The failures of the version 1 querier part."""
    kinds = [e[0] for e in events]
    if "v2-query" not in kinds:
        return ["the guest's trigger ping to ff02::1 never came"]
    if "v1-query" not in kinds:
        return ["no current-state report answered the version 2 query"]
    v1_at = kinds.index("v1-query")
    failures = []
    if "v1" in kinds[:v1_at]:
        failures.append("version 1 messages before the version 1 query")
    after = events[v1_at + 1:]
    v1 = [e[1] for e in after if e[0] == "v1"]
    for m in v1:
        if not (m.hop_limit == 1 and m.router_alert and m.sum_ok):
            failures.append("a version 1 message with a wrong header, Router Alert or checksum")
            break
    for group, name in ((SNODE_LL, "ff02::1:ff12:3456"), (SNODE_FD, "ff02::1:ff00:1")):
        if not any(m.type == 131 and m.group == group and m.dst == group for m in v1):
            failures.append("no version 1 report of %s to its group" % name)
    done_at = [i for i, e in enumerate(after) if e[0] == "v1" and e[1].type == 132 and e[1].group == SNODE_FD]
    if not done_at:
        failures.append("no done message for ff02::1:ff00:1")
    else:
        if after[done_at[0]][1].dst != ALL_ROUTERS:
            failures.append("the done message did not go to ff02::2")
        late = [e[1] for e in after[:done_at[0]] if e[0] == "report"]
        if late:
            failures.append("a version 2 report while a version 1 querier was present: %s" % " ".join(
                "%d:%s" % (rec[0], socket.inet_ntop(socket.AF_INET6, rec[1])) for rec in late[0].records))
    if not any((CHANGE_TO_EXCLUDE, SNODE_77, 0) in e[1].records for e in after if e[0] == "report"):
        failures.append("no version 2 CHANGE_TO_EXCLUDE record for ff02::1:ff00:77 after the version 1 time")
    if any(m.group == SNODE_77 for m in v1):
        failures.append("ff02::1:ff00:77 was reported with version 1 after the version 1 time")
    print("rig-p-mld: %d version 1 messages after the version 1 query: %s" % (
        len(v1), " ".join("%d:%s" % (m.type, socket.inet_ntop(socket.AF_INET6, m.group)) for m in v1)))
    return failures


def main():
    args = netrig.rig_parser(initrd=True).parse_args()
    link = Link()
    port = netrig.free_ports(1)[0]
    link.guest_port = port
    qargs = "-nic none" + netrig.dgram_nic(0, GUEST_MAC, port, link.sock.getsockname()[1])
    out = tempfile.TemporaryFile(mode="w+")
    cmd = netrig.guest_cmd(args, "boot.rig_p_mld", "rig-p-mld", 240, qargs)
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
        events = list(link.events)
    reports = [e[1] for e in events if e[0] == "report"]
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
    failures += check_v1(events)
    for word in ("ff0200000000000000000001ff123456", "ff0200000000000000000001ff000001"):
        if not any(l.split()[1:3] == ["eth0", word] for l in text.splitlines() if len(l.split()) > 3):
            failures.append("/proc/net/igmp6 does not list %s on eth0" % word)
    if not re.search(r"^\d+ +eth0 +fd090000000000000000000000000000 +1$", text, re.M):
        failures.append("/proc/net/anycast6 does not list fd09:: on eth0")
    print("rig-p-mld: %d reports" % len(reports))
    return netrig.report("rig-p-mld", failures)


if __name__ == "__main__":
    sys.exit(main())
