#!/usr/bin/env python3
"""Boots two guests whose eth0 share one QEMU dgram link on 127.0.0.1
(local and remote ports crossed), with QEMU dumping guest a's side of the
wire.  Each guest makes eth0.10; a pings b over it.  After both runners'
own checks pass, the dump must hold echo requests from 10.10.0.1 and
replies from 10.10.0.2, each in an 802.1Q frame with VLAN id 10 carrying
IPv4, and no untagged IPv4 frame between the two.

  unshare -n vlan-pair.py --runner tools/run-qemu.py --kernel build/nolvo-boot.elf \\
      --initrd INITRD [--results FILE]
"""
import os
import struct
import subprocess
import sys
import tempfile

import netrig

A_IP = bytes([10, 10, 0, 1])
B_IP = bytes([10, 10, 0, 2])


def check(path):
    requests = replies = untagged = 0
    for fr in netrig.frames(path):
        if len(fr) < 14:
            continue
        etype = struct.unpack_from("!H", fr, 12)[0]
        if etype == 0x0800:
            ip = fr[14:]
            if len(ip) >= 20 and {ip[12:16], ip[16:20]} == {A_IP, B_IP}:
                untagged += 1
            continue
        if etype != 0x8100 or len(fr) < 18 + 20 + 8:
            continue
        tci, inner = struct.unpack_from("!HH", fr, 14)
        if tci & 0xFFF != 10 or inner != 0x0800:
            continue
        ip = fr[18:]
        icmp = ip[(ip[0] & 15) * 4:]
        if ip[9] != 1:
            continue
        if icmp[0] == 8 and ip[12:16] == A_IP and ip[16:20] == B_IP:
            requests += 1
        if icmp[0] == 0 and ip[12:16] == B_IP and ip[16:20] == A_IP:
            replies += 1
    failures = []
    if requests < 3:
        failures.append("3 tagged echo requests 10.10.0.1 > 10.10.0.2 (saw %d)" % requests)
    if replies < 3:
        failures.append("3 tagged echo replies 10.10.0.2 > 10.10.0.1 (saw %d)" % replies)
    if untagged:
        failures.append("no untagged IPv4 between the two (saw %d)" % untagged)
    return failures


def main():
    args = netrig.rig_parser(initrd=True).parse_args()
    netrig.lo_up()
    ports = netrig.free_ports(2)
    tmp = tempfile.NamedTemporaryFile(suffix="-a.pcap", delete=False)
    tmp.close()
    dump = tmp.name
    procs = []
    try:
        for i, role in enumerate("ab"):
            qemu = ["-nic none", "-device rtl8139,netdev=n0,mac=52:54:00:00:0a:%02x" % (i + 1),
                    "-netdev dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=%d,"
                    "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (ports[i], ports[1 - i])]
            if role == "a":
                qemu.append("-object filter-dump,id=d0,netdev=n0,file=" + dump)
            expect = ["--expect", "^vlan-%s-ready 0$" % role]
            if role == "a":
                expect += ["--expect", "^3 packets transmitted, 3 packets received, 0% packet loss$",
                           "--expect", "^ping 0$"]
            expect += ["--expect", "^vlan-pair-%s-done$" % role]
            cmd = [sys.executable, args.runner, "--kernel", args.kernel, "--name", "vlan-pair-" + role,
                   "--timeout", "90", "--initrd", args.initrd, "--qemu-args", " ".join(qemu),
                   "--cmdline", "rdinit=/bin/sh console=ttyS0 quiet -- /t/vlan-pair.sh " + role,
                   "--reject", "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"] + expect
            procs.append(subprocess.Popen(cmd))
        rcs = [p.wait() for p in procs]
        if any(rcs):
            print("pcap: a boot failed (%s)" % rcs)
            failures = ["both boots passing"]
        else:
            failures = check(dump)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        os.unlink(dump)
    for f in failures:
        print("pcap: missing " + f)
    if not failures:
        print("pcap: the tagged frames are right")
    if args.results:
        with open(args.results, "w") as f:
            f.write("%d %d\n" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
