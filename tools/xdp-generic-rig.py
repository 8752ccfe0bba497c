"""Boots the given initramfs with eth0 (RTL-8139C+) on QEMU's user
network and a TCP listener on 127.0.0.1:PORT of its namespace (slirp maps
10.0.2.2 to the host's loopback), passes the runner's checks through, and
checks that the guest's text arrived over TCP while its ping of the
gateway was being dropped by a generic XDP program.

  unshare -n xdp-generic-rig.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf --tcp-listen 5003 \
      --tcp-expect TEXT -- RUNNER-ARGS...
"""
import argparse
import socket
import sys
import threading

import netrig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--results")
    ap.add_argument("--tcp-listen", type=int, required=True)
    ap.add_argument("--tcp-expect", required=True)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    netrig.lo_up()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.tcp_listen))
    listener.listen(4)
    got = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(20)
                data = b""
                try:
                    while True:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                got.append(data)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    rc = netrig.boot(args.runner, args.kernel,
                     ["--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0"] + rest, args.results)
    listener.close()
    print("host-tcp: %r" % got)
    if rc:
        print("xdp-rig: the boot failed (%d)" % rc)
        return 1
    if not any(args.tcp_expect.encode() in d for d in got):
        print("xdp-rig: missing %r on 127.0.0.1:%d" % (args.tcp_expect, args.tcp_listen))
        return 1
    print("xdp-rig: TCP text received")
    return 0


if __name__ == "__main__":
    sys.exit(main())
