#!/usr/bin/env python3
"""Where the router's (or bridge's) time goes on the forward benchmark's rig
(tools/bench-forward.py): the same four guests, R with QEMU's gdb stub, and
R sampled as tools/qemu-profile.py samples a guest, each sample filed under
the phase R's log shows for the second it falls in: direct (R's socket
reads the datagrams), forwarded (R's eth1 sends them) or idle, and the
payload size of the phase.  Prints one profile per phase and size, shares
of that phase's samples.

  python3 tools/profile-forward.py [--build build] [--mode router|bridge]
                                   [--interval S] [--depth D] [--top N] [--under F]
"""
import argparse
import collections
import importlib.util
import os
import re
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
import netrig  # noqa: E402


def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(TOOLS, file))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


bench = load("bench_forward_rig", "bench-forward.py")
prof = load("qemu_profile", "qemu-profile.py")
SECOND = re.compile(r"^second \d+: read (\d+) \((\d+) bytes\) received (\d+) forwarded (\d+) \((\d+) bytes\)", re.M)


def phase_of(log):
    """The phase of the last whole second in R's log: (kind, payload) or None."""
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    m = None
    for m in SECOND.finditer(text):
        pass
    if not m:
        return None
    read, read_bytes, _, fwd, fwd_bytes = (int(x) for x in m.groups())
    if fwd >= 200:
        return ("forwarded", fwd_bytes // fwd - 42)
    if read >= 200:
        return ("direct", read_bytes // read)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(TOOLS), "build"))
    ap.add_argument("--mode", default="router", choices=["router", "bridge"])
    ap.add_argument("--interval", type=float, default=0.0005)
    ap.add_argument("--depth", type=int, default=16)
    ap.add_argument("--top", type=int, default=35)
    ap.add_argument("--under", help="also split the samples under this function by its callees")
    ap.add_argument("--addresses", help="also list the sampled addresses inside this function (a name's prefix)")
    args = ap.parse_args()
    kernel = os.path.join(args.build, "nolvo-boot.elf")
    addrs, names = prof.load_symbols(os.path.join(args.build, "nolvo.elf"))
    with tempfile.NamedTemporaryFile(suffix=".cpio.gz", delete=False) as f:
        initrd = f.name
    bench.pack(args.build, initrd)
    (gdb_port,) = netrig.free_ports(1)
    start = bench.start

    def start_with_stub(kernel, initrd, mode, role, nics, log):
        if role == "r":
            nics = nics + [["-gdb", "tcp:127.0.0.1:%d" % gdb_port]]
            start_with_stub.log = log
        return start(kernel, initrd, mode, role, nics, log)

    bench.start = start_with_stub
    samples = collections.defaultdict(list)  # (kind, size) -> chains
    import threading
    done = threading.Event()
    result = {}

    def rig():
        result["lines"] = bench.run(kernel, initrd, args.mode)
        done.set()

    t = threading.Thread(target=rig, daemon=True)
    t.start()
    try:
        stub = None
        deadline = time.monotonic() + 60
        while stub is None and time.monotonic() < deadline and not done.is_set():
            try:
                stub = prof.Stub(gdb_port, timeout=2)
            except OSError:
                time.sleep(0.2)
        if stub is None:
            sys.exit("profile-forward: R's stub never answered")
        stub.cont()
        last_check, phase = 0.0, None
        while not done.is_set():
            time.sleep(args.interval)
            now = time.monotonic()
            if now - last_check > 0.25:
                phase = phase_of(start_with_stub.log)
                last_check = now
            try:
                chain = prof.sample(stub, args.depth)
            except (EOFError, OSError):
                break
            if phase and chain[0] is not None:
                samples[phase].append([prof.symbolise(addrs, names, a) for a in chain] + [chain[0]])
    finally:
        done.wait(300)
        os.unlink(initrd)
    for line in result.get("lines", []):
        print(line)
    for key in sorted(samples):
        chains = samples[key]
        n = len(chains)
        if n < 50:
            continue
        selfc, total, under, pcs = collections.Counter(), collections.Counter(), collections.Counter(), collections.Counter()
        for syms in chains:
            pc, syms = syms[-1], syms[:-1]
            if args.addresses and syms[0].startswith(args.addresses):
                pcs[pc] += 1
            selfc[syms[0]] += 1
            for s in set(syms):
                total[s] += 1
            if args.under:
                for i, x in enumerate(syms):
                    if x.startswith(args.under):
                        under[(syms[i - 1] if i else "(self)").split("(")[0]] += 1
                        break
        print("== %s, %d-byte payloads: %d samples" % (key[0], key[1], n))
        for k, c in selfc.most_common(args.top):
            print("%7.2f %7.2f  %s" % (100.0 * c / n, 100.0 * total[k] / n, k[:110]))
        print("  by total:")
        for k, c in total.most_common(args.top):
            print("%7.2f %7.2f  %s" % (100.0 * selfc[k] / n, 100.0 * c / n, k[:110]))
        if pcs:
            print("  addresses in %s:" % args.addresses)
            for pc, c in sorted(pcs.items()):
                print("  %#x %5.2f" % (pc, 100.0 * c / n))
        if args.under:
            print("  under %s:" % args.under)
            for k, c in under.most_common(args.top):
                print("  %5.2f  %s" % (100.0 * c / n, k))


if __name__ == "__main__":
    main()
