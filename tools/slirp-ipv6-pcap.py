#!/usr/bin/env python3
"""Boots the given initramfs with eth0 on QEMU's user network with IPv6
while QEMU dumps the NIC's traffic, passes the runner's checks through,
then reads the dump for duplicate address detection of the link-local
address (a solicitation from ::), our router solicitation, slirp's router
advertisement and detection of the address formed from its prefix.

  unshare -n slirp-ipv6-pcap.py --lo-up --runner tools/run-qemu.py --kernel build/nolvo-boot.elf -- RUNNER-ARGS...
"""
import os
import struct
import sys
import tempfile

import netrig

OUR_MAC = bytes.fromhex("525400123456")
IID = bytes.fromhex("505400fffe123456")
LINK_LOCAL = bytes.fromhex("fe800000000000000000000000000000")[:8] + IID
UNSPECIFIED = bytes(16)


def check(path, prefix):
    site = prefix + bytes(6) + IID
    adv = "slirp's router advertisement of %s::/64" % prefix.hex()
    det = "detection of the %s:: address" % prefix.hex()
    seen = {"detection of the link-local address": False, "our router solicitation": False, adv: False, det: False}
    for fr in netrig.frames(path):
        if len(fr) < 14 + 40 + 8:
            continue
        if struct.unpack_from("!H", fr, 12)[0] != 0x86dd:
            continue
        ip6 = fr[14:]
        if ip6[6] != 58:
            continue
        src, icmp = ip6[8:24], ip6[40:]
        if icmp[0] == 135 and fr[6:12] == OUR_MAC and src == UNSPECIFIED and len(icmp) >= 24:
            if icmp[8:24] == LINK_LOCAL:
                seen["detection of the link-local address"] = True
            if icmp[8:24] == site:
                seen[det] = True
        if icmp[0] == 133 and fr[6:12] == OUR_MAC and src == LINK_LOCAL:
            seen["our router solicitation"] = True
        if icmp[0] == 134:
            opts = icmp[16:]
            while len(opts) >= 8 and opts[1]:
                if opts[0] == 3 and len(opts) >= 32 and opts[2] == 64 and opts[16:18] == prefix:
                    seen[adv] = True
                opts = opts[opts[1] * 8:]
    return [k for k, v in seen.items() if not v]


def main():
    ap = netrig.rig_parser()
    ap.add_argument("--lo-up", action="store_true", help="set lo up first (run inside unshare -n)")
    ap.add_argument("--ipv6-net", help="the /64 slirp advertises instead of fec0::/64, e.g. fd00::/64")
    args, rest = netrig.rig_args(ap)
    if args.lo_up:
        netrig.lo_up()
    net = ",ipv6-net=" + args.ipv6_net if args.ipv6_net else ""
    prefix = bytes.fromhex((args.ipv6_net or "fec0::/64").split(":")[0].rjust(4, "0"))
    tmp = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False)
    tmp.close()
    try:
        rc = netrig.boot(args.runner, args.kernel,
                         ["--qemu-args", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0,ipv6=on" + net +
                          " -object filter-dump,id=d0,netdev=n0,file=" + tmp.name] + rest, args.results)
        if rc:
            print("pcap: the boot failed (%d)" % rc)
            return 1
        failures = check(tmp.name, prefix)
    finally:
        os.unlink(tmp.name)
    for f in failures:
        print("pcap: missing " + f)
    if not failures:
        print("pcap: detection, solicitation and advertisement frames found")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
