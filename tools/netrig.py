"""Pieces the network test rigs share: the frames of a QEMU filter-dump
file, the Internet checksum, lo brought up in a fresh network namespace,
free UDP ports on 127.0.0.1 for QEMU's dgram links and NICs on them, a
host listener that keeps what one connection sends, one boot through the
runner (and one with dump files checked after it), a rig's verdict, and
the four-NIC crossed rig.  The rig scripts import it from
their own directory."""
import argparse
import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading


def frames(path):
    """The Ethernet frames of a pcap file, in order (its byte order from the magic)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = struct.unpack_from("<I", data)[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack_from(endian + "I", data, 20)[0]
    if linktype != 1:
        raise SystemExit("pcap: link type %d is not Ethernet" % linktype)
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack_from(endian + "IIII", data, off)
        off += 16
        yield data[off:off + incl]
        off += incl


def ipv4_packets(path):
    """The IPv4 packets (Ethernet header stripped) of the frames of a pcap file that carry one."""
    for fr in frames(path):
        if len(fr) >= 34 and struct.unpack_from("!H", fr, 12)[0] == 0x0800:
            yield fr[14:]


def csum(data):
    """The ones'-complement sum of 16-bit words (odd data padded with a zero byte), folded."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def lo_up():
    """Sets lo up in this process's network namespace (SIOCGIFFLAGS, SIOCSIFFLAGS)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, 0x8913, req))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))


def free_ports(n):
    """n distinct UDP ports on 127.0.0.1, free a moment ago (all held at once, so none repeats)."""
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class Saver(threading.Thread):
    """Accepts one connection on (addr, port) of the given family and keeps all it sends."""

    def __init__(self, addr, port, family=socket.AF_INET):
        super().__init__(daemon=True)
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.sock.listen(1)
        self.sock.settimeout(150)
        self.data = b""

    def run(self):
        try:
            conn, _ = self.sock.accept()
            conn.settimeout(60)
            with conn:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    self.data += chunk
        except OSError:
            pass


def rig_parser(initrd=False):
    """An argument parser with what every rig takes: --runner, --kernel and
    --results, and with initrd a required --initrd (for a rig that builds its
    guests' command lines itself); a rig adds its own options, then hands it
    to rig_args, or parses it alone when it passes the runner nothing else."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--kernel", required=True)
    if initrd:
        ap.add_argument("--initrd", required=True)
    ap.add_argument("--results")
    return ap


def rig_args(ap):
    """Parses the command line with ap and the runner's own arguments after
    the rig's: (the parsed options, the runner's arguments without a
    leading --)."""
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    return args, rest


def dgram_pair_nics(mac_byte, links):
    """QEMU arguments for RTL-8139 NICs nI (MAC 52:54:00:00:MAC_BYTE:0I, PCI
    slot 4 + I), one per (local port, remote port) of links, each on a dgram
    link between those ports of 127.0.0.1."""
    qemu = []
    for i, (local, remote) in enumerate(links):
        qemu.append("-device rtl8139,netdev=n%d,mac=52:54:00:00:%02x:%02x,addr=0x%x" % (i, mac_byte, i, 4 + i))
        qemu.append("-netdev dgram,id=n%d,local.type=inet,local.host=127.0.0.1,local.port=%d,"
                    "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (i, local, remote))
    return qemu


def dump_files(names):
    """One new empty file for a QEMU filter-dump per name (its suffix): the
    paths, which boot_checked removes."""
    paths = []
    for name in names:
        tmp = tempfile.NamedTemporaryFile(suffix=name, delete=False)
        tmp.close()
        paths.append(tmp.name)
    return paths


def boot_checked(args, rest, qemu, dumps, check):
    """Boots once through the runner (args holds runner, kernel and results)
    with the QEMU arguments qemu (a list) and the runner's arguments rest.
    After a passing boot, check(dump files...); after a failing one, None,
    the failure said.  The dump files are removed either way."""
    try:
        rc = boot(args.runner, args.kernel, ["--qemu-args", " ".join(qemu)] + rest, args.results)
        if rc:
            print("pcap: the boot failed (%d)" % rc)
            return None
        return check(*dumps)
    finally:
        for d in dumps:
            os.unlink(d)


def report(prefix, failures, notes=()):
    """Prints each note and each failure under prefix, then the verdict: the
    exit status."""
    for n in notes:
        print("%s: %s" % (prefix, n))
    for f in failures:
        print("%s: FAIL %s" % (prefix, f))
    print("%s: %s" % (prefix, "all answers right" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


def dgram_nic(i, mac, local_port, remote_port):
    """QEMU arguments (with a leading space) for RTL-8139 NIC pI with mac
    (bytes), on a dgram link from 127.0.0.1:local_port to 127.0.0.1:remote_port."""
    return (" -device rtl8139,netdev=p%d,mac=%s -netdev dgram,id=p%d,local.type=inet,local.host=127.0.0.1,"
            "local.port=%d,remote.type=inet,remote.host=127.0.0.1,remote.port=%d") % (
                i, ":".join("%02x" % b for b in mac), i, local_port, remote_port)


def guest_cmd(args, name, script, timeout, qargs):
    """The runner's command line for a rig's one guest: test name, /t/SCRIPT.sh
    run as init, done when the guest prints SCRIPT-done; args holds runner,
    kernel, initrd and results."""
    cmd = [sys.executable, args.runner, "--kernel", args.kernel, "--initrd", args.initrd, "--timeout", str(timeout),
           "--name", name, "--cmdline", "rdinit=/bin/sh console=ttyS0 quiet -- /t/%s.sh" % script,
           "--qemu-args", qargs, "--expect", "^%s-done$" % script,
           "--reject", "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)",
           "--reject", "WARNING|BUG"]
    if args.results:
        cmd += ["--results", args.results]
    return cmd


def boot(runner, kernel, args, results=None):
    """Runs the runner once on kernel with args (and --results when given): its exit status."""
    cmd = [sys.executable, runner, "--kernel", kernel] + args
    if results:
        cmd += ["--results", results]
    return subprocess.call(cmd)


def crossed_rig(check, mac_byte, dumped, passed):
    """The main program of a rig of one guest with four RTL-8139 NICs
    (MACs 52:54:00:00:MAC_BYTE:0N), eth0 wired to eth1 and eth2 to eth3 by
    pairs of QEMU dgram links on 127.0.0.1, QEMU dumping the NICs whose
    indices `dumped` lists.  Takes --runner, --kernel, --results and the
    runner's own arguments; after a passing boot, check(dump files...) gives
    the failures.  The exit status."""
    args, rest = rig_args(rig_parser())
    lo_up()
    ports = free_ports(4)
    dumps = dump_files("-eth%d.pcap" % i for i in dumped)
    # eth0 with eth1, eth2 with eth3.
    qemu = ["-nic none"] + dgram_pair_nics(mac_byte, [(ports[i], ports[i ^ 1]) for i in range(4)])
    for i, path in zip(dumped, dumps):
        qemu.append("-object filter-dump,id=d%d,netdev=n%d,file=%s" % (i, i, path))
    failures = boot_checked(args, rest, qemu, dumps, check)
    if failures is None:
        return 1
    for f in failures:
        print("pcap: missing " + f)
    if not failures:
        print("pcap: " + passed)
    return 1 if failures else 0
