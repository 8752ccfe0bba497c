#!/usr/bin/env python3
"""Boots the UDP segmentation initramfs with eth0 on QEMU's user network
while listening on 127.0.0.1:PORT of this namespace (slirp maps 10.0.2.2
to the host's loopback), passes the runner's checks through, then checks
that the guest's one 4000-byte write with segment size 1000 arrived as
exactly four 1000-byte datagrams carrying the sender's pattern in order.

  unshare -n slirp-udp-gso.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --port 5010 -- RUNNER-ARGS...
"""
import socket
import sys

import netrig


def pattern(i):
    return (i * 13 + (i >> 8)) & 0xff


def main():
    ap = netrig.rig_parser()
    ap.add_argument("--port", type=int, required=True)
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", args.port))
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    listener.setblocking(False)
    try:
        rc = netrig.boot(args.runner, args.kernel,
                         ["--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"] + rest,
                         args.results)
        got = []
        while True:
            try:
                got.append(listener.recv(65536))
            except BlockingIOError:
                break
    finally:
        listener.close()
    if rc:
        print("udp-gso: the boot failed (%d)" % rc)
        return 1
    print("udp-gso: datagram sizes %r" % [len(d) for d in got])
    want = bytes(pattern(i) for i in range(4000))
    if [len(d) for d in got] != [1000] * 4 or b"".join(got) != want:
        print("udp-gso: expected four 1000-byte datagrams with the sender's bytes in order")
        return 1
    print("udp-gso: four datagrams of 1000 bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
