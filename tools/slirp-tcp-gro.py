#!/usr/bin/env python3
"""Receive coalescing over QEMU's user network, run inside a network
namespace of its own (unshare -n) with lo set up here.  The host's
127.0.0.1:8080 is forwarded to the guest's port 80, where nc listens;
1 MiB is sent there (the connection is retried, bounded, until the guest
takes it) while QEMU dumps eth0.  After the boot: the guest got every
byte, and its TCP counted fewer received segments (InSegs of
/proc/net/snmp) than the dump holds TCP frames for it, because frames of
one flow were merged before TCP saw them.

  unshare -n slirp-tcp-gro.py --runner tools/run-qemu.py --kernel K -- RUNNER-ARGS...
"""
import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import netrig

OUR_IP = bytes([10, 0, 2, 15])
SIZE = 1 << 20
DATA = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(SIZE))


class Sender(threading.Thread):
    """Sends DATA to 127.0.0.1:8080 once a connection reaches a listening guest."""

    def __init__(self, deadline):
        super().__init__(daemon=True)
        self.deadline = deadline
        self.sent = False
        self.stop = False

    def run(self):
        while not self.stop and time.monotonic() < self.deadline:
            try:
                with socket.create_connection(("127.0.0.1", 8080), timeout=3) as s:
                    s.settimeout(1.0)
                    try:
                        if not s.recv(1):
                            raise OSError("closed: nobody listens yet")
                    except socket.timeout:
                        pass
                    s.settimeout(60)
                    s.sendall(DATA)
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(4096):
                        pass
                    self.sent = True
                    return
            except OSError:
                time.sleep(0.3)


def tcp_frames_to_guest(path):
    n = 0
    for fr in netrig.frames(path):
        if len(fr) < 34 or struct.unpack_from("!H", fr, 12)[0] != 0x0800:
            continue
        if fr[23] == 6 and fr[30:34] == OUR_IP and struct.unpack_from("!H", fr, 14 + (fr[14] & 15) * 4 + 2)[0] == 80:
            n += 1
    return n


def main():
    ap = netrig.rig_parser()
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    pcap = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False)
    pcap.close()
    failures = []
    try:
        sender = Sender(time.monotonic() + 150)
        sender.start()
        cmd = [sys.executable, args.runner, "--kernel", args.kernel, "--qemu-args",
               "-nic none -netdev user,id=n0,hostfwd=tcp:127.0.0.1:8080-:80 -device rtl8139,netdev=n0 "
               "-object filter-dump,id=d0,netdev=n0,file=" + pcap.name] + rest
        # The runner finds expected lines in order: these come after the script's own.
        cmd += ["--expect", "^got-bytes %d$" % SIZE, "--expect", "^got-md5 %s$" % hashlib.md5(DATA).hexdigest(),
                "--expect", "^slirp-tcp-gro-done$"]
        if args.results:
            cmd += ["--results", args.results]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        sys.stdout.write(run.stdout)
        sender.stop = True
        sender.join(5)
        if run.returncode:
            failures.append("a passing boot (%d)" % run.returncode)
        if not sender.sent:
            failures.append("the 1 MiB sent to the guest")
        before = re.search(r"^insegs-before (\d+)$", run.stdout, re.M)
        after = re.search(r"^insegs-after (\d+)$", run.stdout, re.M)
        frames = tcp_frames_to_guest(pcap.name)
        if before and after:
            insegs = int(after.group(1)) - int(before.group(1))
            print("slirp-tcp-gro: %d TCP frames to the guest, InSegs grew by %d" % (frames, insegs))
            if not insegs < frames:
                failures.append("fewer received segments than frames (%d, %d)" % (insegs, frames))
        else:
            failures.append("the InSegs lines")
    finally:
        os.unlink(pcap.name)
    for f in failures:
        print("slirp-tcp-gro: missing " + f)
    if not failures:
        print("slirp-tcp-gro: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
