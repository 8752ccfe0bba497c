#!/usr/bin/env python3
"""IPsec across the router rig (see forward-rig.py for the wiring): the
guest's namespaces A (10.1.0.2) and B (10.2.0.2) install ESP states over
rfc4106(gcm(aes)) with keys this script draws at random and hands over in
the initial RAM filesystem (/t/keys, appended to the archive given with
--initrd; the keys never travel on the kernel command line).  After the
runner's own checks pass, the router's dumps (eth0 toward A, eth2 toward B)
are decrypted with AES-GCM:

- SPI 0x1001 (A to B, transport): sequence numbers 1, 2, 3 in order, each
  an ICMP echo request from A to B; SPI 0x1002 (B to A): 1, 2, 3, echo
  replies;
- SPI 0x2001 (A to B, tunnel): sequence numbers from 1 without a gap, each
  an inner IPv4 packet from A to B carrying TCP, one of them the bytes
  "nc-through-esp"; SPI 0x2002 likewise from B to A;
- SPI 0x3001: inside UDP from port 4500 to 4500, a UDP datagram to port
  7000 carrying "esp-in-udp";
- the router forwarded the ESP: every frame A sent is on B's wire with its
  TTL one less; no ICMP or TCP between A and B crossed in the clear;
- the replay: A's second echo request is twice on B's wire;
- IPv6, A (fd01::2) and B (fd02::2): SPI 0x6001 (A to B, transport) with
  sequence numbers 1, 2, 3, each an ICMPv6 echo request, SPI 0x6002 the
  replies; SPI 0x7001 (tunnel) numbered from 1 without a gap, each an inner
  IPv6 packet from A to B carrying TCP, one of them "nc6-through-esp", SPI
  0x7002 likewise from B to A; A's frames cross with their hop limit one
  less, and no ICMPv6 or TCP between A and B crossed in the clear.

  unshare -n ipsec-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import gzip
import os
import struct
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import netrig

A_IP = bytes([10, 1, 0, 2])
B_IP = bytes([10, 2, 0, 2])
A6_IP = bytes.fromhex("fd010000000000000000000000000002")
B6_IP = bytes.fromhex("fd020000000000000000000000000002")
SPIS = (0x1001, 0x1002, 0x2001, 0x2002, 0x3001, 0x6001, 0x6002, 0x7001, 0x7002)
KEYS = {spi: os.urandom(20) for spi in SPIS}


def newc_entry(name, data, mode=0o100644):
    name_b = name.encode() + b"\0"
    fields = [0, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name_b
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def with_keys(initrd):
    """A copy of the gzip'd newc archive with t/keys added before its trailer."""
    with gzip.open(initrd, "rb") as f:
        raw = f.read()
    pos = 0
    while True:
        if raw[pos:pos + 6] != b"070701":
            raise SystemExit("ipsec-rig: %s is not a newc archive" % initrd)
        size = int(raw[pos + 54:pos + 62], 16)
        namesize = int(raw[pos + 94:pos + 102], 16)
        name = raw[pos + 110:pos + 110 + namesize - 1]
        if name == b"TRAILER!!!":
            break
        end = pos + 110 + namesize
        end += -end % 4
        end += size
        end += -end % 4
        pos = end
    text = "".join("KEY_%x=%s\n" % (spi, KEYS[spi].hex()) for spi in SPIS)
    body = raw[:pos] + newc_entry("t/keys", text.encode()) + newc_entry("TRAILER!!!", b"", 0)
    body += b"\0" * (-len(body) % 512)
    tmp = tempfile.NamedTemporaryFile(suffix="-ipsec-rig.cpio.gz", delete=False)
    with gzip.GzipFile(fileobj=tmp, mode="wb") as g:
        g.write(body)
    tmp.close()
    return tmp.name


def ipv6_packets(path):
    """The IPv6 packets (Ethernet header stripped) of the frames of a pcap file that carry one."""
    for fr in netrig.frames(path):
        if len(fr) >= 54 and struct.unpack_from("!H", fr, 12)[0] == 0x86DD:
            ip = fr[14:]
            yield ip[:40 + struct.unpack_from("!H", ip, 4)[0]]


def esp_frames(path):
    """The ESP of a dump: dicts of spi, seq, ttl, src, dst, udp (ports or
    None), inner (the decrypted payload or None) and next (next header)."""
    out = []
    for ip in netrig.ipv4_packets(path):
        ihl = (ip[0] & 15) * 4
        total = struct.unpack_from("!H", ip, 2)[0]
        ip = ip[:total]
        udp = None
        if ip[9] == 50:
            esp = ip[ihl:]
        elif ip[9] == 17 and len(ip) >= ihl + 8 + 8:
            udp = struct.unpack_from("!HH", ip, ihl)
            if udp[1] != 4500:
                continue
            esp = ip[ihl + 8:]
        else:
            continue
        out.append(esp_record(esp, ip[8], ip[12:16], ip[16:20], udp))
    for ip in ipv6_packets(path):
        if ip[6] == 50:
            out.append(esp_record(ip[40:], ip[7], ip[8:24], ip[24:40], None))
    return [r for r in out if r]


def esp_record(esp, ttl, src, dst, udp):
    """One ESP frame, decrypted when its SPI's key is known; None when too short."""
    if len(esp) < 8 + 8 + 16 + 2:
        return None
    spi, seq = struct.unpack_from("!II", esp, 0)
    rec = {"spi": spi, "seq": seq, "ttl": ttl, "src": bytes(src), "dst": bytes(dst), "udp": udp,
           "inner": None, "next": None, "raw": bytes(esp)}
    key = KEYS.get(spi)
    if key:
        try:
            plain = AESGCM(key[:16]).decrypt(key[16:] + esp[8:16], bytes(esp[16:]), bytes(esp[:8]))
            pad = plain[-2]
            if pad + 2 <= len(plain):
                rec["next"] = plain[-1]
                rec["inner"] = plain[:-2 - pad]
        except Exception:
            pass
    return rec


def cleartext(path):
    """Packets between A and B that are ICMP, ICMPv6 or TCP (none should be)."""
    n = 0
    for ip in netrig.ipv4_packets(path):
        if {bytes(ip[12:16]), bytes(ip[16:20])} == {A_IP, B_IP} and ip[9] in (1, 6):
            n += 1
    for ip in ipv6_packets(path):
        if {bytes(ip[8:24]), bytes(ip[24:40])} == {A6_IP, B6_IP} and ip[6] in (6, 58):
            n += 1
    return n


def check(a_path, b_path):
    a, b = esp_frames(a_path), esp_frames(b_path)
    failures = []
    undecrypted = [r for r in a + b if r["inner"] is None]
    print("pcap: %d ESP frames toward A's side, %d toward B's, %d not decrypted" % (len(a), len(b), len(undecrypted)))
    if undecrypted or not a or not b:
        failures.append("ESP frames that all decrypt with the drawn keys")

    def first_seqs(frames, spi):
        seen = []
        for r in frames:
            if r["spi"] == spi and r["seq"] not in seen:
                seen.append(r["seq"])
        return seen

    # A's frames are on A's wire, B's on B's.
    for spi, frames, src, dst, icmp_type in ((0x1001, a, A_IP, B_IP, 8), (0x1002, b, B_IP, A_IP, 0)):
        mine = [r for r in frames if r["spi"] == spi]
        seqs = first_seqs(mine, spi)
        good = [r for r in mine if r["inner"] is not None and r["next"] == 1 and r["inner"][0] == icmp_type
                and r["src"] == src and r["dst"] == dst]
        print("pcap: SPI 0x%x sequence numbers %s, %d ICMP type %d inside" % (spi, seqs, len(good), icmp_type))
        if seqs[:3] != [1, 2, 3] or len(good) < 3:
            failures.append("SPI 0x%x with sequence numbers 1, 2, 3 carrying ICMP type %d" % (spi, icmp_type))
    for spi, frames, src, dst in ((0x2001, a, A_IP, B_IP), (0x2002, b, B_IP, A_IP)):
        mine = [r for r in frames if r["spi"] == spi]
        seqs = first_seqs(mine, spi)
        inner_ok = [r for r in mine if r["inner"] is not None and r["next"] == 4 and len(r["inner"]) >= 20
                    and r["inner"][9] == 6 and r["inner"][12:16] == src and r["inner"][16:20] == dst]
        carried = any(b"nc-through-esp" in r["inner"] for r in inner_ok)
        print("pcap: SPI 0x%x sequence numbers %s, %d inner TCP packets, payload seen: %s"
              % (spi, seqs, len(inner_ok), carried))
        if not seqs or seqs != list(range(1, len(seqs) + 1)) or len(inner_ok) != len(mine):
            failures.append("SPI 0x%x numbered from 1 without a gap, each an inner TCP packet" % spi)
        if spi == 0x2001 and not carried:
            failures.append("the nc bytes inside SPI 0x2001")
    encap = [r for r in a if r["spi"] == 0x3001]
    encap_ok = [r for r in encap if r["udp"] == (4500, 4500) and r["next"] == 17 and r["inner"] is not None
                and struct.unpack_from("!H", r["inner"], 2)[0] == 7000 and r["inner"][8:] == b"esp-in-udp"]
    print("pcap: %d ESP-in-UDP frames, %d carrying the datagram to port 7000" % (len(encap), len(encap_ok)))
    if not encap_ok or encap_ok[0]["seq"] != 1:
        failures.append("SPI 0x3001 inside UDP 4500 carrying the datagram to port 7000")

    for spi, frames, src, dst, icmp_type in ((0x6001, a, A6_IP, B6_IP, 128), (0x6002, b, B6_IP, A6_IP, 129)):
        mine = [r for r in frames if r["spi"] == spi]
        seqs = first_seqs(mine, spi)
        good = [r for r in mine if r["inner"] is not None and r["next"] == 58 and r["inner"][0] == icmp_type
                and r["src"] == src and r["dst"] == dst]
        print("pcap: SPI 0x%x sequence numbers %s, %d ICMPv6 type %d inside" % (spi, seqs, len(good), icmp_type))
        if seqs[:3] != [1, 2, 3] or len(good) < 3:
            failures.append("SPI 0x%x with sequence numbers 1, 2, 3 carrying ICMPv6 type %d" % (spi, icmp_type))

    for spi, frames, src, dst in ((0x7001, a, A6_IP, B6_IP), (0x7002, b, B6_IP, A6_IP)):
        mine = [r for r in frames if r["spi"] == spi]
        seqs = first_seqs(mine, spi)
        inner_ok = [r for r in mine if r["inner"] is not None and r["next"] == 41 and len(r["inner"]) >= 40
                    and r["inner"][0] >> 4 == 6 and r["inner"][6] == 6 and r["inner"][8:24] == src
                    and r["inner"][24:40] == dst]
        carried = any(b"nc6-through-esp" in r["inner"] for r in inner_ok)
        print("pcap: SPI 0x%x sequence numbers %s, %d inner IPv6 TCP packets, payload seen: %s"
              % (spi, seqs, len(inner_ok), carried))
        if not seqs or seqs != list(range(1, len(seqs) + 1)) or len(inner_ok) != len(mine):
            failures.append("SPI 0x%x numbered from 1 without a gap, each an inner IPv6 TCP packet" % spi)
        if spi == 0x7001 and not carried:
            failures.append("the nc bytes inside SPI 0x7001")

    # Forwarded: each of A's frames crosses with its TTL (hop limit) one less.
    b_by_key = {(r["spi"], r["seq"]): r for r in b}
    crossed = wrong_ttl = 0
    for r in a:
        if r["src"] not in (A_IP, A6_IP):
            continue
        peer = b_by_key.get((r["spi"], r["seq"]))
        if peer and peer["raw"] == r["raw"]:
            crossed += 1
            wrong_ttl += peer["ttl"] != r["ttl"] - 1
    sent_by_a = len([r for r in a if r["src"] in (A_IP, A6_IP)])
    print("pcap: %d of A's %d ESP frames forwarded, %d with a wrong TTL" % (crossed, sent_by_a, wrong_ttl))
    if not crossed or crossed != sent_by_a or wrong_ttl:
        failures.append("A's ESP forwarded whole with its TTL one less")
    clear = cleartext(a_path) + cleartext(b_path)
    print("pcap: %d ICMP, ICMPv6 or TCP packets between A and B in the clear" % clear)
    if clear:
        failures.append("no ICMP, ICMPv6 or TCP between A and B in the clear")
    twice = len([r for r in b if r["spi"] == 0x1001 and r["seq"] == 2])
    print("pcap: A's second echo request %d times on B's wire" % twice)
    if twice != 2:
        failures.append("the replayed frame on B's wire")
    return failures


def main():
    argv = sys.argv
    if "--initrd" not in argv:
        raise SystemExit("ipsec-rig: --initrd is needed")
    at = argv.index("--initrd") + 1
    keyed = with_keys(argv[at])
    sys.argv = argv[:at] + [keyed] + argv[at + 1:]
    try:
        return netrig.crossed_rig(check, 0x05, (0, 2), "the ESP decrypts and is numbered right")
    finally:
        os.unlink(keyed)


if __name__ == "__main__":
    sys.exit(main())
