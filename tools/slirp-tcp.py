#!/usr/bin/env python3
"""TCP between the guest and host services over QEMU's user network, run
inside a network namespace of its own (unshare -n) with lo set up here.

Mode "files": a web server on 127.0.0.1:8000 serves x, a listener on
127.0.0.1:8001 saves what it gets, and the host's 127.0.0.1:8080 is
forwarded to the guest's port 80, fetched (retried, bounded) while the
guest runs.  After the boot: the saved bytes are the file the guest sent,
the host's fetch got the guest's page, and the dump of eth0 holds our ARP
reply to slirp (the fetch was the boot's first traffic).

Mode "guestfwd": 10.0.2.100:7777 in the guest is a cat on the host.

Mode "bpf": a greeter on 127.0.0.1:80 answers every connection with a
line; after the boot it must have served one, and the dump of eth0 must
show the guest's SYN to port 80 carrying the experimental TCP option its
socket-operations program writes (kind 254, magic 0xeb9f, "Nv").

  unshare -n slirp-tcp.py --mode files --runner tools/run-qemu.py --kernel K -- RUNNER-ARGS...
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import netrig

OUR_MAC = bytes.fromhex("525400123456")
SLIRP_MAC = bytes.fromhex("52550a000202")
OUR_IP = bytes([10, 0, 2, 15])
SLIRP_IP = bytes([10, 0, 2, 2])
HOST_FILE = b"file from the host\n"
GUEST_PAGE = b"page from the guest\n"
GUEST_SENDS = b"".join(b"%d\n" % i for i in range(1, 20001))


def our_arp_reply(path):
    for fr in netrig.frames(path):
        if len(fr) >= 42 and struct.unpack_from("!H", fr, 12)[0] == 0x0806:
            op = struct.unpack_from("!H", fr, 20)[0]
            if op == 2 and fr[6:12] == OUR_MAC and fr[22:28] == OUR_MAC and fr[28:32] == OUR_IP \
                    and fr[38:42] == SLIRP_IP:
                return True
    return False


class Fetcher(threading.Thread):
    """Fetches http://127.0.0.1:8080/ until the guest's page comes or the boot ends.

    An attempt has no time limit of its own: slirp accepts at once and ends
    the connection when the guest refuses it, and a loaded guest may take
    long to answer one it took (a limit on the host's clock dropped a page
    the guest went on to serve, and the guest then stopped its server)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.body = None
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                with urllib.request.urlopen("http://127.0.0.1:8080/") as r:
                    body = r.read()
                if body == GUEST_PAGE:
                    self.body = body
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.2)


GREETING = b"host on 80\n"
GUEST_OPTION = bytes([254, 6, 0xEB, 0x9F]) + b"Nv"


class Greeter(threading.Thread):
    """Sends GREETING on each connection to 127.0.0.1:80, then reads until the peer closes."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 80))
        self.sock.listen(4)
        self.sock.settimeout(1)
        self.served = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                try:
                    conn.settimeout(60)
                    conn.sendall(GREETING)
                    while conn.recv(4096):
                        pass
                    self.served += 1
                except OSError:
                    pass


def tcp_options_of_syns(path, dport):
    """The option bytes of each IPv4 TCP SYN (without ACK) from the guest to dport in the dump."""
    for fr in netrig.frames(path):
        if len(fr) < 34 or struct.unpack_from("!H", fr, 12)[0] != 0x0800 or fr[23] != 6 or fr[26:30] != OUR_IP:
            continue
        ihl = (fr[14] & 0xF) * 4
        th = 14 + ihl
        if len(fr) < th + 20 or struct.unpack_from("!H", fr, th + 2)[0] != dport:
            continue
        if fr[th + 13] & 0x12 != 0x02:
            continue
        doff = (fr[th + 12] >> 4) * 4
        yield fr[th + 20:th + doff]


def has_option(opts, wanted):
    """Whether the option list holds wanted (kind, length and data) as one option."""
    i = 0
    while i < len(opts):
        if opts[i] == 0:
            return False
        if opts[i] == 1:
            i += 1
            continue
        if i + 1 >= len(opts) or opts[i + 1] < 2:
            return False
        if opts[i:i + opts[i + 1]] == wanted:
            return True
        i += opts[i + 1]
    return False


def main():
    ap = netrig.rig_parser()
    ap.add_argument("--mode", choices=["files", "guestfwd", "bpf"], required=True)
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    failures = []
    pcap = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False)
    pcap.close()
    www = tempfile.mkdtemp()
    server = saver = fetcher = greeter = None
    try:
        if args.mode == "files":
            with open(os.path.join(www, "x"), "wb") as f:
                f.write(HOST_FILE)
            server = subprocess.Popen([sys.executable, "-m", "http.server", "8000", "--bind", "127.0.0.1"],
                                      cwd=www, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            saver = netrig.Saver("127.0.0.1", 8001)
            saver.start()
            netdev = "user,id=n0,hostfwd=tcp:127.0.0.1:8080-:80"
            # The web server answers before the guest asks.
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", 8000), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            fetcher = Fetcher()
            fetcher.start()
        elif args.mode == "bpf":
            greeter = Greeter()
            greeter.start()
            netdev = "user,id=n0"
        else:
            netdev = "user,id=n0,guestfwd=tcp:10.0.2.100:7777-cmd:cat"
        rc = netrig.boot(args.runner, args.kernel,
                         ["--qemu-args", "-nic none -netdev " + netdev + " -device rtl8139,netdev=n0 "
                          "-object filter-dump,id=d0,netdev=n0,file=" + pcap.name] + rest, args.results)
        if rc:
            failures.append("a passing boot (%d)" % rc)
        if args.mode == "files":
            fetcher.stop = True
            fetcher.join(5)
            saver.join(10)
            if fetcher.body != GUEST_PAGE:
                failures.append("the guest's page on 127.0.0.1:8080")
            if saver.data != GUEST_SENDS:
                failures.append("the guest's file on 127.0.0.1:8001 (%d of %d bytes)"
                                % (len(saver.data), len(GUEST_SENDS)))
            if not our_arp_reply(pcap.name):
                failures.append("our ARP reply to slirp in the dump")
        if greeter:
            greeter.stop = True
            greeter.join(5)
            if greeter.served < 1:
                failures.append("a connection to the greeter on 127.0.0.1:80")
            if not any(has_option(o, GUEST_OPTION) for o in tcp_options_of_syns(pcap.name, 80)):
                failures.append("the program's TCP option on the guest's SYN in the dump")
    finally:
        os.unlink(pcap.name)
        shutil.rmtree(www, ignore_errors=True)
        if server:
            server.terminate()
            server.wait()
    for f in failures:
        print("slirp-tcp: missing " + f)
    if not failures:
        print("slirp-tcp: %s passed" % args.mode)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
