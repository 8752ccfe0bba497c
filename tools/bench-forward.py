#!/usr/bin/env python3
"""The forward benchmark (run by hand, not in CTest): guests A, C, R and
B, each its own QEMU with RTL-8139 NICs on QEMU dgram links on
127.0.0.1: A's eth0 to R's eth0, C's eth0 to R's eth2, R's eth1 to B's
eth0.  R is a router (A's 10.1.0.0/24 and C's 10.3.0.0/24 to B's
10.2.0.0/24) or a bridge (br0 over eth0, eth1 and eth2, one
10.0.0.0/24).  A and C, two senders so that together they offer more
than R takes, send UDP datagrams of 64- and then 1400-byte payloads as
fast as they go, first to R's own address (direct), then through R to B
(forwarded); R counts both in its one boot and prints, per size,
forwarded packets per second beside direct ones and the ratio
(user/scripts/bench-forward.sh, user/tests/bench_forward.cpp).  The
senders' offered rates follow: a direct rate equal to their sum was set
by the senders, not by R.

  python3 tools/bench-forward.py [--build build] [--kernel K] [--mode router|bridge|both]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netrig  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pack(build, out):
    """The guests' archive: busybox, the program and the role script."""
    busybox = os.path.join(build, "debian-busybox", "bin", "busybox")
    specs = ["bin/busybox=" + busybox, "bin/sh=symlink:busybox",
             "t/bench_forward=" + os.path.join(build, "user", "bench_forward"),
             "t/bench-forward.sh=" + os.path.join(TOP, "user", "scripts", "bench-forward.sh"),
             "dev/null=char:1:3"]
    subprocess.check_call([sys.executable, os.path.join(TOP, "tools", "pack-user-initramfs.py"), out] + specs)


def nic(i, mac, local, remote):
    return ["-device", "rtl8139,netdev=n%d,mac=52:54:00:00:%s" % (i, mac),
            "-netdev", "dgram,id=n%d,local.type=inet,local.host=127.0.0.1,local.port=%d,"
            "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (i, local, remote)]


def start(kernel, initrd, mode, role, nics, log):
    cmd = ["qemu-system-i386", "-kernel", kernel, "-initrd", initrd, "-m", "128M", "-display", "none",
           "-monitor", "none", "-no-reboot", "-serial", "file:" + log, "-nic", "none",
           "-append", "rdinit=/bin/sh console=ttyS0 quiet -- /t/bench-forward.sh %s %s" % (mode, role)]
    for n in nics:
        cmd += n
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(kernel, initrd, mode, timeout=240):
    """One run of the rig: R's figure lines (or the failure)."""
    pa, pr0, pr1, pb, pc, pr2 = netrig.free_ports(6)
    tmp = tempfile.mkdtemp(prefix="bench-forward-")
    logs = {r: os.path.join(tmp, r + ".log") for r in "acrb"}
    # Started together: the senders begin at the same uptime.
    guests = {
        "r": start(kernel, initrd, mode, "r",
                   [nic(0, "10:01", pr0, pa), nic(1, "10:02", pr1, pb), nic(2, "10:03", pr2, pc)], logs["r"]),
        "b": start(kernel, initrd, mode, "b", [nic(0, "20:01", pb, pr1)], logs["b"]),
        "a": start(kernel, initrd, mode, "a", [nic(0, "30:01", pa, pr0)], logs["a"]),
        "c": start(kernel, initrd, mode, "c", [nic(0, "40:01", pc, pr2)], logs["c"]),
    }
    end = time.time() + timeout
    text = ""
    try:
        while time.time() < end:
            time.sleep(1)
            text = open(logs["r"], errors="replace").read() if os.path.exists(logs["r"]) else ""
            if "bench-forward-done" in text or guests["r"].poll() is not None:
                break
    finally:
        for g in guests.values():
            g.kill()
            g.wait()
    lines = [l for l in text.splitlines() if l.startswith("# bench forward: ") and "packets per second" in l]
    sent = []
    for who in "ac":
        sent += [l.replace(" A offered", " %s offered" % who.upper())
                 for l in open(logs[who], errors="replace").read().splitlines()
                 if l.startswith("# bench forward: A offered")]
    if os.environ.get("BENCH_FORWARD_KEEP"):
        print("# bench forward: logs kept in " + tmp)
    else:
        for d in logs.values():
            os.unlink(d)
        os.rmdir(tmp)
    if not lines:
        return ["# bench forward: %s: no figures (R's log ended: %r)" % (mode, text[-300:])]
    return lines + sent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--kernel")
    ap.add_argument("--mode", default="both", choices=["router", "bridge", "both"])
    args = ap.parse_args()
    kernel = args.kernel or os.path.join(args.build, "nolvo-boot.elf")
    with tempfile.NamedTemporaryFile(suffix=".cpio.gz", delete=False) as f:
        initrd = f.name
    try:
        pack(args.build, initrd)
        ok = True
        for mode in (["router", "bridge"] if args.mode == "both" else [args.mode]):
            lines = run(kernel, initrd, mode)
            for l in lines:
                print(l)
            ok &= any("ratio" in l for l in lines)
        return 0 if ok else 1
    finally:
        os.unlink(initrd)


if __name__ == "__main__":
    sys.exit(main())
