"""Pieces the network test rigs share: the frames of a QEMU filter-dump
file, the Internet checksum, lo brought up in a fresh network namespace,
free UDP ports on 127.0.0.1 for QEMU's dgram links, and one boot through
the runner.  The rig scripts import it from their own directory."""
import fcntl
import socket
import struct
import subprocess
import sys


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


def boot(runner, kernel, args, results=None):
    """Runs the runner once on kernel with args (and --results when given): its exit status."""
    cmd = [sys.executable, runner, "--kernel", kernel] + args
    if results:
        cmd += ["--results", results]
    return subprocess.call(cmd)
