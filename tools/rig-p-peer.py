#!/usr/bin/env python3
"""A peer on two links that tests the guest as a host and as a router.

The guest gets two RTL-8139C+ cards, each on a QEMU dgram link to this
script on 127.0.0.1: eth0 (10.9.1.1/24) faces the near side, where this
peer is 10.9.1.2 (and 10.9.1.3, 10.9.1.4); eth1 (10.9.2.1/24, MTU 1400)
faces the far side, where it is 10.9.2.2. The peer answers ARP and speaks
raw Ethernet frames. Once the guest's handshake echo to 10.9.1.3 arrives
it sends:

  - fragmented echo requests: with an exact duplicate and reversed (each
    answered), overlapping (no answer), one assembling to 65536 bytes (no
    answer, "Oversized" in the guest's log) and one whose last fragment is
    lost (time exceeded, code 1, quoting the first fragment);
  - through the router to 10.9.2.2: TTL 1 (time exceeded, code 0), TTL 2
    (arrives on the far side with TTL 1 and a right header sum), 1500
    bytes without DF (two fragments there at offsets 0 and 172), DF
    1500 bytes toward the 1400-byte link (unreachable, code 4, MTU 1400);
  - packets for 10.9.7.7, routed back out of eth0 via 10.9.1.4: each is
    forwarded, the first two make redirects ("redirect_number" 2), the
    rest none, and after a quiet time ("redirect_silence") one more does.

Over IPv6 the peer answers the guest's neighbour solicitations for its
own link-local addresses, and claims eth1's link-local address while it is
tentative (a neighbour advertisement to all nodes: duplicate address
reported, "dadfailed"). On eth0 it then sends:

  - an echo request to the guest's link-local address (answered, hop limit
    64, right checksum);
  - a packet with next header 253 (parameter problem, code 1, pointer 6);
  - a neighbour solicitation to the solicited-node group (answered with a
    solicited advertisement carrying the guest's MAC; ignored with a hop
    limit other than 255);
  - a router advertisement with hop limit 32 and an MTU option of 1400,
    which the guest's settings for eth0 then show (and the next echo
    reply its hop limit).

Toward eth0's link-local address it then sends destination options of
unknown types 0x5e (dropped), 0x9e and 0xde (parameter problem, code 2,
pointer 42; 0xde to all nodes dropped), echo requests behind eight (taken)
and nine (dropped) hop-by-hop options, fragmented echo requests with a
duplicate (answered), with an overlap (dropped) and a lone first fragment
(time exceeded, code 1, quoting it), and redirects for fd09::7 from the
guest's next hop (applied: the route goes via fe80::99), for fd09::8
from another address (ignored), for fd09::9 with itself as target (on
link) and for fd09::a with a global target (ignored).

Then it answers the handshake, the guest prints its counters, and the peer
checks them too (ReasmOverlaps, ReasmTimeout, ReasmOKs, ForwDatagrams),
with eth0's multicast groups (all nodes and its solicited-node group).

  rig-p-peer.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/user/rig-p.cpio.gz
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
PEER_MAC = [bytes.fromhex("525400990001"), bytes.fromhex("525400990002")]
GUEST_IP = [socket.inet_aton("10.9.1.1"), socket.inet_aton("10.9.2.1")]
NEAR, FAR = socket.inet_aton("10.9.1.2"), socket.inet_aton("10.9.2.2")
HANDSHAKE, GATEWAY = socket.inet_aton("10.9.1.3"), socket.inet_aton("10.9.1.4")
ROUTED = socket.inet_aton("10.9.7.7")
OWNED = [{NEAR, HANDSHAKE, GATEWAY}, {FAR}]


def link_local(mac):
    """The fe80::/64 address made from mac (modified EUI-64)."""
    return bytes.fromhex("fe80000000000000") + bytes([mac[0] ^ 2]) + mac[1:3] + b"\xff\xfe" + mac[3:6]


GUEST_LL = [link_local(m) for m in GUEST_MAC]
PEER_LL = [link_local(m) for m in PEER_MAC]
ALL_NODES = bytes.fromhex("ff020000000000000000000000000001")
UNSPECIFIED = bytes(16)


def solicited_node(addr):
    return bytes.fromhex("ff0200000000000000000001ff") + addr[13:]


def multicast_mac(addr):
    return b"\x33\x33" + addr[12:]


def icmp6_sum(src, dst, msg):
    """The ICMPv6 checksum field for msg (its own field zero) between src and dst."""
    pseudo = src + dst + struct.pack("!IxxxB", len(msg), 58)
    return ~csum(pseudo + msg) & 0xFFFF


def ip6_packet(src, dst, nh, payload, hop=64):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), nh, hop, src, dst) + payload


def icmp6_packet(src, dst, type_, code, body, hop=255):
    msg = struct.pack("!BBH", type_, code, 0) + body
    msg = msg[:2] + struct.pack("!H", icmp6_sum(src, dst, msg)) + msg[4:]
    return ip6_packet(src, dst, 58, msg, hop)


def neighbour_advert(src, dst, target, mac, flags):
    """An NA (flags: 0x80 router, 0x40 solicited, 0x20 override) with a target link-layer option."""
    return icmp6_packet(src, dst, 136, 0, struct.pack("!B3x16s", flags, target) + b"\x02\x01" + mac)


def icmp6_of(p, type_=None):
    """The ICMPv6 message of an IPv6 packet without extension headers (or None), of type_ if given."""
    if len(p) < 44 or p[0] >> 4 != 6 or p[6] != 58:
        return None
    msg = p[40:40 + struct.unpack_from("!H", p, 4)[0]]
    if type_ is not None and msg[0] != type_:
        return None
    return msg


def icmp6_sum_ok(p):
    msg = icmp6_of(p)
    return msg is not None and icmp6_sum(p[8:24], p[24:40], msg[:2] + b"\0\0" + msg[4:]) == struct.unpack_from(
        "!H", msg, 2)[0]


def ip_packet(src, dst, proto, payload, ident, frag=0, ttl=64, total=None):
    """An IPv4 header and payload; frag is the flags-and-offset word."""
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total or 20 + len(payload), ident, frag, ttl, proto, 0, src, dst)
    h = h[:10] + struct.pack("!H", ~csum(h) & 0xFFFF) + h[12:]
    return h + payload


def echo_request(ident, seq, data):
    m = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return m[:2] + struct.pack("!H", ~csum(m) & 0xFFFF) + m[4:]


class Links:
    """The two dgram links: ARP answered, every other frame queued."""

    def __init__(self):
        self.socks = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.socks.append(s)
        self.remote = [None, None]  # QEMU's end of each link
        self.frames = [[], []]
        self.frames6 = [[], []]
        self.claimed = []  # eth1's tentative address, claimed by an NA
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def port(self, i):
        return self.socks[i].getsockname()[1]

    def send(self, i, dst_mac, etype, payload):
        frame = dst_mac + PEER_MAC[i] + struct.pack("!H", etype) + payload
        self.socks[i].sendto(frame, self.remote[i])

    def send_ip(self, i, packet):
        self.send(i, GUEST_MAC[i], 0x0800, packet)

    def send_ip6(self, i, packet, dst_mac=None):
        self.send(i, dst_mac or GUEST_MAC[i], 0x86DD, packet)

    def neighbour_solicited(self, i, frame, p):
        """Answers an NS for this peer's address; claims eth1's link-local address during its DAD.
        True when the NS was for one of them."""
        ns = icmp6_of(p, 135)
        if ns is None or len(ns) < 24 or p[7] != 255:
            return False
        src, target = p[8:24], ns[8:24]
        if target == PEER_LL[i] and src != UNSPECIFIED:
            self.send_ip6(i, neighbour_advert(PEER_LL[i], src, target, PEER_MAC[i], 0x60), frame[6:12])
            return True
        if i == 1 and target == GUEST_LL[1] and src == UNSPECIFIED:
            self.send_ip6(i, neighbour_advert(PEER_LL[i], ALL_NODES, target, PEER_MAC[i], 0x20),
                          multicast_mac(ALL_NODES))
            self.claimed.append(target)
            return True
        return False

    def run(self):
        while not self.stop:
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                i = self.socks.index(s)
                frame, _ = s.recvfrom(65536)
                if len(frame) < 14:
                    continue
                etype = struct.unpack_from("!H", frame, 12)[0]
                if etype == 0x0806 and len(frame) >= 42:
                    op = struct.unpack_from("!H", frame, 20)[0]
                    sha, spa, tpa = frame[22:28], frame[28:32], frame[38:42]
                    if op == 1 and tpa in OWNED[i]:
                        arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + PEER_MAC[i] + tpa + sha + spa
                        self.send(i, sha, 0x0806, arp)
                    continue
                if etype == 0x0800:
                    with self.lock:
                        self.frames[i].append(frame[14:])
                if etype == 0x86DD and not self.neighbour_solicited(i, frame, frame[14:]):
                    with self.lock:
                        self.frames6[i].append(frame[14:])

    def take(self, i, match, timeout, v6=False):
        """The first IPv4 (or IPv6) packet on link i that match accepts, waiting up to timeout seconds."""
        end = time.monotonic() + timeout
        queue = self.frames6[i] if v6 else self.frames[i]
        while True:
            with self.lock:
                for n, p in enumerate(queue):
                    if match(p):
                        del queue[n]
                        return p
            if time.monotonic() >= end:
                return None
            time.sleep(0.02)

    def take_all(self, i, match):
        with self.lock:
            got = [p for p in self.frames[i] if match(p)]
            self.frames[i] = [p for p in self.frames[i] if not match(p)]
        return got


def is_icmp(p, type_, code=None):
    ihl = (p[0] & 15) * 4
    return len(p) >= ihl + 8 and p[9] == 1 and p[ihl] == type_ and (code is None or p[ihl + 1] == code)


def quoted_id(p):
    """The Identification of the header an ICMP error quotes."""
    ihl = (p[0] & 15) * 4
    q = p[ihl + 8:]
    return struct.unpack_from("!H", q, 4)[0] if len(q) >= 20 else None


def reassembled_reply(links, ident, timeout):
    """The echo reply with this identifier, joined from its fragments: the ICMP message, or None."""
    end = time.monotonic() + timeout
    parts = {}
    while time.monotonic() < end:
        for p in links.take_all(0, lambda p: p[9] == 1 and p[12:16] == GUEST_IP[0]):
            ihl = (p[0] & 15) * 4
            total = struct.unpack_from("!H", p, 2)[0]
            ipid, frag = struct.unpack_from("!HH", p, 4)
            parts.setdefault(ipid, {})[(frag & 0x1FFF) * 8] = (p[ihl:total], bool(frag & 0x2000))
        for pieces in parts.values():
            data, off = b"", 0
            while off in pieces:
                chunk, more = pieces[off]
                data += chunk
                off += len(chunk)
                if not more:
                    if len(data) >= 8 and data[0] == 0 and struct.unpack_from("!H", data, 4)[0] == ident:
                        return data
                    break
        time.sleep(0.05)
    return None


def fragments(src, dst, proto, message, ident, cuts, ttl=64):
    """Packets carrying message[start:end] for each (start, end) of cuts, MF on all but the one ending it."""
    out = []
    for start, end in cuts:
        mf = 0x2000 if end < len(message) else 0
        out.append(ip_packet(src, dst, proto, message[start:end], ident, mf | (start // 8), ttl))
    return out


def scenario(links, failures, notes):
    data = bytes((i * 7 + 1) & 0xFF for i in range(2992))

    # Reassembly on the guest.
    for ident, ipid, order in ((0x5001, 101, "duplicate"), (0x5002, 102, "reversed")):
        msg = echo_request(ident, 1, data)
        # Every fragment fits a 1500-byte link.
        if order == "duplicate":
            cuts = [(0, 1480), (0, 1480), (1480, 2960), (2960, 3000)]
        else:
            cuts = [(2960, 3000), (1480, 2960), (0, 1480)]
        for p in fragments(NEAR, GUEST_IP[0], 1, msg, ipid, cuts):
            links.send_ip(0, p)
        reply = reassembled_reply(links, ident, 10)
        if reply is None or reply[8:] != data:
            failures.append("fragmented echo (%s): %s" % (order, "no reply" if reply is None else "reply differs"))
        else:
            notes.append("echo %s answered" % order)
    msg = echo_request(0x5005, 1, data)
    links.send_ip(0, fragments(NEAR, GUEST_IP[0], 1, msg, 105, [(0, 1480)])[0])  # the last one is lost
    msg = echo_request(0x5003, 1, data)
    for p in fragments(NEAR, GUEST_IP[0], 1, msg, 103, [(0, 1480), (1472, 2952)]):
        links.send_ip(0, p)
    big = echo_request(0x5004, 1, bytes(65516 - 8))
    for p in fragments(NEAR, GUEST_IP[0], 1, big, 104, [(o, min(o + 1480, 65516)) for o in range(0, 65516, 1480)]):
        links.send_ip(0, p)
    timeout = links.take(0, lambda p: is_icmp(p, 11, 1) and quoted_id(p) == 105, 20)
    if timeout is None or timeout[16:20] != NEAR:
        failures.append("lost last fragment: time exceeded code 1 %s" % ("missing" if timeout is None else "wrong"))
    others = links.take_all(0, lambda p: is_icmp(p, 11, 1))
    if others:
        failures.append("time exceeded code 1 for ids %s too" % [quoted_id(p) for p in others])
    else:
        notes.append("reassembly time exceeded for id 105")
    for ident in (0x5003, 0x5004):
        if reassembled_reply(links, ident, 0.5) is not None:
            failures.append("echo 0x%x answered though it was overlapping or oversized" % ident)

    # Through the router.
    udp = struct.pack("!HHHH", 40000, 33434, 8 + 32, 0) + b"R" * 32
    links.send_ip(0, ip_packet(NEAR, FAR, 17, udp, 201, 0, ttl=1))
    p = links.take(0, lambda p: is_icmp(p, 11, 0) and quoted_id(p) == 201, 10)
    if p is None:
        failures.append("TTL 1: no time exceeded")
    links.send_ip(0, ip_packet(NEAR, FAR, 17, udp, 202, 0, ttl=2))
    p = links.take(1, lambda p: struct.unpack_from("!H", p, 4)[0] == 202, 10)
    if p is None or p[8] != 1 or csum(p[:20]) != 0xFFFF or p[12:16] != NEAR:
        failures.append("TTL 2: %s" % ("not forwarded" if p is None else "TTL %d, sum %x" % (p[8], csum(p[:20]))))
    else:
        notes.append("forwarded with TTL 1")
    # Without DF a 1500-byte packet crosses the 1400-byte link in two fragments.
    body = bytes((i * 5 + 2) & 0xFF for i in range(1472))
    links.send_ip(0, ip_packet(NEAR, FAR, 17, struct.pack("!HHHH", 40000, 9, 1480, 0) + body, 204, 0))
    end = time.monotonic() + 10
    pieces = []
    while time.monotonic() < end and len(pieces) < 2:
        pieces += links.take_all(1, lambda p: struct.unpack_from("!H", p, 4)[0] == 204)
        time.sleep(0.05)
    offsets = sorted((struct.unpack_from("!H", p, 6)[0] & 0x1FFF) for p in pieces)
    sums_ok = all(csum(p[:20]) == 0xFFFF and p[8] == 63 for p in pieces)
    joined = b"".join(p[20:] for p in sorted(pieces, key=lambda p: struct.unpack_from("!H", p, 6)[0] & 0x1FFF))
    if offsets != [0, 172] or not sums_ok or joined[8:] != body:
        failures.append("1500 bytes toward MTU 1400: offsets %s, TTL and sums %s" % (offsets, sums_ok))
    else:
        notes.append("forwarded as fragments at offsets 0 and 172")
    links.send_ip(0, ip_packet(NEAR, FAR, 17, struct.pack("!HHHH", 40000, 9, 1480, 0) + bytes(1472), 203, 0x4000))
    p = links.take(0, lambda p: is_icmp(p, 3, 4) and quoted_id(p) == 203, 10)
    if p is None or struct.unpack_from("!H", p, 20 + 6)[0] != 1400:
        failures.append("DF 1500 toward MTU 1400: %s" % ("no unreachable" if p is None else "MTU %d" %
                                                         struct.unpack_from("!H", p, 26)[0]))
    else:
        notes.append("fragmentation needed, MTU 1400")

    # Redirects: two, then silence, then one more after a quiet time.
    def redirect_round(ids, gap):
        for n in ids:
            links.send_ip(0, ip_packet(NEAR, ROUTED, 17, udp, n, 0))
            time.sleep(gap)
        time.sleep(0.5)
        fwd = links.take_all(0, lambda p: p[16:20] == ROUTED and struct.unpack_from("!H", p, 4)[0] in ids)
        red = links.take_all(0, lambda p: is_icmp(p, 5, 1))
        good = [p for p in red if p[24:28] == GATEWAY]
        return len(fwd), len(good), len(red)
    fwd, good, red = redirect_round(range(301, 307), 0.1)
    if fwd != 6 or good != 2 or red != 2:
        failures.append("redirects: %d of 6 forwarded, %d redirects (%d to 10.9.1.4), want 2" % (fwd, red, good))
    else:
        notes.append("two redirects, then silence")
    time.sleep(3)
    fwd, good, red = redirect_round(range(307, 308), 0)
    if fwd != 1 or good != 1 or red != 1:
        failures.append("after the silence: %d forwarded, %d redirects, want 1" % (fwd, red))
    else:
        notes.append("a redirect again after the quiet time")


def scenario6(links, failures, notes):
    """The IPv6 cases on eth0: echo, an unknown next header, NS to the solicited-node group, an RA."""
    data = bytes((i * 3 + 5) & 0xFF for i in range(56))
    reply = None
    # The guest's link-local address may still be tentative: ask again for a while.
    for seq in range(1, 6):
        links.send_ip6(0, icmp6_packet(PEER_LL[0], GUEST_LL[0], 128, 0, struct.pack("!HH", 0x6001, seq) + data, 64))
        reply = links.take(0, lambda p: (icmp6_of(p, 129) or b"")[4:8] == struct.pack("!HH", 0x6001, seq), 2, True)
        if reply is not None:
            break
    if reply is None:
        failures.append("IPv6 echo: no reply")
    else:
        msg = icmp6_of(reply)
        problems = [what for what, bad in (
            ("checksum", not icmp6_sum_ok(reply)), ("hop limit %d" % reply[7], reply[7] != 64),
            ("addresses", reply[8:24] != GUEST_LL[0] or reply[24:40] != PEER_LL[0]),
            ("data", msg[8:] != data)) if bad]
        if problems:
            failures.append("IPv6 echo reply: wrong %s" % ", ".join(problems))
        else:
            notes.append("IPv6 echo answered, hop limit 64")

    # Next header 253 is not one the guest knows: the pointer names the next header field.
    links.send_ip6(0, ip6_packet(PEER_LL[0], GUEST_LL[0], 253, b"unknown!"))
    p = links.take(0, lambda p: icmp6_of(p, 4) is not None, 5, True)
    msg = icmp6_of(p) if p is not None else None
    if msg is None or msg[1] != 1 or struct.unpack_from("!I", msg, 4)[0] != 6 or not icmp6_sum_ok(p) or \
            msg[8:8 + 40] != ip6_packet(PEER_LL[0], GUEST_LL[0], 253, b"unknown!")[:40]:
        failures.append("next header 253: %s" % ("no parameter problem" if msg is None else "code %d pointer %d" % (
            msg[1], struct.unpack_from("!I", msg, 4)[0])))
    else:
        notes.append("next header 253: parameter problem, code 1, pointer 6")

    # NS to the solicited-node group of the guest's address: one that may
    # have crossed a router (hop limit 64) is ignored, the right one answered.
    group = solicited_node(GUEST_LL[0])
    ns = struct.pack("!4x16s", GUEST_LL[0]) + b"\x01\x01" + PEER_MAC[0]
    links.send_ip6(0, icmp6_packet(PEER_LL[0], group, 135, 0, ns, 64), multicast_mac(group))
    if links.take(0, lambda p: (icmp6_of(p, 136) or b"")[8:24] == GUEST_LL[0], 1, True) is not None:
        failures.append("NS with hop limit 64 answered")
    links.send_ip6(0, icmp6_packet(PEER_LL[0], group, 135, 0, ns), multicast_mac(group))
    p = links.take(0, lambda p: (icmp6_of(p, 136) or b"")[8:24] == GUEST_LL[0], 5, True)
    msg = icmp6_of(p) if p is not None else None
    if msg is None or p[7] != 255 or p[24:40] != PEER_LL[0] or not msg[4] & 0x40 or msg[24:32] != b"\x02\x01" + \
            GUEST_MAC[0] or not icmp6_sum_ok(p):
        failures.append("NS to %s: %s" % (socket.inet_ntop(socket.AF_INET6, group),
                                          "no advertisement" if msg is None else "advertisement wrong"))
    else:
        notes.append("NS to the solicited-node group answered")

    # An RA with hop limit 32, router lifetime 1800 s and an MTU option of 1400.
    ra = struct.pack("!BBHII", 32, 0, 1800, 0, 0) + b"\x01\x01" + PEER_MAC[0] + struct.pack("!BBHI", 5, 1, 0, 1400)
    links.send_ip6(0, icmp6_packet(PEER_LL[0], ALL_NODES, 134, 0, ra), multicast_mac(ALL_NODES))
    time.sleep(0.5)
    # Replies leave with the advertised hop limit.
    links.send_ip6(0, icmp6_packet(PEER_LL[0], GUEST_LL[0], 128, 0, struct.pack("!HH", 0x6002, 1) + data, 64))
    p = links.take(0, lambda p: (icmp6_of(p, 129) or b"")[4:8] == struct.pack("!HH", 0x6002, 1), 5, True)
    if p is None or p[7] != 32:
        failures.append("echo after the RA: %s" % ("no reply" if p is None else "hop limit %d, want 32" % p[7]))
    else:
        notes.append("echo after the RA answered with hop limit 32")


def echo6(ident, seq, data, src=None, dst=None):
    """An ICMPv6 echo request message (checksummed for src and dst)."""
    src, dst = src or PEER_LL[0], dst or GUEST_LL[0]
    msg = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + data
    return msg[:2] + struct.pack("!H", icmp6_sum(src, dst, msg)) + msg[4:]


def reply6(links, ident, timeout):
    """The guest's echo reply for ident on eth0 (or None)."""
    return links.take(0, lambda p: (icmp6_of(p, 129) or b"")[4:6] == struct.pack("!H", ident), timeout, True)


def problem6(links, timeout):
    """The next parameter problem from the guest on eth0 as (code, pointer), or None."""
    p = links.take(0, lambda p: icmp6_of(p, 4) is not None, timeout, True)
    if p is None:
        return None
    msg = icmp6_of(p)
    return msg[1], struct.unpack_from("!I", msg, 4)[0]


def frag6(msg, ident, offset, length, more, src=None, dst=None):
    """One fragment (bytes offset..offset+length of msg, an ICMPv6 message) toward the guest."""
    src, dst = src or PEER_LL[0], dst or GUEST_LL[0]
    fh = struct.pack("!BxHI", 58, (offset & 0xFFF8) | (1 if more else 0), ident)
    return ip6_packet(src, dst, 44, fh + msg[offset:offset + length])


REDIRECTED = bytes.fromhex("fd090000000000000000000000000007")
NOT_REDIRECTED = bytes.fromhex("fd090000000000000000000000000008")
ON_LINK = bytes.fromhex("fd090000000000000000000000000009")
GLOBAL_TARGET_DEST = bytes.fromhex("fd09000000000000000000000000000a")
GLOBAL_TARGET = bytes.fromhex("20010db8000000000000000000000001")
BETTER_HOP = bytes.fromhex("fe800000000000000000000000000099")
STRANGER = bytes.fromhex("fe80000000000000000000000000dead")


def redirect6(src, target, dest):
    """A redirect from src: dest is reached through target; with its link-layer and redirected-header options."""
    quoted = ip6_packet(GUEST_LL[0], dest, 58, echo6(0x7001, 1, b"", GUEST_LL[0], dest))
    body = b"\0" * 4 + target + dest + b"\x02\x01" + PEER_MAC[0] + struct.pack("!BB6x", 4, (8 + len(quoted)) // 8)
    return icmp6_packet(src, GUEST_LL[0], 137, 0, body + quoted)


def scenario6_headers(links, failures, notes):
    """Extension headers, fragments and redirects toward eth0's link-local address."""
    # Unknown destination options: 01 dropped, 10 answered, 11 answered unless sent to a group.
    for typ, dst, want in ((0x5e, GUEST_LL[0], None), (0x9e, GUEST_LL[0], (2, 42)), (0xde, GUEST_LL[0], (2, 42)),
                           (0xde, ALL_NODES, None)):
        opts = struct.pack("!BBBB4x", 59, 0, typ, 4)
        links.send_ip6(0, ip6_packet(PEER_LL[0], dst, 60, opts), multicast_mac(dst) if dst == ALL_NODES else None)
        got = problem6(links, 5 if want else 1.5)
        if got != want:
            failures.append("unknown option 0x%02x to %s: %s, want %s" % (
                typ, socket.inet_ntop(socket.AF_INET6, dst), got, want))
        else:
            notes.append("unknown option 0x%02x to %s: %s" % (typ, socket.inet_ntop(socket.AF_INET6, dst),
                                                              "parameter problem" if want else "dropped"))
    # Eight hop-by-hop options are taken, nine are too many.
    data = bytes(range(16))
    for count, answered in ((8, True), (9, False)):
        opts = b"\x1e\x00" * count
        opts += b"\x01" + bytes([22 - len(opts) - 2]) + bytes(22 - len(opts) - 2)
        hbh = struct.pack("!BB", 58, 2) + opts
        links.send_ip6(0, ip6_packet(PEER_LL[0], GUEST_LL[0], 0, hbh + echo6(0x6100 + count, 1, data)))
        got = reply6(links, 0x6100 + count, 5 if answered else 1.5) is not None
        if got != answered:
            failures.append("%d hop-by-hop options: %s" % (count, "answered" if got else "no echo reply"))
        else:
            notes.append("%d hop-by-hop options %s" % (count, "taken" if answered else "dropped"))

    # Fragments: a duplicate leaves the queue alive, an overlap kills it,
    # a queue with only its first fragment times out with time exceeded, code 1.
    data = bytes((i * 7 + 1) & 0xFF for i in range(40))
    msg = echo6(0x6201, 1, data)
    for p in (frag6(msg, 1, 0, 24, True), frag6(msg, 1, 0, 24, True), frag6(msg, 1, 24, 24, False)):
        links.send_ip6(0, p)
    r = reply6(links, 0x6201, 5)
    if r is None or icmp6_of(r)[8:] != data or not icmp6_sum_ok(r):
        failures.append("fragments with a duplicate: %s" % ("no reply" if r is None else "reply wrong"))
    else:
        notes.append("fragments with a duplicate answered")
    msg = echo6(0x6202, 1, data)
    for p in (frag6(msg, 2, 0, 24, True), frag6(msg, 2, 16, 32, False), frag6(msg, 2, 24, 24, False)):
        links.send_ip6(0, p)
    if reply6(links, 0x6202, 1.5) is not None:
        failures.append("overlapping fragments answered")
    else:
        notes.append("overlapping fragments dropped")
    msg = echo6(0x6203, 1, data)
    first = frag6(msg, 3, 0, 24, True)
    links.send_ip6(0, first)
    p = links.take(0, lambda p: (icmp6_of(p, 3) or b"")[:2] == b"\x03\x01", 15, True)
    if p is None or icmp6_of(p)[8:8 + len(first)] != first or not icmp6_sum_ok(p):
        failures.append("lone first fragment: %s" % ("no time exceeded" if p is None else "wrong quote"))
    else:
        notes.append("reassembly time exceeded, code 1, quoting the first fragment")

    # Redirects: from the current next hop toward fd09::/64 one is applied;
    # one from another address is not.
    links.send_ip6(0, redirect6(PEER_LL[0], BETTER_HOP, REDIRECTED))
    links.send_ip6(0, redirect6(STRANGER, BETTER_HOP, NOT_REDIRECTED))
    # Target equal to the destination: on-link; a global target for another destination: ignored.
    links.send_ip6(0, redirect6(PEER_LL[0], ON_LINK, ON_LINK))
    links.send_ip6(0, redirect6(PEER_LL[0], GLOBAL_TARGET, GLOBAL_TARGET_DEST))
    time.sleep(0.5)


def check_guest6_headers(text, failures, notes):
    """The routes the redirects left, as the guest printed them."""
    lines = text.splitlines()
    got = [l for l in lines if l.startswith("route6-get: fd09::7 ")]
    if not got or "via fe80::99 dev eth0" not in got[0]:
        failures.append("redirect: %s" % (got or "no route line"))
    else:
        notes.append("redirect applied: fd09::7 via fe80::99")
    ll = socket.inet_ntop(socket.AF_INET6, PEER_LL[0])
    got = [l for l in lines if l.startswith("route6-get: fd09::8 ")]
    if not got or ("via %s dev eth0" % ll) not in got[0]:
        failures.append("redirect from a stranger: %s" % (got or "no route line"))
    else:
        notes.append("a redirect from another address changed nothing")
    got = [l for l in lines if l.startswith("route6-get: fd09::9 ")]
    if not got or " via " in got[0] or " dev eth0 " not in got[0]:
        failures.append("on-link redirect: %s" % (got or "no route line"))
    else:
        notes.append("on-link redirect: fd09::9 straight on eth0")
    got = [l for l in lines if l.startswith("route6-get: fd09::a ")]
    if not got or ("via %s dev eth0" % ll) not in got[0]:
        failures.append("redirect to a global target: %s" % (got or "no route line"))
    else:
        notes.append("a redirect to a global target changed nothing")


def check_guest6(text, links, failures, notes):
    """The guest's IPv6 settings, groups and log after the cases."""
    if "v6-conf eth0 1400 32" not in text.splitlines():
        failures.append("RA: eth0's settings %s, want mtu 1400 and hop limit 32" %
                        [l for l in text.splitlines() if l.startswith("v6-conf")])
    else:
        notes.append("RA set eth0's MTU to 1400 and hop limit to 32")
    missing = [socket.inet_ntop(socket.AF_INET6, g) for g in (ALL_NODES, solicited_node(GUEST_LL[0]))
               if not re.search(r"^\d+ +eth0 +%s +\d+ " % g.hex(), text, re.M)]
    if missing:
        failures.append("/proc/net/igmp6: no %s on eth0" % " ".join(missing))
    else:
        notes.append("eth0 in groups ff02::1 and ff02::1:ff12:3456")
    ll1 = socket.inet_ntop(socket.AF_INET6, GUEST_LL[1])
    message = "IPv6: eth1: IPv6 duplicate address %s used by %s detected!" % (ll1, ":".join(
        "%02x" % b for b in PEER_MAC[1]))
    if not links.claimed:
        failures.append("DAD: no solicitation for eth1's %s seen" % ll1)
    elif message not in text or not re.search(r"inet6 %s/64 scope link .*dadfailed" % ll1, text):
        failures.append("DAD: %s" % ("no duplicate report" if message not in text else "no dadfailed on eth1"))
    else:
        notes.append("eth1's claimed address is dadfailed")


def counters(text, table, names):
    """Values of names from the two lines of `table` (e.g. "Ip:") in the guest's output."""
    lines = [l.split() for l in text.splitlines() if l.startswith(table + " ")]
    if len(lines) < 2:
        return {}
    head, vals = lines[0], lines[1]
    return {n: int(vals[head.index(n)]) for n in names if n in head}


def main():
    args = netrig.rig_parser(initrd=True).parse_args()
    links = Links()
    qemu_ports = netrig.free_ports(2)
    links.remote = [("127.0.0.1", p) for p in qemu_ports]
    qargs = "-nic none"
    for i in range(2):
        qargs += netrig.dgram_nic(i, GUEST_MAC[i], qemu_ports[i], links.port(i))
    out = tempfile.TemporaryFile(mode="w+")
    cmd = netrig.guest_cmd(args, "boot.rig_p", "rig-p", 150, qargs)
    links.thread.start()
    runner = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    failures, notes = [], []
    hello = links.take(0, lambda p: is_icmp(p, 8) and p[16:20] == HANDSHAKE, 120)
    if hello is None:
        failures.append("no handshake echo from the guest")
    else:
        try:
            scenario(links, failures, notes)
            scenario6(links, failures, notes)
            scenario6_headers(links, failures, notes)
        finally:
            # Answer the handshake: the guest prints its counters and stops.
            ihl = (hello[0] & 15) * 4
            icmp = b"\0\0\0\0" + hello[ihl + 4:]
            icmp = icmp[:2] + struct.pack("!H", ~csum(icmp) & 0xFFFF) + icmp[4:]
            links.send_ip(0, ip_packet(HANDSHAKE, GUEST_IP[0], 1, icmp, 1))
    rc = runner.wait()
    links.stop = True
    out.seek(0)
    text = out.read()
    sys.stdout.write(text)
    if rc:
        failures.append("the guest run failed (%d)" % rc)
    ip = counters(text, "Ip:", ["ReasmTimeout", "ReasmOKs", "ReasmFails", "ForwDatagrams"])
    ext = counters(text, "IpExt:", ["ReasmOverlaps"])
    want = {"ReasmTimeout": 1, "ReasmOKs": 2, "ForwDatagrams": 9}
    for k, v in want.items():
        if ip.get(k) != v:
            failures.append("guest %s %s, want %d" % (k, ip.get(k), v))
    if ip.get("ReasmFails", 0) < 3:
        failures.append("guest ReasmFails %s, want at least 3" % ip.get("ReasmFails"))
    if ext.get("ReasmOverlaps") != 1:
        failures.append("guest ReasmOverlaps %s, want 1" % ext.get("ReasmOverlaps"))
    if "IPv4: Oversized IP packet from 10.9.1.2" not in text:
        failures.append("no Oversized report in the guest's log")
    check_guest6(text, links, failures, notes)
    check_guest6_headers(text, failures, notes)
    return netrig.report("rig-p", failures, notes)


if __name__ == "__main__":
    sys.exit(main())
