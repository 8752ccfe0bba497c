#!/usr/bin/env python3
"""Sampling profile of a guest through QEMU's gdb stub.

Every INTERVAL seconds the guest is stopped, its instruction pointer and the
return addresses of its frame-pointer chain (up to --depth frames) are read,
and it runs on.  At the end the samples are folded by kernel symbol (the
image's own, from nm) and printed: the functions where the processor was
("self"), and those with a frame anywhere on the chain ("total").  User-mode
addresses (below 0xc0000000) count as "[user]".  Stopping the guest
stretches its time, so the figures are shares of samples, not of cycles.

Boot a guest and profile it for SECONDS after --start REGEX shows on its
serial console (or from the start):

  qemu-profile.py --kernel K [--symbols ELF] [--initrd I] [--cmdline C] [--qemu-args A]
                  [--start REGEX] [--seconds S] [--interval I] [--depth D]

or profile a guest that already listens on a stub (-gdb tcp:127.0.0.1:P),
as the rig scripts start them with extra QEMU options:

  qemu-profile.py --attach P --kernel K [--seconds S] ...
"""
import argparse
import bisect
import collections
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time


def load_symbols(kernel):
    out = subprocess.run(["nm", "-n", "-C", kernel], capture_output=True, text=True, check=True).stdout
    addrs, names = [], []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            addrs.append(int(parts[0], 16))
            names.append(parts[2])
    return addrs, names


def symbolise(addrs, names, pc):
    if pc < 0xC0000000:
        return "[user]"
    i = bisect.bisect_right(addrs, pc) - 1
    return names[i] if i >= 0 else "?%#x" % pc


class Stub:
    """The gdb remote protocol, enough to stop, read and continue."""

    def __init__(self, port, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
                self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buf = b""
        self.cmd("qSupported")
        self.cmd("?")

    def _packet(self):
        while True:
            i = self.buf.find(b"$")
            j = self.buf.find(b"#", i + 1) if i >= 0 else -1
            if i >= 0 and j >= 0 and len(self.buf) >= j + 3:
                data = self.buf[i + 1:j]
                self.buf = self.buf[j + 3:]
                self.s.sendall(b"+")
                return data.decode("latin-1")
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("the stub closed")
            self.buf += chunk

    def send(self, data):
        body = data.encode("latin-1")
        self.s.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))

    def cmd(self, data):
        """The reply to a request; stop replies that come late are passed over."""
        self.send(data)
        while True:
            v = self._packet()
            if not (v[:1] in ("T", "S") and data[:1] in ("g", "m")):
                return v

    def stop(self):
        self.s.sendall(b"\x03")
        return self._packet()

    def cont(self):
        self.send("c")

    def regs(self):
        """eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, ... from one 'g' read."""
        v = self.cmd("g")
        if not v or v.startswith("E"):
            return None
        return [int.from_bytes(bytes.fromhex(v[i:i + 8]), "little") for i in range(0, 80, 8)]

    def word(self, addr):
        v = self.cmd("m%x,4" % addr)
        return int.from_bytes(bytes.fromhex(v), "little") if v and not v.startswith("E") else None


def sample(stub, depth):
    stub.stop()
    r = stub.regs()
    pc, ebp = (r[8], r[5]) if r else (None, None)
    chain = [pc]
    if pc is not None and pc >= 0xC0000000:
        for _ in range(depth):
            if ebp is None or ebp < 0xC0000000 or ebp & 3:
                break
            ret, up = stub.word(ebp + 4), stub.word(ebp)
            if ret is None or ret < 0xC0000000:
                break
            chain.append(ret)
            if up is None or up <= ebp:
                break
            ebp = up
    stub.cont()
    return chain


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kernel", required=True)
    p.add_argument("--symbols", help="the image whose symbols name the addresses (default: --kernel; give the "
                   "kernel itself when --kernel is the loader that carries it)")
    p.add_argument("--initrd")
    p.add_argument("--cmdline", default="console=ttyS0")
    p.add_argument("--qemu-args", default="")
    p.add_argument("--memory", default="128M")
    p.add_argument("--attach", type=int, help="the port of a guest's stub to profile instead of booting one")
    p.add_argument("--start", help="serial pattern after which sampling starts")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--interval", type=float, default=0.002)
    p.add_argument("--depth", type=int, default=12)
    p.add_argument("--top", type=int, default=40)
    p.add_argument("--addresses", help="also list the sampled addresses inside this function (a name's prefix)")
    p.add_argument("--under", help="also list, by function, the samples with this function (a name's prefix) "
                   "on their chain: its callees' share")
    p.add_argument("--callers", help="also list the call chains of the samples that fall in this function "
                   "(a name's prefix)")
    args = p.parse_args()

    addrs, names = load_symbols(args.symbols or args.kernel)
    qemu = log = None
    if args.attach:
        port = args.attach
    else:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = tempfile.NamedTemporaryFile(prefix="nolvo-profile-", suffix=".log", delete=False).name
        cmd = ["qemu-system-i386", "-kernel", args.kernel, "-append", args.cmdline, "-display", "none",
               "-monitor", "none", "-no-reboot", "-serial", "file:" + log, "-m", args.memory,
               "-gdb", "tcp:127.0.0.1:%d" % port]
        if args.initrd:
            cmd += ["-initrd", args.initrd]
        cmd += shlex.split(args.qemu_args)
        qemu = subprocess.Popen(cmd)
    try:
        if args.start:
            deadline = time.monotonic() + 600
            pat = re.compile(args.start, re.M)
            while not (os.path.exists(log) and pat.search(open(log, errors="replace").read())):
                if time.monotonic() > deadline or qemu.poll() is not None:
                    sys.exit("qemu-profile: %r never showed" % args.start)
                time.sleep(0.05)
        stub = Stub(port)
        stub.cont()
        self_count, total_count, pcs = collections.Counter(), collections.Counter(), collections.Counter()
        chains, under = collections.Counter(), collections.Counter()
        n = 0
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            time.sleep(args.interval)
            try:
                chain = sample(stub, args.depth)
            except (EOFError, OSError) as e:
                print("qemu-profile: sampling ended: %s" % e, file=sys.stderr)
                break
            if chain[0] is None:
                continue
            n += 1
            syms = [symbolise(addrs, names, a) for a in chain]
            self_count[syms[0]] += 1
            if args.addresses and syms[0].startswith(args.addresses):
                pcs[chain[0]] += 1
            if args.under:
                for i, x in enumerate(syms):
                    if x.startswith(args.under):
                        # the frame just below the function on the chain, and the function sampled
                        under["%s | %s" % (syms[i - 1].split("(")[0] if i else "(self)", syms[0].split("(")[0])] += 1
                        break
            if args.callers and syms[0].startswith(args.callers):
                chains[" < ".join(x.split("(")[0] for x in syms[1:])] += 1
            for s in set(syms):
                total_count[s] += 1
        print("qemu-profile: %d samples" % n)
        print("%7s %7s  %s" % ("self%", "total%", "function"))
        keys = sorted(total_count, key=lambda k: (-self_count[k], -total_count[k]))
        for k in keys[:args.top]:
            print("%7.2f %7.2f  %s" % (100.0 * self_count[k] / n, 100.0 * total_count[k] / n, k))
        for pc, c in sorted(pcs.items()):
            print("  %#x  %5.2f" % (pc, 100.0 * c / n))
        if args.under:
            print("under %s: (callee | function sampled)" % args.under)
            for k, c in under.most_common(args.top):
                print("  %5.2f  %s" % (100.0 * c / n, k))
        for c, k in sorted(((c, k) for k, c in chains.items()), reverse=True)[:20]:
            print("  %5.2f  %s" % (100.0 * c / n, k))
        print("by total:")
        for k, c in total_count.most_common(args.top):
            print("%7.2f %7.2f  %s" % (100.0 * self_count[k] / n, 100.0 * c / n, k))
    finally:
        if qemu:
            qemu.kill()
            qemu.wait()
        if log:
            os.unlink(log)


if __name__ == "__main__":
    main()
