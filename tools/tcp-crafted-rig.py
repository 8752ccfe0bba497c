#!/usr/bin/env python3
"""A peer that speaks TCP to the guest in crafted frames.

The guest's eth0 (10.9.1.1/24, an RTL-8139C+ card) sits on a QEMU dgram
link to this script on 127.0.0.1, where the peer is 10.9.1.2: it answers
ARP and builds every IPv4 and TCP header itself. The guest listens on
5000 (nobody is ever accepted), 5001 (each connection is closed at once,
so the guest closes first and keeps the pair in TIME-WAIT), 5002 (a
greeting is written to each connection) and 5009 (the peer's "done").

  - request: a SYN to 5000, then ACKs with a wrong acknowledgement
    number. The request's listener answers with resets whose IPv4 headers
    are 20 bytes (IHL 5) and whose sequence is the wrong number, however
    the numbers and the IPv4 identifiers are chosen;
  - TIME-WAIT: a whole connection to 5001 that the guest closes, then a
    new SYN on the same pair beyond the old sequence space. The listener
    takes it over: its SYN-ACK has IHL 5 and starts 65537 past the old
    connection's last sequence (the initial sequence TIME-WAIT chose);
    then the wrong ACK again draws a reset with IHL 5;
  - options: a SYN to 5002 with a record-route option of two slots. The
    SYN-ACK echoes it (IHL 8, pointer past both slots, both holding the
    guest's address), and so does the greeting the accepted connection
    sends;
  - done: a connection to 5009 that carries "done".

Every reply's IPv4 and TCP checksums must be right; the runner rejects any
warning, oops or panic in the guest's log.

  tcp-crafted-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/user/tcp-crafted.cpio.gz
"""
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
SYN, RST, ACK, FIN, PSH, ECE, CWR = 0x02, 0x04, 0x10, 0x01, 0x08, 0x40, 0x80
# Record route: two empty slots, pointer at the first, then End of List.
RECORD_ROUTE = bytes([7, 11, 4]) + bytes(8) + b"\x00"


def ip_packet(payload, options=b"", ident=1, tos=0):
    ihl = 5 + len(options) // 4
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, tos, 20 + len(options) + len(payload), ident, 0x4000, 64, 6, 0,
                    PEER, GUEST) + options
    return h[:10] + struct.pack("!H", ~csum(h) & 0xFFFF) + h[12:] + payload


def tcp_segment(sport, dport, seq, ack, flags, data=b"", window=8192, options=b""):
    hl = 20 + len(options)
    t = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, (hl // 4) << 4, flags, window, 0,
                    0) + options + data
    pseudo = PEER + GUEST + struct.pack("!BBH", 0, 6, len(t))
    return t[:16] + struct.pack("!H", ~csum(pseudo + t) & 0xFFFF) + t[18:]


class Reply:
    """A TCP segment of the guest, with the facts of its IPv4 header."""

    def __init__(self, p):
        self.ihl = (p[0] & 15) * 4
        self.ecn = p[1] & 3
        total = struct.unpack_from("!H", p, 2)[0]
        self.ip_sum_ok = csum(p[:self.ihl]) == 0xFFFF
        self.options = p[20:self.ihl]
        t = p[self.ihl:total]
        self.sport, self.dport, self.seq, self.ack, off, self.flags = struct.unpack_from("!HHIIBB", t)
        self.data = t[(off >> 4) * 4:]
        pseudo = p[12:16] + p[16:20] + struct.pack("!BBH", 0, 6, len(t))
        self.tcp_sum_ok = csum(pseudo + t) == 0xFFFF

    def __repr__(self):
        return "<ihl %d flags %#x seq %d ack %d len %d>" % (self.ihl, self.flags, self.seq, self.ack, len(self.data))


class Link:
    """The dgram link: ARP answered, the guest's TCP segments collected."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.remote = None
        self.segments = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def send(self, packet):
        self.sock.sendto(GUEST_MAC + PEER_MAC + b"\x08\x00" + packet, self.remote)

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            frame, _ = self.sock.recvfrom(65536)
            if len(frame) < 42:
                continue
            etype = struct.unpack_from("!H", frame, 12)[0]
            if etype == 0x0806:
                op = struct.unpack_from("!H", frame, 20)[0]
                sha, spa, tpa = frame[22:28], frame[28:32], frame[38:42]
                if op == 1 and tpa == PEER:
                    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + PEER_MAC + PEER + sha + spa
                    self.sock.sendto(sha + PEER_MAC + b"\x08\x06" + arp, self.remote)
                continue
            p = frame[14:]
            if etype != 0x0800 or len(p) < 40 or p[9] != 6 or p[12:16] != GUEST:
                continue
            with self.lock:
                self.segments.append(Reply(p))

    def wait(self, dport, pred, timeout=10):
        """The first segment to dport that pred accepts (taken off the list), waiting up to timeout seconds."""
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                for i, r in enumerate(self.segments):
                    if r.dport == dport and pred(r):
                        return self.segments.pop(i)
            time.sleep(0.05)
        return None


class Peer:
    """One connection of the peer: its ports and next sequence number."""

    def __init__(self, link, sport, dport, isn):
        self.link, self.sport, self.dport, self.seq = link, sport, dport, isn
        self.rcv = 0

    def send(self, flags, data=b"", seq=None, ack=None, ip_options=b"", ident=1, tos=0):
        self.link.send(ip_packet(tcp_segment(self.sport, self.dport, self.seq if seq is None else seq,
                                             self.rcv if ack is None else ack, flags, data,
                                             options=b"\x02\x04\x05\xb4" if flags & SYN else b""), ip_options,
                                 ident, tos))

    def expect(self, what, pred, timeout=10):
        return self.link.wait(self.sport, pred, timeout)

    def connect(self, ip_options=b"", tries=1, flags=SYN):
        """SYN (repeated up to tries times, 0.5 s apart) until a SYN-ACK comes: the SYN-ACK or None."""
        for _ in range(tries):
            self.send(flags, ip_options=ip_options)
            r = self.link.wait(self.sport, lambda r: r.flags & (SYN | ACK) == SYN | ACK, 0.5 if tries > 1 else 10)
            if r:
                self.seq += 1
                self.rcv = r.seq + 1
                return r
        return None


def main():
    args = netrig.rig_parser(initrd=True).parse_args()
    link = Link()
    port = netrig.free_ports(1)[0]
    link.remote = ("127.0.0.1", port)
    qargs = "-nic none" + netrig.dgram_nic(0, GUEST_MAC, port, link.sock.getsockname()[1])
    out = tempfile.TemporaryFile(mode="w+")
    # Warnings are printed at level 4: the console shows them.
    cmd = [w.replace(" quiet ", " loglevel=5 ") for w in netrig.guest_cmd(args, "boot.tcp_crafted", "tcp-crafted",
                                                                         120, qargs)]
    cmd += ["--reject", "stack-protector|Oops"]
    link.thread.start()
    runner = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    failures, notes = [], []

    def check(ok, what):
        (notes if ok else failures).append(what)
        return ok

    def sound(r, what, ihl=20):
        """r arrived, with IHL ihl / 4 and right checksums."""
        if not check(r is not None, "%s arrived" % what):
            return False
        check(r.ip_sum_ok and r.tcp_sum_ok, "%s has right checksums" % what)
        return check(r.ihl == ihl, "%s has an IPv4 header of %d bytes (got %d)" % (what, ihl, r.ihl))

    def wrong_ack(c, what):
        """ACKs of data never sent draw resets with IHL 5 and the wrong number as sequence. The numbers
        and the IPv4 identifiers are chosen so that TCP fields read as an IP options record would name
        an option at header byte 4 whose length is the identifier's low byte (28, then 255)."""
        for ident in (0x001C, 0x00FF):
            bad = ((c.rcv + 0x01000000) & 0xFF00FFFF) | 0x00040000
            c.send(ACK, ack=bad, ident=ident)
            r = c.expect(what, lambda r: r.flags & RST)
            if sound(r, "%s (identifier %#x)" % (what, ident)):
                check(r.seq == bad and not r.data, "%s carries the wrong number as its sequence" % what)

    def run():
        # The listeners are up before eth0 is: SYNs are repeated until the guest answers.
        c = Peer(link, 40000, 5000, 1000)
        r = c.connect(tries=120)
        if not sound(r, "the SYN-ACK from 5000"):
            return
        wrong_ack(c, "the reset of a request's listener")

        # A connection the guest closes first, then a SYN into its TIME-WAIT pair.
        c = Peer(link, 40001, 5001, 2000)
        if not sound(c.connect(), "the SYN-ACK from 5001"):
            return
        c.send(ACK)
        fin = c.expect("the guest's FIN", lambda r: r.flags & FIN)
        if not check(fin is not None, "the guest closes the connection to 5001"):
            return
        c.rcv = fin.seq + len(fin.data) + 1
        c.send(ACK | FIN)
        c.seq += 1
        last = c.expect("the last ACK", lambda r: r.flags & ACK and r.ack == c.seq)
        if not check(last is not None, "the guest acknowledges the peer's FIN"):
            return
        c.seq += 100000
        r = c.connect()
        if sound(r, "the SYN-ACK of a listener taking over TIME-WAIT"):
            check(r.seq == (fin.seq + 1 + 65537) & 0xFFFFFFFF,
                  "it starts 65537 past the old connection (got %d, old end %d)" % (r.seq, fin.seq + 1))
            wrong_ack(c, "the reset after TIME-WAIT's hand-over")

        # The SYN's record route comes back reversed, on the SYN-ACK and on the connection.
        c = Peer(link, 40002, 5002, 3000)
        r = c.connect(ip_options=RECORD_ROUTE)
        if sound(r, "the SYN-ACK to a SYN with a record route", 32):
            want = bytes([7, 11, 12]) + GUEST + GUEST + b"\x00"
            check(r.options == want, "it echoes the route with the guest's address in both slots (got %s)" %
                  r.options.hex())
            c.send(ACK)
            g = c.expect("the greeting", lambda r: r.data)
            if sound(g, "the greeting of the accepted connection", 32):
                check(g.data == b"hello\n" and g.options == want, "it carries the echoed route")
                c.rcv = g.seq + len(g.data)
            c.send(RST | ACK)

        # ECN asked for on the SYN is agreed; the greeting's data goes out ECN-capable (ECT(0)); data the
        # peer sends marked CE is acknowledged with ECE.
        c = Peer(link, 40003, 5002, 4000)
        r = c.connect(flags=SYN | ECE | CWR)
        if sound(r, "the SYN-ACK to a SYN asking for ECN") and check(r.flags & ECE, "it agrees to ECN"):
            c.send(ACK)
            g = c.expect("the greeting on an ECN connection", lambda r: r.data)
            if check(g is not None, "the greeting on an ECN connection arrives"):
                check(g.ecn == 2, "its data is sent ECT(0) (ECN field %d)" % g.ecn)
                c.rcv = g.seq + len(g.data)
                c.send(ACK | PSH, b"x", tos=3)
                c.seq += 1
                a = c.expect("the ACK of CE-marked data", lambda r: r.flags & ACK and r.ack == c.seq)
                if check(a is not None, "the guest acknowledges the CE-marked byte"):
                    check(a.flags & ECE, "its ACK echoes the congestion with ECE (flags %#x)" % a.flags)
            c.send(RST | ACK)

        c = Peer(link, 40009, 5009, 9000)
        if sound(c.connect(), "the SYN-ACK from 5009"):
            c.send(ACK | PSH | FIN, b"done\n")
            c.seq += 6
            fin = c.expect("the guest's FIN on 5009", lambda r: r.flags & FIN, 30)
            if fin:
                c.rcv = fin.seq + 1
                c.send(ACK)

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
    if "done" not in text.splitlines():
        failures.append("the guest did not read 'done'")
    return netrig.report("tcp-crafted", failures, notes)


if __name__ == "__main__":
    sys.exit(main())
