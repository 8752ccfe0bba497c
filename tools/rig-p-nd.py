#!/usr/bin/env python3
"""A peer on two links that sends the guest router advertisements and
crafted packets, as the hostile-frame floods did.

The guest (an IPv6 host, user/scripts/rig-p-nd.sh) gets two RTL-8139C+
cards on QEMU dgram links to this script on 127.0.0.1: eth0 (fd0b::1/64)
faces its routers, eth1 (fd0c::1/64) another link, where fd0a::/64 lies
behind the peer's fe80::5054:ff:fe99:2. Its neighbour table holds at most
64 entries. The peer answers the guest's solicitations for its own
addresses as the router it is (the router flag set: an answer without it
would tell the guest the router had stopped being one, and the guest drops
its default route) and, once the handshake echo to fd0b::99 arrives, sends
on eth0:

  - an advertisement from fe80::5054:ff:fe99:1 (router lifetime 1800 s,
    retransmission timer 0xffffffff ms): the default route; the timer is
    beyond the longest the guest takes (a minute) and stays 1000 ms;
  - a packet with next header 253 and an echo request to eth0's link-local
    address from fd0a::5 and fd0a::6, whose route leads out of eth1: the
    parameter problem and the echo reply come from that link-local address
    and therefore through eth0 (by the default route), and nothing from it
    ever shows on eth1;
  - TCP SYNs to eth0's link-local address from fd0a::7 and fd0a::8, to a
    closed port and to the guest's listener: the reset and the SYN-ACK come
    from that address through eth0 as well; SYNs from :: and from
    ::ffff:10.0.0.1 to fd0b::1 get no answer on either link; a connection
    from fd0a::9 to the listener, its SYN-ACK and its ACK of data and FIN
    through eth0 too.

Then it answers the handshake, and the guest pings fd0b::98, a neighbour
that misses the first solicitation and answers the next: with the first
advertisement's timer taken the entry stayed INCOMPLETE for 49.7 days.  At
the guest's second handshake echo the peer sends on eth0:

  - a connection from fd0a::a to the listener, answered with a SYN cookie:
    SYN-ACK and ACK through eth0 as above;
  - a second advertisement with a reachable time of 3,600,000 ms (an hour,
    the longest taken) and a retransmission timer of 42,949,673 ms (not
    taken; a 32-bit product once made it 10 ms);
  - solicitations from 80 addresses of fd0b::/64, each answered, which
    fill the neighbour table with entries it may not shrink;
  - advertisements from three more routers (router lifetime 1800 s), whose
    entries the full table refuses: their default routes are listed with
    the advertised lifetime (they were listed expired on arrival).

Then it answers the second handshake and checks what the guest printed.

  rig-p-nd.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/user/rig-p-nd.cpio.gz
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
ALL_NODES = bytes.fromhex("ff020000000000000000000000000001")
UNSPECIFIED = bytes(16)


def addr(text):
    return socket.inet_pton(socket.AF_INET6, text)


def link_local(mac):
    """The fe80::/64 address made from mac (modified EUI-64)."""
    return bytes.fromhex("fe80000000000000") + bytes([mac[0] ^ 2]) + mac[1:3] + b"\xff\xfe" + mac[3:6]


GUEST_LL = [link_local(m) for m in GUEST_MAC]
PEER_LL = [link_local(m) for m in PEER_MAC]
GUEST = addr("fd0b::1")
PEER = addr("fd0b::99")  # the handshake's address
LATE = addr("fd0b::98")  # a neighbour that misses the guest's first solicitation
BEHIND_ETH1 = [addr("fd0a::5"), addr("fd0a::6"), addr("fd0a::7"), addr("fd0a::8")]
MAPPED = addr("::ffff:10.0.0.1")
NEW_ROUTER_MAC = [bytes([0x52, 0x54, 0, 0x88, 0, n]) for n in (1, 2, 3)]
HUGE_MS, WRAPPING_MS, HOUR_MS = 0xFFFFFFFF, 42949673, 3600000
LISTENING, CLOSED = 7000, 7001  # the guest's TCP ports
TCP_FIN, TCP_SYN, TCP_RST, TCP_PSH, TCP_ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def ip6_packet(src, dst, nh, payload, hop=64):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), nh, hop, src, dst) + payload


def icmp6_packet(src, dst, type_, body, hop=255):
    msg = struct.pack("!BBH", type_, 0, 0) + body
    pseudo = src + dst + struct.pack("!IxxxB", len(msg), 58)
    msg = msg[:2] + struct.pack("!H", ~csum(pseudo + msg) & 0xFFFF) + msg[4:]
    return ip6_packet(src, dst, 58, msg, hop)


def tcp_packet(src, dst, sport, dport, flags, seq, ack=0, data=b""):
    """A TCP segment without options, with its checksum."""
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 8192, 0, 0) + data
    pseudo = src + dst + struct.pack("!IxxxB", len(seg), 6)
    seg = seg[:16] + struct.pack("!H", ~csum(pseudo + seg) & 0xFFFF) + seg[18:]
    return ip6_packet(src, dst, 6, seg)


def tcp_of(p):
    """(source port, destination port, seq, ack, flags) of a TCP segment in an IPv6 packet (or None)."""
    if len(p) < 60 or p[6] != 6:
        return None
    sport, dport, seq, ack, _, flags = struct.unpack_from("!HHIIBB", p, 40)
    return sport, dport, seq, ack, flags


def router_advert(mac, lifetime, reachable_ms, retrans_ms):
    """An RA from mac's link-local address with its source link-layer option."""
    body = struct.pack("!BBHII", 64, 0, lifetime, reachable_ms, retrans_ms) + b"\x01\x01" + mac
    return icmp6_packet(link_local(mac), ALL_NODES, 134, body)


def icmp6_of(p, type_):
    """The ICMPv6 message of type_ in an IPv6 packet without extension headers (or None)."""
    if len(p) < 48 or p[6] != 58 or p[40] != type_:
        return None
    return p[40:40 + struct.unpack_from("!H", p, 4)[0]]


class Links:
    """The two dgram links: solicitations for the peer's addresses answered, every other IPv6 packet kept."""

    def __init__(self):
        self.socks = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.socks.append(s)
        self.remote = [None, None]
        self.packets = [[], []]
        self.late_solicitations = 0
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def port(self, i):
        return self.socks[i].getsockname()[1]

    def send(self, i, packet, dst_mac=None, src_mac=None):
        frame = (dst_mac or GUEST_MAC[i]) + (src_mac or PEER_MAC[i]) + b"\x86\xdd" + packet
        self.socks[i].sendto(frame, self.remote[i])

    def run(self):
        while not self.stop:
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                i = self.socks.index(s)
                frame, _ = s.recvfrom(65536)
                if len(frame) < 54 or frame[12:14] != b"\x86\xdd":
                    continue
                p = frame[14:]
                ns = icmp6_of(p, 135)
                if ns is not None and len(ns) >= 24 and p[8:24] != UNSPECIFIED:
                    target = ns[8:24]
                    if target in (PEER_LL[i], PEER if i == 0 else None):
                        # Router, solicited, override: the peer is a router
                        # on both links. An answer without the router flag
                        # tells the guest that fe80::5054:ff:fe99:1 stopped
                        # being one, which takes its default route along
                        # (the guest probes the entry once it has been
                        # STALE and used for a few seconds).
                        body = struct.pack("!B3x16s", 0xE0, target) + b"\x02\x01" + PEER_MAC[i]
                        self.send(i, icmp6_packet(target, p[8:24], 136, body), frame[6:12])
                    elif target == LATE and i == 0:
                        # The first one is missed, as by a host that comes up
                        # a moment later; the next ones are answered.
                        self.late_solicitations += 1
                        if self.late_solicitations > 1:
                            body = struct.pack("!B3x16s", 0x60, target) + b"\x02\x01" + PEER_MAC[0]
                            self.send(0, icmp6_packet(target, p[8:24], 136, body), frame[6:12])
                    continue
                echo = icmp6_of(p, 128)
                if echo is not None and i == 0 and p[24:40] == LATE:
                    self.send(0, icmp6_packet(LATE, p[8:24], 129, echo[4:], 64))
                    continue
                with self.lock:
                    self.packets[i].append(p)

    def take(self, i, match, guest):
        """The first IPv6 packet on link i that match accepts, waiting for it while the guest runs.

        No time on the host's clock bounds the wait: a starved guest answers
        late, and the runner's own limit ends a guest that never does."""
        while True:
            alive = guest.poll() is None
            with self.lock:
                for n, p in enumerate(self.packets[i]):
                    if match(p):
                        del self.packets[i][n]
                        return p
            if not alive:
                return None
            time.sleep(0.02)

    def take_either(self, match, guest):
        """(link, packet): the first IPv6 packet on either link that match accepts, waiting as take does."""
        while True:
            alive = guest.poll() is None
            with self.lock:
                for i in range(2):
                    for n, p in enumerate(self.packets[i]):
                        if match(p):
                            del self.packets[i][n]
                            return i, p
            if not alive:
                return None, None
            time.sleep(0.02)


def link_local_answers(links, guest, failures, notes):
    """Answers from eth0's link-local address to sources routed out of eth1."""
    links.send(0, ip6_packet(BEHIND_ETH1[0], GUEST_LL[0], 253, bytes(16)))
    p = links.take(0, lambda p: icmp6_of(p, 4) is not None and p[24:40] == BEHIND_ETH1[0], guest)
    if p is None or p[8:24] != GUEST_LL[0]:
        failures.append("next header 253 to eth0's link-local address from fd0a::5: %s" % (
            "no parameter problem through eth0" if p is None else "answered from %s" % socket.inet_ntop(
                socket.AF_INET6, p[8:24])))
    else:
        notes.append("parameter problem from eth0's link-local address through eth0")
    body = struct.pack("!HH", 0x7101, 1) + b"link-local"
    links.send(0, icmp6_packet(BEHIND_ETH1[1], GUEST_LL[0], 128, body, 64))
    p = links.take(0, lambda p: (icmp6_of(p, 129) or b"")[4:8] == body[:4], guest)
    if p is None or p[8:24] != GUEST_LL[0]:
        failures.append("echo to eth0's link-local address from fd0a::6: %s" % (
            "no reply through eth0" if p is None else "answered from %s" % socket.inet_ntop(socket.AF_INET6, p[8:24])))
    else:
        notes.append("echo reply from eth0's link-local address through eth0")


def tcp_answers(links, guest, failures, notes):
    """Resets and SYN-ACKs: from eth0's link-local address through eth0, none to :: or a mapped address.

    Each SYN is followed by one from the handshake's address to the closed
    port: once its reset is in, the answer to the SYN before it (sent first,
    on the same link) is in too, or there was none."""
    cases = [
        ("SYN to eth0's link-local address, closed port, from fd0a::7", BEHIND_ETH1[2], GUEST_LL[0], CLOSED,
         TCP_RST | TCP_ACK),
        ("SYN to eth0's link-local address, listener, from fd0a::8", BEHIND_ETH1[3], GUEST_LL[0], LISTENING,
         TCP_SYN | TCP_ACK),
        ("SYN from :: to the closed port", UNSPECIFIED, GUEST, CLOSED, None),
        ("SYN from :: to the listener", UNSPECIFIED, GUEST, LISTENING, None),
        ("SYN from ::ffff:10.0.0.1 to the closed port", MAPPED, GUEST, CLOSED, None),
        ("SYN from ::ffff:10.0.0.1 to the listener", MAPPED, GUEST, LISTENING, None),
    ]
    for n, (what, src, dst, dport, want) in enumerate(cases):
        sport, marker = 41000 + n, 42000 + n
        links.send(0, tcp_packet(src, dst, sport, dport, TCP_SYN, 1000 * n))
        links.send(0, tcp_packet(PEER, GUEST, marker, CLOSED, TCP_SYN, 1))
        links.take(0, lambda p: (tcp_of(p) or (0, 0))[1] == marker, guest)
        with links.lock:
            answers = [(i, p) for i in range(2) for p in links.packets[i] if (tcp_of(p) or (0, 0))[1] == sport]
        if want is None:
            if answers:
                failures.append("%s: answered to %s" % (what, socket.inet_ntop(socket.AF_INET6, answers[0][1][24:40])))
            else:
                notes.append("%s: no answer" % what)
            continue
        good = [p for i, p in answers if i == 0 and p[8:24] == dst and p[24:40] == src and tcp_of(p)[4] == want]
        if not good or len(answers) != len(good):
            failures.append("%s: %s" % (what, "no answer from it through eth0" if not good
                                        else "answered through eth1 or from elsewhere too"))
            continue
        notes.append("%s: answered from eth0's link-local address through eth0" % what)
        if want & TCP_SYN:
            # The half-open connection goes.
            links.send(0, tcp_packet(src, dst, sport, dport, TCP_RST, tcp_of(good[0])[3]))


def tcp_connection(links, guest, what, src, sport, failures, notes):
    """A connection from src to the listener on eth0's link-local address:
    the SYN-ACK and the new connection's ACK of data and FIN leave from that
    address through eth0."""
    isn, data = 7000, b"link-local"

    def answer(seq_ack, flags):
        def match(p):
            t = tcp_of(p)
            return t is not None and t[1] == sport and t[4] & flags == flags and (seq_ack is None or t[3] == seq_ack)
        i, p = links.take_either(match, guest)
        if p is not None and (i != 0 or p[8:24] != GUEST_LL[0] or p[24:40] != src):
            failures.append("%s: %s from %s through eth%d" % (what, "SYN-ACK" if flags & TCP_SYN else "ACK",
                                                              socket.inet_ntop(socket.AF_INET6, p[8:24]), i))
            return None
        return p

    links.send(0, tcp_packet(src, GUEST_LL[0], sport, LISTENING, TCP_SYN, isn))
    synack = answer(isn + 1, TCP_SYN | TCP_ACK)
    if synack is None:
        return
    ack = tcp_of(synack)[2] + 1
    links.send(0, tcp_packet(src, GUEST_LL[0], sport, LISTENING, TCP_ACK | TCP_PSH | TCP_FIN, isn + 1, ack, data))
    if answer(isn + 1 + len(data) + 1, TCP_ACK) is not None:
        notes.append("%s: SYN-ACK and ACK from eth0's link-local address through eth0" % what)
    links.send(0, tcp_packet(src, GUEST_LL[0], sport, LISTENING, TCP_RST, isn + 2 + len(data)))


def fill_table(links):
    """Solicitations from 80 addresses of fd0b::/64: each sender's entry is made and used by the answer."""
    for n in range(80):
        mac = bytes([0x52, 0x54, 0, 0x77, 0, n])
        src = addr("fd0b::1:%x" % n)
        body = struct.pack("!I16s", 0, GUEST) + b"\x01\x01" + mac
        links.send(0, icmp6_packet(src, GUEST, 135, body), src_mac=mac)
    time.sleep(1)


def check_guest(text, failures, notes):
    lines = text.splitlines()
    ntable = [l for l in lines if l.startswith("eth0-ntable: ")]
    if (not ntable or not re.search(r"\bretrans 1000\b", ntable[0])
            or not re.search(r"\bbase_reachable %d\b" % HOUR_MS, ntable[0])):
        failures.append("eth0's timers after retransmission timers of %d and %d ms and a reachable time of %d ms: "
                        "%s, want retrans 1000 and base_reachable %d" % (HUGE_MS, WRAPPING_MS, HOUR_MS,
                                                                       ntable or "no ntable line", HOUR_MS))
    else:
        notes.append("retransmission timers of %d and %d ms not taken, a reachable time of %d ms taken" % (
            HUGE_MS, WRAPPING_MS, HOUR_MS))
    if "late-neighbour 0" not in lines:
        failures.append("fd0b::98, which missed the first solicitation, not reached: %s" % (
            [l for l in lines if l.startswith("late-neighbour ")] or "no late-neighbour line"))
    else:
        notes.append("fd0b::98 reached after its second solicitation")
    routes = [l for l in lines if l.startswith("default-route: ")]
    for mac in [PEER_MAC[0]] + NEW_ROUTER_MAC:
        gw = socket.inet_ntop(socket.AF_INET6, link_local(mac))
        got = [l for l in routes if " via %s " % gw in l]
        m = re.search(r" expires (-?\d+)sec", got[0]) if got else None
        if not m or int(m.group(1)) < 1700:
            failures.append("default route via %s: %s" % (gw, got[0] if got else "missing"))
        else:
            notes.append("default route via %s expires in %s s" % (gw, m.group(1)))
    if not any(l.startswith("eth0-neigh: ") and "FAILED" not in l for l in lines):
        failures.append("no neighbour entries listed for eth0")


def main():
    args = netrig.rig_parser(initrd=True).parse_args()
    links = Links()
    qemu_ports = netrig.free_ports(2)
    links.remote = [("127.0.0.1", p) for p in qemu_ports]
    qargs = "-nic none"
    for i in range(2):
        qargs += netrig.dgram_nic(i, GUEST_MAC[i], qemu_ports[i], links.port(i))
    out = tempfile.TemporaryFile(mode="w+")
    cmd = netrig.guest_cmd(args, "boot.rig_p_nd", "rig-p-nd", 150, qargs)
    links.thread.start()
    runner = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    failures, notes = [], []
    def handshake():
        return links.take(0, lambda p: icmp6_of(p, 128) is not None and p[24:40] == PEER, runner)

    def answer(hello):
        echo = icmp6_of(hello, 128)
        links.send(0, icmp6_packet(PEER, GUEST, 129, echo[4:], 64))

    hello = handshake()
    if hello is None:
        failures.append("no handshake echo from the guest")
    else:
        try:
            links.send(0, router_advert(PEER_MAC[0], 1800, 0, HUGE_MS), b"\x33\x33" + ALL_NODES[12:])
            time.sleep(0.5)
            link_local_answers(links, runner, failures, notes)
            tcp_answers(links, runner, failures, notes)
            tcp_connection(links, runner, "connection from fd0a::9", addr("fd0a::9"), 43000, failures, notes)
        finally:
            answer(hello)
        hello = handshake()
        if hello is None:
            failures.append("no second handshake echo from the guest")
        else:
            try:
                # The guest sends SYN cookies now.
                tcp_connection(links, runner, "connection from fd0a::a with a SYN cookie", addr("fd0a::a"), 43001,
                               failures, notes)
                links.send(0, router_advert(PEER_MAC[0], 1800, HOUR_MS, WRAPPING_MS), b"\x33\x33" + ALL_NODES[12:])
                fill_table(links)
                for mac in NEW_ROUTER_MAC:
                    links.send(0, router_advert(mac, 1800, 0, 0), b"\x33\x33" + ALL_NODES[12:], mac)
                time.sleep(0.5)
            finally:
                answer(hello)
    rc = runner.wait()
    links.stop = True
    out.seek(0)
    text = out.read()
    sys.stdout.write(text)
    if rc:
        failures.append("the guest run failed (%d)" % rc)
    with links.lock:
        leaked = [p for p in links.packets[1] if p[8:24] == GUEST_LL[0]]
        unanswerable = [p for i in range(2) for p in links.packets[i] if p[24:40] in (UNSPECIFIED, MAPPED)]
    if leaked:
        failures.append("%d packets from eth0's link-local address on eth1's link" % len(leaked))
    if unanswerable:
        failures.append("%d packets to :: or ::ffff:10.0.0.1" % len(unanswerable))
    check_guest(text, failures, notes)
    return netrig.report("rig-p-nd", failures, notes)


if __name__ == "__main__":
    sys.exit(main())
