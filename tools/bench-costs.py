#!/usr/bin/env python3
"""The costs benchmark (run by hand, not in CTest): every figure beside a
baseline measured in the same boot, and the ratio.

- boot to "Run /init" with the shell archive, booted as tools/boot.sh
  boots it (the appliance's kernel, unless --kernel names another loader;
  printk time stamps; three boots), one boot with the guest's
  time counted in instructions (steady under host load), then one with
  initcall_debug for where the time goes: the longest init calls (from the
  time stamps of their "calling" and "returned" lines, names from the
  kernel the loader packs, X.elf beside X-boot.elf), the stretch before
  the first init call, the longest
  one between two (the APIC timer calibration and the driver core after
  the early calls) and the one after the last (freeing the start-up
  memory) up to "Run /init";
- user/tests/bench_costs.cpp as the first program, with an ext4 and an
  f2fs disk that mkfs.ext4 -d and mkfs.f2fs plus sload.f2fs make here with
  10 000 empty files in "big": a UDP connect while the generator is
  still empty, UDP and TCP round trips over lo, TCP connect+accept+close,
  a TCP stream beside memcpy, creates, creates+fsync and cold listings
  (also one taking an lstat of each name, as ls does) on ext4 and f2fs
  beside tmpfs, each beside the null call taken before and after its
  batch;
  and one 16 MiB stream to a reader forked for it, in 64 KiB writes, from
  the first write to the reader's exit, beside the fastest of twenty
  64 KiB copies (a stream that failed or whose reader did not get every
  byte is reported as an error, never as a figure);
- the work queue's queue-to-run latency beside a direct call of the same
  function, from the in-kernel suite bench_workqueue;
- crc32c beside memcpy, from the in-kernel suite bench_crypto (no path
  from user space reaches crc32c);
- forwarded beside direct packets per second for the router and the
  bridge on the four-guest rig (tools/bench-forward.py: two senders, the
  router or bridge, one receiver).

Each figure that has a goal or a recorded last value prints them beside
it, and a summary at the end lists those figures, each with "holds",
"misses" or "no goal".

  python3 tools/bench-costs.py [--build build] [--kernel K] [--only boot,costs,workqueue,crc32c,forward]
"""
import argparse
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(TOP, "tools", "run-qemu.py")
STAMP = re.compile(r"^\[\s*(\d+)\.(\d+)\] (.*)$")
BOOT_GOAL_S = 0.5  # seconds to "Run /init", the lowest of three boots


def runner(kernel, args, timeout=300):
    """The serial output of one boot through the runner (--verbose)."""
    cmd = [sys.executable, RUNNER, "--kernel", kernel, "--verbose", "--timeout", str(timeout)] + args
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace").stdout


def stamped(text):
    """(seconds, message) of each time-stamped line."""
    out = []
    for line in text.splitlines():
        m = STAMP.match(line)
        if m:
            out.append((int(m.group(1)) + int(m.group(2)) / 1e6, m.group(3)))
    return out


def say(text):
    print("# bench costs: " + text, flush=True)


# Goals and last values: (name, pattern of the figure's line, the group
# holding the figure, goal as (">=" or "<=", value) or None, its text, the
# last values).  A figure without a goal is held by a fixed step of its code
# path, its last value printed for comparison.
GOALS = [
    ("boot to Run /init", r"^boot to Run /init: ([\d.]+) s", ("<=", BOOT_GOAL_S), "%g s or less" % BOOT_GOAL_S, "0.65-0.68 s"),
    ("work queue queue-to-run", r"^work queue queue-to-run .*; ratio ([\d.]+)x", ("<=", 200.0), "200x or less",
     "352x (278-361 over three boots)"),
    ("TCP single stream over lo", r"^TCP single stream over lo .*; ratio ([\d.]+)", (">=", 0.3),
     "0.3 of a copy or more", "0.16 (0.15-0.22)"),
    ("TCP stream over lo (fastest of three)", r"^TCP stream over lo: .*; ratio ([\d.]+)", None, "",
     "0.35 and 0.26 (a third run's 5,524 was a failed stream)"),
    ("TCP connect+accept+close", r"^TCP connect\+accept\+close over lo: .*; ratio ([\d.]+)x", None, "", "255x"),
    ("ext4 create+fsync beside tmpfs", r"^ext4 create\+fsync: .*; ratio ([\d.]+)x", None, "", "111x"),
    ("f2fs cold listing with lstat beside ext4's", r"^f2fs cold listing with lstat per name: .* beside ext4's.*; "
     r"ratio ([\d.]+)x", None, "", "6.2x"),
    ("router forwarded beside direct, 64 bytes", r"^router: 64-byte payloads: .*; ratio ([\d.]+)", None, "",
     "0.39-0.49"),
    ("router forwarded beside direct, 1400 bytes", r"^router: 1400-byte payloads: .*; ratio ([\d.]+)", None, "",
     "0.39-0.49"),
    ("bridge forwarded beside direct, 64 bytes", r"^bridge: 64-byte payloads: .*; ratio ([\d.]+)", None, "",
     "0.52"),
    ("bridge forwarded beside direct, 1400 bytes", r"^bridge: 1400-byte payloads: .*; ratio ([\d.]+)", None, "",
     "0.52"),
]
seen = {}


def figure(text):
    """A figure's line (without its prefix) as printed, with its goal and last value added."""
    for name, pattern, goal, goal_text, last in GOALS:
        m = re.search(pattern, text)
        if m:
            seen[name] = float(m.group(1))
            return "%s; goal %s; last %s" % (text, goal_text or "none set", last)
    return text


def summary():
    say("summary (figure: value now; goal; last):")
    for name, _, goal, goal_text, last in GOALS:
        if name not in seen:
            say("  %s: not measured in this run; last %s" % (name, last))
            continue
        v = seen[name]
        if goal is None:
            say("  %s: %g; no goal; last %s" % (name, v, last))
            continue
        verdict = "holds" if (v <= goal[1] if goal[0] == "<=" else v >= goal[1]) else "misses"
        say("  %s: %g, %s; goal %s; last %s" % (name, v, verdict, goal_text, last))


class Symbols:
    """Addresses of build/nolvo.elf to names (the log prints start-up code as bare addresses)."""

    def __init__(self, elf):
        syms = []
        out = subprocess.run(["nm", "-C", elf], stdout=subprocess.PIPE, text=True).stdout
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwW":
                syms.append((int(parts[0], 16), parts[2]))
        syms.sort()
        self.addrs = [a for a, _ in syms]
        self.names = [re.sub(r"\(anonymous namespace\)::|\(.*\)$", "", n) for _, n in syms]

    def name(self, text):
        if not text.startswith("0x"):
            return text
        i = bisect.bisect_right(self.addrs, int(text, 16)) - 1
        return self.names[i] if i >= 0 else text


def boot_figures(args, kernel):
    archive = os.path.join(args.build, "initramfs-shell.cpio.gz")
    base = ["--initrd", archive, "--memory", "256M", "--expect", "Run /init"]
    words = "earlyprintk=serial,ttyS0,115200 console=ttyS0"
    times = []
    for _ in range(args.boots):
        lines = stamped(runner(kernel, base + ["--cmdline", words], 60))
        t = [s for s, m in lines if m.startswith("Run /init")]
        if t:
            times.append(t[0])
    if not times:
        say("boot to Run /init: not seen")
        return
    say(figure("boot to Run /init: %.3f s (the lowest of %s s); ratio to the goal %.2fx" %
               (min(times), ", ".join("%.3f" % t for t in times), min(times) / BOOT_GOAL_S)))
    # Guest time counted in instructions (2 ns each): the same on every run
    # whatever the host's load, without the emulator's own costs (port and
    # device exits, code invalidation), so it shows what a change saves.
    lines = stamped(runner(kernel, base + ["--cmdline", words, "--qemu-args", "-icount shift=1"], 60))
    t = [s for s, m in lines if m.startswith("Run /init")]
    if t:
        say("boot to Run /init with instructions counted (-icount shift=1): %.3f s; ratio to the goal %.2fx" %
            (t[0], t[0] / BOOT_GOAL_S))
    lines = stamped(runner(kernel, base + ["--cmdline", words + " initcall_debug loglevel=8"], 60))
    # The names come from the kernel this loader packs: X.elf beside X-boot.elf.
    elf = re.sub(r"-boot\.elf$", ".elf", kernel)
    syms = Symbols(elf if elf != kernel else os.path.join(os.path.dirname(kernel), "nolvo.elf"))
    calls, start, first, last, run, gap = [], {}, None, None, None, (0, "")
    for s, m in lines:
        c = re.match(r"calling  (\S+) @", m)
        r = re.match(r"initcall (\S+) returned", m)
        if c:
            start[c.group(1)] = s
            first = s if first is None else first
            if last is not None and s - last > gap[0]:
                gap = (s - last, calls[-1][1])
        elif r and r.group(1) in start:
            calls.append((s - start.pop(r.group(1)), syms.name(r.group(1))))
            last = s
        elif m.startswith("Run /init"):
            run = s
    if not calls or run is None:
        say("boot with initcall_debug: no init calls seen")
        return
    total = sum(d for d, _ in calls)
    say("with initcall_debug (its own lines cost time too): Run /init at %.3f s; the init calls %.3f s, "
        "before the first %.3f s, the longest stretch between two %.1f ms (after %s), after the last %.3f s" %
        (run, total, first, gap[0] * 1000, gap[1], run - last))
    for d, name in sorted(calls, reverse=True)[:args.top]:
        say("  %-36s %7.1f ms" % (name, d * 1000))


def make_disks(tmp):
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "big"))
    for i in range(10000):
        open(os.path.join(tree, "big", "f%d" % i), "w").close()
    env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    ext4, f2fs = os.path.join(tmp, "ext4.img"), os.path.join(tmp, "f2fs.img")
    for img in (ext4, f2fs):
        with open(img, "wb") as f:
            f.truncate(256 << 20)
    subprocess.check_call(["mkfs.ext4", "-q", "-F", "-d", tree, ext4], env=env)
    subprocess.check_call(["mkfs.f2fs", "-q", "-f", f2fs], env=env, stdout=subprocess.DEVNULL)
    subprocess.check_call(["sload.f2fs", "-f", tree, f2fs], env=env, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    return ext4, f2fs


def cost_figures(args, kernel):
    tmp = tempfile.mkdtemp(prefix="bench-costs-")
    try:
        ext4, f2fs = make_disks(tmp)
        archive = os.path.join(tmp, "costs.cpio.gz")
        subprocess.check_call([sys.executable, os.path.join(TOP, "tools", "pack-user-initramfs.py"), archive,
                               "t/bench_costs=" + os.path.join(args.build, "user", "bench_costs")])
        drives = ("-drive file=%s,format=raw,if=ide,index=0,snapshot=on "
                  "-drive file=%s,format=raw,if=ide,index=1,snapshot=on" % (ext4, f2fs))
        out = runner(kernel, ["--initrd", archive, "--user", "bench_costs", "--memory", "256M",
                              "--qemu-args", drives, "--cmdline", "ata_generic.all_generic_ide=1"], 600)
        prefix = "# bench costs: "
        for l in out.splitlines():
            if l.startswith(prefix):
                say(figure(l[len(prefix):]))
        if not any("ok 1 - bench_costs.figures" in l for l in out.splitlines()):
            say("the costs program did not pass")
    finally:
        shutil.rmtree(tmp)


def workqueue_figures(args, kernel):
    out = runner(kernel, ["--suite", "bench_workqueue"], 300)
    m = re.search(r"bench_workqueue: events queue-to-run latency: (\d+) cycles each .*; direct call: (\d+) cycles "
                  r"each; ratio ([\d.]+)", out)
    if not m:
        say("work queue queue-to-run: the bench_workqueue suite gave no figure")
        return
    say(figure("work queue queue-to-run (in-kernel, bench_workqueue, on events): %s cycles beside a direct call of "
               "the same function: %s cycles; ratio %sx" % m.groups()))


def crc32c_figures(args, kernel):
    out = runner(kernel, ["--suite", "bench_crypto"], 300)
    m = re.search(r"bench_crypto: crc32c: ([\d.]+) cycles per byte; memcpy: ([\d.]+) cycles per byte", out)
    if not m:
        say("crc32c: the bench_crypto suite gave no figure")
        return
    crc, copy = float(m.group(1)), float(m.group(2))
    say("crc32c (in-kernel, bench_crypto): %.3f bytes per cycle beside memcpy: %.3f; ratio %.2f" %
        (1 / crc, 1 / copy, copy / crc))


def forward_figures(args, kernel):
    out = subprocess.run([sys.executable, os.path.join(TOP, "tools", "bench-forward.py"), "--build", args.build,
                          "--kernel", kernel], stdout=subprocess.PIPE, text=True, errors="replace").stdout
    prefix = "# bench forward: "
    for l in out.splitlines():
        print(prefix + figure(l[len(prefix):]) if l.startswith(prefix) else l, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--kernel")
    ap.add_argument("--only", default="boot,costs,workqueue,crc32c,forward")
    ap.add_argument("--boots", type=int, default=3)
    ap.add_argument("--top", type=int, default=12)
    args = ap.parse_args()
    kernel = args.kernel or os.path.join(args.build, "nolvo-boot.elf")
    steps = {"boot": boot_figures, "costs": cost_figures, "workqueue": workqueue_figures, "crc32c": crc32c_figures,
             "forward": forward_figures}
    for name in args.only.split(","):
        # The boot is measured on what tools/boot.sh boots; the rest run suites of the test image.
        if name == "boot" and not args.kernel:
            steps[name](args, os.path.join(args.build, "nolvo-appliance-boot.elf"))
        else:
            steps[name](args, kernel)
    summary()
    return 0


if __name__ == "__main__":
    sys.exit(main())
