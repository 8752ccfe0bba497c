#!/usr/bin/env python3
"""Receive-coalescing benchmark over QEMU's user network, run inside a
network namespace of its own (unshare -n) with lo set up here.  The host's
127.0.0.1:8080 is forwarded to the guest's port 80; 64 MiB are sent there
three times, each timed from the connection to the guest's close: once to
warm the path up (the first transfer of a boot runs several times slower
whatever the setting), then with the 8139C+'s receive coalescing on, then,
after the guest's "ethtool -K eth0 gro off", without it (the baseline).  Prints both rates
and their ratio; only the transfers themselves are checked, never the
figures (the guest runs emulated).

  unshare -n bench-tcp-gro.py --runner tools/run-qemu.py --kernel K -- RUNNER-ARGS...
"""
import socket
import subprocess
import sys
import threading
import time

import netrig

SIZE = 64 << 20
CHUNK = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(1 << 16))


def send_once(deadline):
    """Sends SIZE bytes to a listening guest; the seconds from the accepted
    connection to the guest's close, or None."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", 8080), timeout=3) as s:
                s.settimeout(1.0)
                try:
                    if not s.recv(1):
                        raise OSError("closed: nobody listens yet")
                except socket.timeout:
                    pass
                s.settimeout(120)
                start = time.monotonic()
                for _ in range(SIZE // len(CHUNK)):
                    s.sendall(CHUNK)
                s.shutdown(socket.SHUT_WR)
                while s.recv(4096):
                    pass
                return time.monotonic() - start
        except OSError:
            time.sleep(0.3)
    return None


class Sender(threading.Thread):
    def __init__(self, deadline):
        super().__init__(daemon=True)
        self.deadline = deadline
        self.times = []

    def run(self):
        for _ in range(3):
            t = send_once(self.deadline)
            if t is None:
                return
            self.times.append(t)


def main():
    ap = netrig.rig_parser()
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    sender = Sender(time.monotonic() + 280)
    sender.start()
    cmd = [sys.executable, args.runner, "--kernel", args.kernel, "--qemu-args",
           "-nic none -netdev user,id=n0,hostfwd=tcp:127.0.0.1:8080-:80 -device rtl8139,netdev=n0"] + rest
    cmd += ["--expect", "^nc-plain 0$", "--expect", "^bench-tcp-gro-done$"]
    if args.results:
        cmd += ["--results", args.results]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    sys.stdout.write(run.stdout)
    sender.join(5)
    if len(sender.times) == 3:
        on, off = (SIZE / (1 << 20) / t for t in sender.times[1:])
        print("# bench tcp-gro: 64 MiB host to guest with receive coalescing: %.1f MiB/s; "
              "baseline without it: %.1f MiB/s; ratio %.3f" % (on, off, on / off))
    else:
        print("bench-tcp-gro: only %d of the three transfers finished" % len(sender.times))
        return 1
    return 1 if run.returncode else 0


if __name__ == "__main__":
    sys.exit(main())
