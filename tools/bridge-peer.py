#!/usr/bin/env python3
"""A peer on both ports of a guest's bridge br0.

The guest gets two RTL-8139C+ cards, each on a QEMU dgram link to this
script on 127.0.0.1, bridged together as br0 (10.9.5.1) by the guest
itself with iproute2. Behind link 0 this peer is host P0 (10.9.5.2 and
10.9.5.3, which it answers ARP for), behind link 1 host P1. Frames of type 0x88B5
carry a tag, so each can be looked for on the other link.

--mode learn (ageing time 3 s, a static entry for S behind eth1):
  - local delivery: P0's ARP request for 10.9.5.1 is flooded to link 1
    and answered on link 0 only; its echo request to br0 is answered;
  - flooding: unknown unicast and broadcast from link 0 appear on link 1;
  - learning: P1's frame to P0 appears on link 0; a frame to a host
    learned on the same port goes nowhere; P0's frame to P1 reaches link 1;
  - static entries: a frame to S from link 1 goes nowhere, from link 0 it
    reaches link 1;
  - ageing: after the ageing time P1 is unknown again (a frame to it from
    link 1 is flooded to link 0), while S still is not flooded.

--mode stp (spanning tree on, forward delay 2 s):
  - configuration BPDUs arrive on both links about every hello time (2 s),
    their 35 bytes those of a root bridge with the guest's identifier;
  - superior BPDUs sent on link 1 make eth1 the root port: the BPDUs on
    link 0 then name this peer's root at path cost 19 (eth1's cost at the
    8139C+'s 100 Mb/s).

--mode vlan (VLAN filtering on; eth0: PVID 1 untagged and 10 tagged;
eth1: PVID 1 tagged and 10 tagged; a static entry in VLAN 10 behind eth0):
  - admission from link 0, seen on link 1: untagged goes out in VLAN 1,
    tagged 10 in 10, tagged 20 nowhere, a priority tag (priority 5)
    in VLAN 1 with priority 5 kept;
  - learning and lookups per VLAN: a host learned (and the static entry)
    in VLAN 10 on eth0 keeps its VLAN 10 frames from link 0 off link 1,
    while its VLAN 1 frames are still flooded there;
  - a BPDU tagged 10 (spanning tree off) crosses in VLAN 10, one tagged 20
    does not;
  - the link-1 pcap holds no frame of VLAN 20.

Then it answers the guest's handshake echo and checks the guest's log, and
the pcaps of both links (QEMU's filter-dump) for every BPDU the guest sent:
none without spanning tree, only well-formed ones with it.

  bridge-peer.py --mode learn --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd ...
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

GUEST_MAC = [bytes.fromhex("525400123456"), bytes.fromhex("525400123457")]
BR_MAC = GUEST_MAC[0]  # the lowest port address
PEER_MAC = [bytes.fromhex("525400990001"), bytes.fromhex("525400990002")]
STATIC = bytes.fromhex("020000005e01")
UNKNOWN = bytes.fromhex("020000007777")
BCAST = b"\xff" * 6
STP_GROUP = bytes.fromhex("0180c2000000")
GUEST_IP = socket.inet_aton("10.9.5.1")
NEAR, HANDSHAKE = socket.inet_aton("10.9.5.2"), socket.inet_aton("10.9.5.3")
TEST_TYPE = 0x88B5
STATIC10 = bytes.fromhex("020000005e0a")
HOST10 = bytes.fromhex("020000001010")
UNTAGGED = -1
SUPERIOR_ID = b"\x10\x00" + PEER_MAC[1]


class Links:
    """The two dgram links: ARP for the peer's addresses answered on link 0, other frames queued."""

    def __init__(self):
        self.socks = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.socks.append(s)
        self.remote = [None, None]
        self.frames = [[], []]
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def port(self, i):
        return self.socks[i].getsockname()[1]

    def send_raw(self, i, frame):
        if len(frame) < 60:
            frame += bytes(60 - len(frame))
        self.socks[i].sendto(frame, self.remote[i])

    def send(self, i, dst, src, etype, payload):
        self.send_raw(i, dst + src + struct.pack("!H", etype) + payload)

    def run(self):
        while not self.stop:
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                i = self.socks.index(s)
                frame, _ = s.recvfrom(65536)
                if len(frame) < 14:
                    continue
                etype = struct.unpack_from("!H", frame, 12)[0]
                if etype == 0x0806 and len(frame) >= 42 and i == 0:
                    op = struct.unpack_from("!H", frame, 20)[0]
                    sha, spa, tpa = frame[22:28], frame[28:32], frame[38:42]
                    if op == 1 and tpa in (NEAR, HANDSHAKE):
                        arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + PEER_MAC[0] + tpa + sha + spa
                        self.send(0, sha, PEER_MAC[0], 0x0806, arp)
                with self.lock:
                    self.frames[i].append((time.monotonic(), frame))

    def take(self, i, match, timeout):
        """The first frame on link i that match accepts, waiting up to timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                for n, (_, f) in enumerate(self.frames[i]):
                    if match(f):
                        del self.frames[i][n]
                        return f
            if time.monotonic() >= end:
                return None
            time.sleep(0.02)

    def take_all(self, i, match):
        with self.lock:
            hit = [(t, f) for t, f in self.frames[i] if match(f)]
            self.frames[i] = [(t, f) for t, f in self.frames[i] if not match(f)]
        return hit


def tagged(tag):
    return lambda f: len(f) >= 22 and struct.unpack_from("!H", f, 12)[0] == TEST_TYPE and f[14:22] == tag


def vlan_view(f):
    """(tci or UNTAGGED, type, payload) of a frame with at most one 802.1Q tag."""
    if len(f) >= 18 and struct.unpack_from("!H", f, 12)[0] == 0x8100:
        return struct.unpack_from("!H", f, 14)[0], struct.unpack_from("!H", f, 16)[0], f[18:]
    return UNTAGGED, struct.unpack_from("!H", f, 12)[0], f[14:]


def vlan_frame(dst, src, tci, etype, payload):
    tag = b"" if tci == UNTAGGED else struct.pack("!HH", 0x8100, tci)
    return dst + src + tag + struct.pack("!H", etype) + payload


def ip_packet(src, dst, proto, payload, ident):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, proto, 0, src, dst)
    return h[:10] + struct.pack("!H", ~csum(h) & 0xFFFF) + h[12:] + payload


def echo_request(ident, seq, data):
    m = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return m[:2] + struct.pack("!H", ~csum(m) & 0xFFFF) + m[4:]


class Cases:
    def __init__(self, links):
        self.links = links
        self.failures = []
        self.notes = []
        self.n = 0

    def crossing(self, what, link, dst, src, want):
        """Sends a tagged frame on link; it must (or must not) appear on the other link."""
        self.n += 1
        tag = b"BR%06d" % self.n
        self.links.send(link, dst, src, TEST_TYPE, tag + bytes(38))
        other = 1 - link
        got = self.links.take(other, tagged(tag), 1.5 if want else 0.8)
        back = self.links.take(link, tagged(tag), 0)
        if back is not None:
            self.failures.append("%s: sent back out of the port it came in on" % what)
        elif (got is not None) != want:
            self.failures.append("%s: %s link %d" % (what, "did not reach" if want else "reached", other))
        else:
            self.notes.append("%s: %s link %d" % (what, "reached" if want else "kept off", other))


def vlan_crossing(links, c, what, dst, src, tci, want, etype=TEST_TYPE, body=b""):
    """Sends a marked frame with tag tci on link 0; on link 1 it must carry tag want (None: not arrive)."""
    c.n += 1
    mark = b"BR%06d" % c.n
    links.send_raw(0, vlan_frame(dst, src, tci, etype, body + mark + bytes(38)))
    got = links.take(1, lambda f: mark in vlan_view(f)[2][:len(body) + 8], 1.5 if want is not None else 0.8)
    if want is None:
        if got is not None:
            c.failures.append("%s: reached link 1 with tag %s" % (what, vlan_view(got)[0]))
        else:
            c.notes.append("%s: kept off link 1" % what)
    elif got is None:
        c.failures.append("%s: did not reach link 1" % what)
    elif vlan_view(got)[0] != want:
        c.failures.append("%s: tag %#x on link 1, want %#x" % (what, vlan_view(got)[0] & 0xFFFF, want & 0xFFFF))
    else:
        c.notes.append("%s: on link 1 with tag %#x" % (what, want & 0xFFFF))


def scenario_vlan(links, c):
    vlan_crossing(links, c, "untagged", BCAST, PEER_MAC[0], UNTAGGED, 0x0001)
    vlan_crossing(links, c, "tagged 10", BCAST, PEER_MAC[0], 0x000A, 0x000A)
    vlan_crossing(links, c, "tagged 20", BCAST, PEER_MAC[0], 0x0014, None)
    vlan_crossing(links, c, "priority-tagged (priority 5)", BCAST, PEER_MAC[0], 0xA000, 0xA001)
    # HOST10 is learned on eth0 in VLAN 10 only.
    vlan_crossing(links, c, "from HOST10 in VLAN 10", BCAST, HOST10, 0x000A, 0x000A)
    vlan_crossing(links, c, "to HOST10 in VLAN 10 from link 0 (same port)", HOST10, PEER_MAC[0], 0x000A, None)
    vlan_crossing(links, c, "to HOST10 in VLAN 1 (unknown there)", HOST10, PEER_MAC[0], UNTAGGED, 0x0001)
    vlan_crossing(links, c, "to the VLAN 10 static entry in VLAN 10", STATIC10, PEER_MAC[0], 0x000A, None)
    vlan_crossing(links, c, "to the VLAN 10 static entry in VLAN 1", STATIC10, PEER_MAC[0], UNTAGGED, 0x0001)
    llc = b"\x42\x42\x03" + config_bpdu(SUPERIOR_ID, 0, SUPERIOR_ID, 0x8001, 0, 20, 2, 2)
    for tci, want in ((0x000A, 0x000A), (0x0014, None)):
        c.n += 1
        frame = vlan_frame(STP_GROUP, PEER_MAC[0], tci, len(llc) + 8, llc + b"BR%06d" % c.n)
        links.send_raw(0, frame)
        got = links.take(1, lambda f: f[0:6] == STP_GROUP and vlan_view(f)[2][:3] == b"\x42\x42\x03" and
                         vlan_view(f)[2][:len(llc) + 8] == llc + b"BR%06d" % c.n, 1.5 if want else 0.8)
        if (got is not None) != (want is not None) or (got is not None and vlan_view(got)[0] != want):
            c.failures.append("BPDU tagged %d: %s" % (tci, "none" if got is None else "tag %#x" % vlan_view(got)[0]))
        else:
            c.notes.append("BPDU tagged %d: %s" % (tci, "kept off link 1" if want is None else "crossed tagged"))


def scenario_learn(links, c):
    # Local delivery: the ARP request is flooded and answered on link 0 only.
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + PEER_MAC[0] + NEAR + bytes(6) + GUEST_IP
    links.send(0, BCAST, PEER_MAC[0], 0x0806, arp)
    is_reply = lambda f: struct.unpack_from("!H", f, 12)[0] == 0x0806 and f[20:22] == b"\0\x02" and \
        f[28:32] == GUEST_IP
    is_request = lambda f: struct.unpack_from("!H", f, 12)[0] == 0x0806 and f[20:22] == b"\0\x01" and \
        f[22:28] == PEER_MAC[0]
    reply = links.take(0, is_reply, 5)
    if reply is None or reply[22:28] != BR_MAC or reply[0:6] != PEER_MAC[0]:
        c.failures.append("ARP for br0: %s" % ("no reply" if reply is None else "reply from %s" % reply[22:28].hex()))
    else:
        c.notes.append("br0 answered ARP on link 0 with its address")
    if links.take(0 + 1, is_reply, 0.3) is not None:
        c.failures.append("ARP reply for link 0 also on link 1")
    if links.take(1, is_request, 1) is None:
        c.failures.append("the broadcast ARP request was not flooded to link 1")
    data = bytes(range(32))
    links.send(0, BR_MAC, PEER_MAC[0], 0x0800, ip_packet(NEAR, GUEST_IP, 1, echo_request(0x7001, 1, data), 1))
    echo = links.take(0, lambda f: struct.unpack_from("!H", f, 12)[0] == 0x0800 and f[14 + 20] == 0 and
                      f[14 + 24:14 + 28] == struct.pack("!HH", 0x7001, 1), 5)
    if echo is None:
        c.failures.append("ping of br0's address: no reply")
    else:
        c.notes.append("br0's address answered the echo")

    c.crossing("unknown unicast", 0, UNKNOWN, PEER_MAC[0], True)
    c.crossing("broadcast", 0, BCAST, PEER_MAC[0], True)
    c.crossing("P1 to P0 (learned on eth0)", 1, PEER_MAC[0], PEER_MAC[1], True)
    c.crossing("to P0 from link 0 (same port)", 0, PEER_MAC[0], UNKNOWN, False)
    c.crossing("P0 to P1 (learned on eth1)", 0, PEER_MAC[1], PEER_MAC[0], True)
    c.crossing("to P1 from link 1 (same port)", 1, PEER_MAC[1], bytes.fromhex("020000008888"), False)
    c.crossing("to the static entry from link 1", 1, STATIC, bytes.fromhex("020000008888"), False)
    c.crossing("to the static entry from link 0", 0, STATIC, PEER_MAC[0], True)
    # Ageing time 3 s; the garbage collection runs at most as often.
    time.sleep(7)
    c.crossing("to P1 from link 1 after the ageing time", 1, PEER_MAC[1], bytes.fromhex("020000009999"), True)
    c.crossing("to the static entry from link 1 after the ageing time", 1, STATIC,
               bytes.fromhex("020000009999"), False)


def is_bpdu(f):
    return f[0:6] == STP_GROUP and struct.unpack_from("!H", f, 12)[0] < 1536 and f[14:17] == b"\x42\x42\x03"


def config_bpdu(root, cost, bridge, port, age, max_age, hello, fwd, flags=0):
    b = struct.pack("!HBBB8sI8sHHHHH", 0, 0, 0, flags, root, cost, bridge, port, age * 256, max_age * 256,
                    hello * 256, fwd * 256)
    assert len(b) == 35
    return b


def scenario_stp(links, c):
    guest_id = b"\x80\x00" + BR_MAC
    bpdus = []
    end = time.monotonic() + 12
    while time.monotonic() < end and len(bpdus) < 3:
        for t, f in links.take_all(0, is_bpdu):
            bpdus.append((t, f))
        time.sleep(0.05)
    if len(bpdus) < 3:
        c.failures.append("%d BPDUs on link 0 in 12 s, want 3" % len(bpdus))
        return
    gaps = [bpdus[k + 1][0] - bpdus[k][0] for k in range(len(bpdus) - 1)]
    if not all(1.0 < g < 4.0 for g in gaps):
        c.failures.append("BPDU gaps %s, want about 2 s" % ["%.2f" % g for g in gaps])
    else:
        c.notes.append("BPDUs every %.1f s" % (sum(gaps) / len(gaps)))
    f = bpdus[-1][1]
    length = struct.unpack_from("!H", f, 12)[0]
    body = f[17:17 + 35]
    want = config_bpdu(guest_id, 0, guest_id, 0x8001, 0, 20, 2, 2)
    # The ports just went forwarding: the topology-change flag may be set.
    if f[6:12] != GUEST_MAC[0] or length != 38 or body[:4] + body[5:] != want[:4] + want[5:] or body[4] & 0xFE:
        c.failures.append("BPDU on link 0: source %s, length %d, body %s, want %s" % (
            f[6:12].hex(), length, body.hex(), want.hex()))
    else:
        c.notes.append("the guest's BPDU names itself root: %s" % body.hex())
    on1 = links.take(1, is_bpdu, 3)
    want1 = config_bpdu(guest_id, 0, guest_id, 0x8002, 0, 20, 2, 2)
    if on1 is None or on1[17:21] + on1[22:52] != want1[:4] + want1[5:]:
        c.failures.append("BPDU on link 1: %s" % ("none" if on1 is None else on1[17:52].hex()))

    # A better root behind link 1.
    stop = threading.Event()

    def superior():
        while not stop.is_set():
            llc = b"\x42\x42\x03" + config_bpdu(SUPERIOR_ID, 0, SUPERIOR_ID, 0x8001, 0, 20, 2, 2)
            links.send_raw(1, STP_GROUP + PEER_MAC[1] + struct.pack("!H", len(llc)) + llc)
            stop.wait(1.0)
    th = threading.Thread(target=superior, daemon=True)
    th.start()
    c.stop_superior = stop
    time.sleep(0.5)
    links.take_all(0, is_bpdu)
    want = config_bpdu(SUPERIOR_ID, 19, guest_id, 0x8001, 0, 20, 2, 2)
    got = links.take(0, lambda f: is_bpdu(f) and f[17 + 5:17 + 13] == SUPERIOR_ID, 8)
    # The message age grows with the time since the root's BPDU arrived.
    if got is None or got[17:17 + 27] != want[:27] or got[17 + 29:17 + 35] != want[29:]:
        c.failures.append("after the superior BPDU: %s, want %s" % (
            "nothing on link 0" if got is None else got[17:52].hex(), want.hex()))
    else:
        c.notes.append("eth1 became root port: link 0 hears root %s at cost 19" % SUPERIOR_ID.hex())


def check_dumps(mode, dumps, c):
    """Every BPDU the guest sent over the whole run, from the pcaps: none without spanning tree; with it,
    35-byte configuration BPDUs (or 4-byte notices) from the port's own address, several per link."""
    for i, path in enumerate(dumps):
        sent = [f for f in netrig.frames(path) if f[6:12] == GUEST_MAC[i] and is_bpdu(f)]
        bad = [f for f in sent if not (
            (struct.unpack_from("!H", f, 12)[0] == 38 and f[17:21] == b"\0\0\0\0" and not f[21] & 0x7E) or
            (struct.unpack_from("!H", f, 12)[0] == 7 and f[17:21] == b"\0\0\0\x80"))]
        if mode == "vlan" and i == 1:
            v20 = [f for f in netrig.frames(path) if vlan_view(f)[0] != UNTAGGED and vlan_view(f)[0] & 0xFFF == 20]
            v10 = [f for f in netrig.frames(path) if vlan_view(f)[0] != UNTAGGED and vlan_view(f)[0] & 0xFFF == 10]
            if v20 or not v10:
                c.failures.append("link 1 pcap: %d frames of VLAN 20, %d of VLAN 10" % (len(v20), len(v10)))
            else:
                c.notes.append("link 1 pcap: %d frames of VLAN 10, none of VLAN 20" % len(v10))
        if mode in ("learn", "vlan") and sent:
            c.failures.append("link %d: %d BPDUs without spanning tree" % (i, len(sent)))
        elif mode == "stp" and (bad or len(sent) < 3):
            c.failures.append("link %d: %d BPDUs, %d malformed: %s" % (i, len(sent), len(bad),
                                                                   [f[12:52].hex() for f in bad[:2]]))
        elif mode == "stp":
            c.notes.append("link %d: %d BPDUs in the dump, all well formed" % (i, len(sent)))


def main():
    ap = netrig.rig_parser(initrd=True)
    ap.add_argument("--mode", choices=("learn", "stp", "vlan"), required=True)
    args = ap.parse_args()
    links = Links()
    qemu_ports = netrig.free_ports(2)
    links.remote = [("127.0.0.1", p) for p in qemu_ports]
    dumpdir = tempfile.TemporaryDirectory()
    dumps = ["%s/link%d.pcap" % (dumpdir.name, i) for i in range(2)]
    qargs = "-nic none"
    for i in range(2):
        qargs += (" -device rtl8139,netdev=p%d,mac=%s -netdev dgram,id=p%d,local.type=inet,local.host=127.0.0.1,"
                  "local.port=%d,remote.type=inet,remote.host=127.0.0.1,remote.port=%d"
                  " -object filter-dump,id=d%d,netdev=p%d,file=%s") % (
                      i, ":".join("%02x" % b for b in GUEST_MAC[i]), i, qemu_ports[i], links.port(i), i, i, dumps[i])
    script = "/t/bridge-rig.sh " + args.mode
    name = "boot.bridge_" + args.mode
    out = tempfile.TemporaryFile(mode="w+")
    cmd = [sys.executable, args.runner, "--kernel", args.kernel, "--initrd", args.initrd, "--timeout", "150",
           "--name", name, "--cmdline", "rdinit=/bin/sh console=ttyS0 quiet -- %s" % script,
           "--qemu-args", qargs,
           "--reject", "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)",
           "--reject", "WARNING|BUG"]
    # In the order the guest prints them.
    if args.mode == "stp":
        cmd += ["--expect", "br0: failed to start userspace STP \\(1\\)$"]
    cmd += ["--expect", "^bridge-made 0$", "--expect", "^static-add 0$"]
    if args.mode == "vlan":
        cmd += ["--expect", "^vlan-add 0$", "--expect", "^vlan-add-20 [1-9]",
                "--expect", "^fdb0 02:00:00:00:10:10 vlan 10 master br0 ?$",
                "--expect", "^fdb0 02:00:00:00:5e:0a vlan 10 master br0 static$"]
        cmd += ["--reject", "^fdb0 02:00:00:00:10:10 vlan 1 "]
    if args.mode == "learn":
        cmd += ["--expect", "^fdb 02:00:00:00:5e:01 master br0 static$"]
    elif args.mode == "stp":
        cmd += ["--expect", "^bridge-stp br0 start$"]
    cmd += ["--expect", "^bridge-rig-done$"]
    if args.results:
        cmd += ["--results", args.results]
    links.thread.start()
    runner = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    c = Cases(links)
    c.stop_superior = None
    # The guest's first ARP for the handshake address says it is up.
    hello = links.take(0, lambda f: struct.unpack_from("!H", f, 12)[0] == 0x0806 and f[38:42] == HANDSHAKE, 120)
    if hello is None:
        c.failures.append("the guest never asked for the handshake address")
    else:
        links.take_all(0, lambda f: True)
        links.take_all(1, lambda f: True)
        try:
            {"learn": scenario_learn, "stp": scenario_stp, "vlan": scenario_vlan}[args.mode](links, c)
        finally:
            if c.stop_superior:
                c.stop_superior.set()
            # Answer the handshake echoes from now on.
            def answer():
                while not links.stop:
                    for _, f in links.take_all(0, lambda f: struct.unpack_from("!H", f, 12)[0] == 0x0800 and
                                               f[14 + 16:14 + 20] == HANDSHAKE and f[14 + 20] == 8):
                        p = f[14:]
                        ihl = (p[0] & 15) * 4
                        icmp = b"\0\0\0\0" + p[ihl + 4:struct.unpack_from("!H", p, 2)[0]]
                        icmp = icmp[:2] + struct.pack("!H", ~csum(icmp) & 0xFFFF) + icmp[4:]
                        links.send(0, f[6:12], PEER_MAC[0], 0x0800, ip_packet(HANDSHAKE, GUEST_IP, 1, icmp, 2))
                    time.sleep(0.05)
            threading.Thread(target=answer, daemon=True).start()
    rc = runner.wait()
    links.stop = True
    out.seek(0)
    text = out.read()
    sys.stdout.write(text)
    if rc:
        c.failures.append("the guest run failed (%d)" % rc)
    check_dumps(args.mode, dumps, c)
    for n in c.notes:
        print("bridge-peer: " + n)
    for f in c.failures:
        print("bridge-peer: FAIL " + f)
    print("bridge-peer: %s" % ("all frames where they belong" if not c.failures else "%d failures" % len(c.failures)))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
