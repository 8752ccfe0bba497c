#!/usr/bin/env python3
"""Boots the given initramfs with eth0 on QEMU's user network while QEMU
dumps the NIC's traffic, passes the runner's checks through, then reads
the dump for our ARP request for 10.0.2.2, slirp's reply, and the echo
requests and replies of the ping.  With --nd the user network also
speaks IPv6 and the dump must instead hold our neighbour solicitation for
slirp's fec0::2 and slirp's solicited advertisement back.  With
--udp-listen PORT it listens on 127.0.0.1:PORT of its namespace (slirp maps 10.0.2.2 to the host's
loopback) and checks that a datagram with the --udp-expect text came.

  unshare -n slirp-arp-pcap.py --lo-up --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import os
import socket
import struct
import sys
import tempfile

import netrig

OUR_MAC = bytes.fromhex("525400123456")
SLIRP_MAC = bytes.fromhex("52550a000202")
OUR_IP = bytes([10, 0, 2, 15])
SLIRP_IP = bytes([10, 0, 2, 2])
OUR_LL6 = bytes.fromhex("fe80000000000000505400fffe123456")
SLIRP_IP6 = bytes.fromhex("fec00000000000000000000000000002")
SLIRP_MAC6 = bytes.fromhex("525600000002")


def check(path):
    seen = {"our ARP request": False, "slirp's ARP reply": False, "echo requests": 0, "echo replies": 0}
    for fr in netrig.frames(path):
        if len(fr) < 14:
            continue
        dst, src = fr[0:6], fr[6:12]
        etype = struct.unpack_from("!H", fr, 12)[0]
        if etype == 0x0806 and len(fr) >= 42:
            op = struct.unpack_from("!H", fr, 20)[0]
            sha, spa, tha, tpa = fr[22:28], fr[28:32], fr[32:38], fr[38:42]
            if (op == 1 and src == OUR_MAC and sha == OUR_MAC and spa == OUR_IP and tpa == SLIRP_IP
                    and dst == b"\xff" * 6):
                seen["our ARP request"] = True
            if op == 2 and src == SLIRP_MAC and sha == SLIRP_MAC and spa == SLIRP_IP and tha == OUR_MAC:
                seen["slirp's ARP reply"] = True
        elif etype == 0x0800 and len(fr) >= 14 + 20 + 8:
            ip = fr[14:]
            ihl = (ip[0] & 15) * 4
            if ip[9] != 1:
                continue
            icmp_type = ip[ihl]
            if icmp_type == 8 and src == OUR_MAC and dst == SLIRP_MAC and ip[16:20] == SLIRP_IP:
                seen["echo requests"] += 1
            if icmp_type == 0 and src == SLIRP_MAC and dst == OUR_MAC and ip[16:20] == OUR_IP:
                seen["echo replies"] += 1
    failures = [k for k, v in seen.items() if v is False]
    if seen["echo requests"] != 3 or seen["echo replies"] != 3:
        failures.append("echo requests %d, replies %d" % (seen["echo requests"], seen["echo replies"]))
    return failures


def check_nd(path):
    """Our solicitation of fec0::2 (from our link-local address to its solicited-node group, hop
    limit 255, our link-layer address) and slirp's solicited advertisement with its own."""
    seen = {"our neighbour solicitation": False, "slirp's neighbour advertisement": False}
    for fr in netrig.frames(path):
        if len(fr) < 14 + 40 + 32 or struct.unpack_from("!H", fr, 12)[0] != 0x86DD:
            continue
        ip = fr[14:]
        if ip[6] != 58 or ip[7] != 255:
            continue
        icmp = ip[40:]
        src, dst, target, opt = ip[8:24], ip[24:40], icmp[8:24], icmp[24:32]
        if (icmp[0] == 135 and fr[6:12] == OUR_MAC and fr[0:6] == bytes.fromhex("3333ff000002")
                and src == OUR_LL6 and dst == bytes.fromhex("ff0200000000000000000001ff000002")
                and target == SLIRP_IP6 and opt == b"\x01\x01" + OUR_MAC):
            seen["our neighbour solicitation"] = True
        if (icmp[0] == 136 and fr[0:6] == OUR_MAC and (icmp[4] & 0x40) and src == SLIRP_IP6
                and dst == OUR_LL6 and target == SLIRP_IP6 and opt == b"\x02\x01" + SLIRP_MAC6):
            seen["slirp's neighbour advertisement"] = True
    return [k for k, v in seen.items() if not v]


def main():
    ap = netrig.rig_parser()
    ap.add_argument("--lo-up", action="store_true", help="set lo up first (run inside unshare -n)")
    ap.add_argument("--udp-listen", type=int, help="listen on 127.0.0.1:PORT for the guest's datagram")
    ap.add_argument("--udp-expect", default="", help="text the datagram must hold")
    ap.add_argument("--nd", action="store_true", help="IPv6 on the user network; check neighbour discovery")
    args, rest = netrig.rig_args(ap)
    if args.lo_up:
        netrig.lo_up()
    listener = None
    if args.udp_listen:
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", args.udp_listen))
        listener.setblocking(False)
    tmp = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False)
    tmp.close()
    try:
        rc = netrig.boot(args.runner, args.kernel,
                         ["--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"
                          + (",ipv6=on " if args.nd else " ")
                          + "-object filter-dump,id=d0,netdev=n0,file=" + tmp.name] + rest, args.results)
        if rc:
            print("pcap: the boot failed (%d)" % rc)
            return 1
        failures = check_nd(tmp.name) if args.nd else check(tmp.name)
        if listener:
            got = []
            while True:
                try:
                    got.append(listener.recv(65536))
                except BlockingIOError:
                    break
            print("host-udp: %r" % got)
            if not any(args.udp_expect.encode() in d for d in got):
                failures.append("datagram %r on 127.0.0.1:%d" % (args.udp_expect, args.udp_listen))
    finally:
        os.unlink(tmp.name)
        if listener:
            listener.close()
    for f in failures:
        print("pcap: missing " + f)
    if not failures:
        print("pcap: " + ("solicitation and advertisement found" if args.nd else "ARP and echo frames found")
              + (", datagram received" if listener else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
