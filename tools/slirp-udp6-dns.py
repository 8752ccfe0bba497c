#!/usr/bin/env python3
"""Boots the given initramfs with eth0 on QEMU's user network with IPv6
while a DNS responder of our own listens on [::1]:53 in this network
namespace: slirp hands the guest's datagrams for fec0::2 to the host's
::1, so a guest query to fec0::2 is answered by it.  Every A query gets
10.9.8.7, every AAAA query fd00::987; the runner's checks decide.

  unshare -n slirp-udp6-dns.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import socket
import struct
import sys
import threading

import netrig

A_ANSWER = socket.inet_pton(socket.AF_INET, "10.9.8.7")
AAAA_ANSWER = socket.inet_pton(socket.AF_INET6, "fd00::987")


def answer(query):
    """The reply to one query: its question echoed with one record of the type asked, else no records."""
    if len(query) < 12:
        return None
    qid, _flags, qdcount = struct.unpack_from("!HHH", query, 0)
    if qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end]:
        end += 1 + query[end]
    end += 1
    if end + 4 > len(query):
        return None
    qtype = struct.unpack_from("!H", query, end)[0]
    question = query[12:end + 4]
    rdata = A_ANSWER if qtype == 1 else AAAA_ANSWER if qtype == 28 else None
    head = struct.pack("!HHHHHH", qid, 0x8180, 1, 1 if rdata else 0, 0, 0)
    body = question
    if rdata:
        body += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(rdata)) + rdata
    return head + body


def serve(sock, counts):
    while True:
        try:
            data, peer = sock.recvfrom(2048)
        except OSError:
            return
        reply = answer(data)
        if reply:
            counts.append(peer)
            sock.sendto(reply, peer)


def main():
    ap = netrig.rig_parser()
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.bind(("::1", 53))
    counts = []
    threading.Thread(target=serve, args=(sock, counts), daemon=True).start()
    rc = netrig.boot(args.runner, args.kernel,
                     ["--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0,ipv6=on"] + rest,
                     args.results)
    sock.close()
    print("dns: %d queries answered" % len(counts))
    if rc:
        return rc
    return 0 if counts else 1


if __name__ == "__main__":
    sys.exit(main())
