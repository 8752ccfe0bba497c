#!/usr/bin/env python3
"""Write a CTest file with one test per in-kernel suite and configuration.

Suites and their extra machine set-ups are recorded in the kernel image's
non-loaded section .ktest_info as lines "suite<TAB>label<TAB>qemu args<TAB>
command line[<TAB>small]"; label "-" is the plain run.  A set-up marked
"small" boots the small-memory image, which carries only the suites such
set-ups name; every other set-up boots the full image.
"""
import subprocess, sys, tempfile, os

# Suites that measure time against the emulated clocks or wait out long
# timers (marked "!timing") boot with QEMU counting instructions, the
# options given as the last argument (NOLVO_GUEST_CLOCK of
# cmake/boot-tests.cmake): every timer, the time-stamp counter and the
# real-time clock then follow the guest's own progress, so a loaded host
# cannot stretch one clock against another and they run beside the other
# tests.
# A suite's limit in QEMU's processor time, and CTest's backstop behind the
# runner's own limits (NOLVO_CTEST_FACTOR, cmake/boot-tests.cmake).
RUNNER_LIMIT = 110
CTEST_FACTOR = 24

def cmake_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;") + '"'

def main():
    elf, boot, small_boot, runner, results_dir, out, guest_clock = sys.argv[1:8]
    with tempfile.TemporaryDirectory() as d:
        dump = os.path.join(d, "info")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.ktest_info",
                        "--set-section-flags", ".ktest_info=alloc", elf, dump], check=True)
        text = open(dump, "rb").read().decode()
    seen = set()
    lines = ["# Generated from the kernel image: one test per suite and set-up."]
    entries = [(line.split("\t") + ["", "", "", ""])[:5] for line in text.splitlines() if line.strip()]
    timing = {e[0] for e in entries if e[1] == "!timing"}
    for suite, label, qemu_args, cmdline, image in entries:
        if label == "!timing":
            continue
        name = suite if label == "-" else suite + "@" + label
        # Fixture files the test scripts make live in the build directory.
        qemu_args = qemu_args.replace("@BUILD@", os.path.dirname(os.path.abspath(boot)))
        if suite in timing:
            qemu_args = (guest_clock + " " + qemu_args).strip()
        if name in seen:
            continue
        seen.add(name)
        res = os.path.join(results_dir, name + ".count")
        kernel = small_boot if image == "small" else boot
        # The runner's limit is QEMU's processor time, its wall-clock one six
        # times that (tools/run-qemu.py); CTest's stays 30 s above the latter.
        cmd = ["python3", runner, "--kernel", kernel, "--suite", suite, "--name", name,
               "--results", res, "--timeout", str(RUNNER_LIMIT), "--qemu-args", qemu_args, "--cmdline", cmdline]
        lines.append("add_test(%s %s)" % (cmake_quote("ktest." + name), " ".join(cmake_quote(c) for c in cmd)))
        lines.append("set_tests_properties(%s PROPERTIES TIMEOUT %d LABELS ktest)" % (
            cmake_quote("ktest." + name), RUNNER_LIMIT * CTEST_FACTOR + 30))
    new = "\n".join(lines) + "\n"
    if not os.path.exists(out) or open(out).read() != new:
        open(out, "w").write(new)

if __name__ == "__main__":
    main()
