#!/usr/bin/env python3
"""TCP over IPv6 between the guest and host services over QEMU's user
network, run inside a network namespace of its own (unshare -n) with lo set
up here: a web server on [::1]:8000 serves x, and a listener on [::1]:8001
saves what it gets.  slirp hands the guest's connections to fec0::2 to the
host's ::1.  After the boot the saved bytes must be the file the guest sent
(the numbers 1 to 20000, one a line).

  unshare -n slirp-tcp6.py --runner tools/run-qemu.py --kernel K -- RUNNER-ARGS...
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import netrig

HOST_FILE = b"file from the host over ipv6\n"
GUEST_SENDS = b"".join(b"%d\n" % i for i in range(1, 20001))


def main():
    ap = netrig.rig_parser()
    args, rest = netrig.rig_args(ap)
    netrig.lo_up()
    www = tempfile.mkdtemp()
    server = None
    try:
        with open(os.path.join(www, "x"), "wb") as f:
            f.write(HOST_FILE)
        server = subprocess.Popen([sys.executable, "-m", "http.server", "8000", "--bind", "::1"],
                                  cwd=www, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        saver = netrig.Saver("::1", 8001, socket.AF_INET6)
        saver.start()
        # The web server answers before the guest asks.
        for _ in range(100):
            try:
                socket.create_connection(("::1", 8000), timeout=1).close()
                break
            except OSError:
                threading.Event().wait(0.1)
        rc = netrig.boot(args.runner, args.kernel,
                         ["--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0,ipv6=on"] + rest,
                         args.results)
        saver.join(10)
        ok = saver.data == GUEST_SENDS
        print("saver: %d bytes, %s" % (len(saver.data), "same" if ok else "different"))
        if rc:
            return rc
        return 0 if ok else 1
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(www, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
