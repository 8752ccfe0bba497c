#!/usr/bin/env python3
"""Boots one guest with two RTL-8139 NICs whose QEMU dgram links both end
in this script: a relay on 127.0.0.1 that carries eth0's frames to eth1
and back, and loses or reorders chosen TCP segments from 10.9.0.1 (the
guest's initial namespace) to 10.9.0.2 (a namespace owning eth1).  Each
destination port names what happens to the 1 MiB sent to it:

  5001  the 20th data segment is lost once
  5002  the 30th, 31st and 32nd are lost once (a burst of three)
  5003  the last data segment and a FIN sent on its own are lost once
        (only a probe can find them)
  5004  the 40th is held until two later segments have passed; the ACKs
        of the flow run through a 10 ms delay line, so RACK's reordering
        window (a quarter of the minimum RTT) outlasts the reordering
  5005  from the 50th on everything is held until the guest's RTO sends
        the 50th again (the originals arrive after all, then the
        retransmission, a duplicate: it is held until the receiver's ACK
        has passed every original let through, since a starved guest's NIC
        may drop some of the originals let through at once, and the
        duplicate too while they fill it)
  5006  as 5005, but the 50th itself is lost (the retransmission fills the
        hole only after later originals were SACKed)

The stalls end on the retransmission itself, never after a time on the
host's clock: a starved guest fires its timer late, and a stall that ended
first would let the originals through before any RTO.
  5007  as 5001, on a connection without SACK
  5008  as 5005, on a connection without SACK

QEMU dumps eth0; after the runner's own checks pass, the dump must show
SACK blocks from the receiver on the SACK connections and none on 5007,
and retransmissions on every lossy port.

  unshare -n tcp-loss-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import select
import socket
import struct
import threading
import time

import netrig

A_IP = bytes([10, 9, 0, 1])
SIZE = 1 << 20
PLANS = {
    5001: ("drop", {20}),
    5002: ("drop", {30, 31, 32}),
    5003: ("last", None),
    5004: ("reorder", 40),
    5005: ("stall", (50, False)),
    5006: ("stall", (50, True)),
    5007: ("drop", {20}),
    5008: ("stall", (50, False)),
}
DELAY_S = 0.01
DELAYED_ACKS = (5004,)
NO_SACK = (5007, 5008)


class Flow:
    def __init__(self, plan):
        self.kind, self.arg = plan
        self.isn = None
        self.seen = set()
        self.index = 0
        self.held = None      # the reordered frame
        self.after = 0
        self.stall_seq = None  # the held 50th's sequence number, while held
        self.stalled = []
        self.dup = None        # the 50th's retransmission, until acknowledged
        self.dup_end = 0


def tcp_sport(frame):
    """The source port of an IPv4 TCP frame, else None."""
    if len(frame) < 54 or struct.unpack_from("!H", frame, 12)[0] != 0x0800 or frame[23] != 6:
        return None
    return struct.unpack_from("!H", frame, 14 + (frame[14] & 15) * 4)[0]


def ack_of(frame):
    """The acknowledgment number of an IPv4 TCP frame."""
    return struct.unpack_from("!I", frame, 14 + (frame[14] & 15) * 4 + 8)[0]


def tcp_of(frame):
    """(dport, seq, flags, payload length) of an IPv4 TCP frame from A, else None."""
    if len(frame) < 54 or struct.unpack_from("!H", frame, 12)[0] != 0x0800:
        return None
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    if ip[9] != 6 or ip[12:16] != A_IP:
        return None
    total = struct.unpack_from("!H", ip, 2)[0]
    th = ip[ihl:]
    doff = (th[12] >> 4) * 4
    dport, seq = struct.unpack_from("!HI", th, 2)
    return dport, seq, th[13], total - ihl - doff


class Relay:
    def __init__(self, qa, qb, ra, rb):
        self.sa = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sa.bind(("127.0.0.1", ra))
        self.sb = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sb.bind(("127.0.0.1", rb))
        # A busy host must not add losses of its own.
        for s in (self.sa, self.sb):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.qa = ("127.0.0.1", qa)   # QEMU's ends
        self.qb = ("127.0.0.1", qb)
        self.flows = {}
        self.line = []             # the delay line: (due, frame), in order
        self.stop = False

    def to_b(self, frame):
        self.sb.sendto(frame, self.qb)

    def from_a(self, frame):
        t = tcp_of(frame)
        if not t or t[0] not in PLANS:
            return self.to_b(frame)
        dport, seq, flags, plen = t
        if flags & 0x02:  # a SYN starts the port's plan afresh
            self.flows[dport] = Flow(PLANS[dport])
            self.flows[dport].isn = seq
            return self.to_b(frame)
        f = self.flows.get(dport)
        if not f:
            return self.to_b(frame)
        if f.stall_seq is not None:
            # Held until the RTO's retransmission of the 50th, which goes
            # last, after every original held meanwhile.
            if plen > 0 and seq == f.stall_seq:
                f.stall_seq = None
                frames, f.stalled = f.stalled, []
                if f.arg[1]:
                    frames.append(frame)
                else:
                    # The duplicate waits until the receiver has acknowledged
                    # every original let through now: until then its NIC may
                    # still be full of them and drop the duplicate too.
                    end = (seq + plen - f.isn) & 0xFFFFFFFF
                    for fr in frames:
                        t = tcp_of(fr)
                        if t and t[3] > 0:
                            end = max(end, (t[1] + t[3] - f.isn) & 0xFFFFFFFF)
                    f.dup, f.dup_end = frame, (f.isn + end) & 0xFFFFFFFF
                for fr in frames:
                    self.to_b(fr)
            else:
                f.stalled.append(frame)
            return
        new = plen > 0 and seq not in f.seen
        if new:
            f.seen.add(seq)
            f.index += 1
        i = f.index
        if f.kind == "drop" and new and i in f.arg:
            return
        if f.kind == "last":
            # The last data and a FIN of its own are both lost once: nothing
            # after them can be SACKed, so only a loss probe finds them.
            end = (seq + plen - f.isn - 1) & 0xFFFFFFFF
            if (new and end == SIZE) or (plen == 0 and flags & 0x01 and end == SIZE and not f.after):
                if plen == 0:
                    f.after = 1
                return
        if f.kind == "reorder":
            if new and i == f.arg:
                f.held = frame
                return
            if f.held is not None and plen > 0:
                self.to_b(frame)
                f.after += 1
                if f.after == 2:
                    self.to_b(f.held)
                    f.held = None
                return
        if f.kind == "stall" and new and i == f.arg[0]:
            f.stall_seq = seq
            if not f.arg[1]:
                f.stalled.append(frame)
            return
        self.to_b(frame)

    def release(self):
        now = time.monotonic()
        while self.line and self.line[0][0] <= now:
            self.sa.sendto(self.line.pop(0)[1], self.qa)

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.sa, self.sb], [], [], 0.001 if self.line else 0.02)
            for s in r:
                data = s.recv(65536)
                if s is self.sa:
                    self.from_a(data)
                elif tcp_sport(data) in DELAYED_ACKS:
                    self.line.append((time.monotonic() + DELAY_S, data))
                else:
                    self.sa.sendto(data, self.qa)
                    f = self.flows.get(tcp_sport(data))
                    if f and f.dup is not None and (ack_of(data) - f.dup_end) & 0xFFFFFFFF < 1 << 31:
                        dup, f.dup = f.dup, None
                        self.to_b(dup)
            self.release()


def check_dump(path):
    """What the dump of eth0 lacks: SACK blocks and retransmissions per port."""
    sacks, rexmits, seen = {}, {}, {}
    for fr in netrig.frames(path):
        if len(fr) < 54 or struct.unpack_from("!H", fr, 12)[0] != 0x0800:
            continue
        ip = fr[14:]
        ihl = (ip[0] & 15) * 4
        if ip[9] != 6:
            continue
        total = struct.unpack_from("!H", ip, 2)[0]
        th = ip[ihl:]
        doff = (th[12] >> 4) * 4
        sport, dport, seq = struct.unpack_from("!HHI", th, 0)
        plen = total - ihl - doff
        if ip[12:16] == A_IP:
            if plen > 0:
                key = (dport, seq)
                if key in seen:
                    rexmits[dport] = rexmits.get(dport, 0) + 1
                seen[key] = 1
            continue
        opts, k = th[20:doff], 0
        while k < len(opts):
            kind = opts[k]
            if kind == 0:
                break
            if kind == 1:
                k += 1
                continue
            if k + 1 >= len(opts) or opts[k + 1] < 2:
                break
            if kind == 5:
                sacks[sport] = sacks.get(sport, 0) + (opts[k + 1] - 2) // 8
            k += opts[k + 1]
    missing = []
    for port in sorted(PLANS):
        print("pcap: port %d sack-blocks %d retransmits %d" % (port, sacks.get(port, 0), rexmits.get(port, 0)))
        if port in NO_SACK:
            if sacks.get(port, 0):
                missing.append("no SACK blocks on the connection without SACK")
        elif port != 5003 and not sacks.get(port, 0):
            missing.append("SACK blocks from port %d" % port)
        if port != 5004 and not rexmits.get(port, 0):
            missing.append("retransmissions to port %d" % port)
    return missing


def main():
    ap = netrig.rig_parser()
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    qa, qb, ra, rb = netrig.free_ports(4)
    relay = Relay(qa, qb, ra, rb)
    th = threading.Thread(target=relay.run, daemon=True)
    th.start()
    dumps = netrig.dump_files(["-eth0.pcap"])
    qemu = ["-nic none"] + netrig.dgram_pair_nics(0x09, ((qa, ra), (qb, rb)))
    qemu.append("-object filter-dump,id=d0,netdev=n0,file=%s" % dumps[0])
    failures = netrig.boot_checked(args, rest, qemu, dumps, check_dump)
    relay.stop = True
    if failures is None:
        return 1
    for f in failures:
        print("pcap: missing " + f)
    if not failures:
        print("pcap: SACK blocks and retransmissions as lost")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
