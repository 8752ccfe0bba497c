#!/usr/bin/env python3
"""Host test of run-qemu.py's matching: a program's line cut by kernel
records (one, or a warning of several records with the program's bytes
between them) is matched whole, each record stays a line of its own, a
line that starts with a time stamp (dmesg's) is judged as written, lines
cut by whole kernel lines match beside a later pattern that is a kernel
line, and a line the program never printed (or out of order) is still
missing; and the judgement of a file QEMU or the guest wrote (a character
device's, QEMU's log): expected patterns in order, rejected ones anywhere.

Usage: test-run-qemu.py SOURCE_DIR [RESULTS-FILE]
(RESULTS-FILE receives the "passed failed" counts, as the runner's --results.)
"""
import importlib.util
import os
import sys

CASES = [
    # (log, patterns, patterns left missing)
    ("forward_delay 1500 -- s[    9.000001] timekeeping watchdog on CPU0: Marking clocksource 'tsc-early' as "
     "unstable because the skew is too large:\n[    9.000002]                       'hpet' wd_now: 1\n"
     "tp_state 0 -- vlan_[    9.000003]                       'tsc-early' cs_now: 2\nfiltering 1\nnext\n",
     [r"^forward_delay 1500 -- stp_state 0 -- vlan_filtering 1$",
      r"Marking clocksource 'tsc-early' as unstable", r"'tsc-early' cs_now: 2$", r"^next$"], []),
    ("one[    1.000000] a record\n two\n", [r"^one two$", r"^\[    1\.000000\] a record$"], []),
    ("[    1.000000] dmesg's own\nx\n", [r"^\[    1\.000000\] dmesg's own$", r"^x$"], []),
    ("half[    2.000000] r\n", [r"^half$"], []),
    ("a[    1.000000] r\nb\n", [r"^ab$", r"^c$"], [r"^c$"]),
    # Whole kernel lines between two lines a pattern spans, and a later pattern that is a kernel
    # line itself: both match (the records taken out for the first only).
    ("/a\n/b\n[    2.399986] tsc: Refined TSC clocksource calibration\n0\n"
     "[    2.459232] Kernel panic - not syncing: Attempted to kill init!\n",
     [r"^/a\n/b\n0$", r"Kernel panic - not syncing: Attempted to kill init!$"], []),
    ("/a\n[    2.000000] r\n0\n[    3.000000] later\n", [r"later$", r"^/a\n0$"], [r"^/a\n0$"]),
]

# (file text, expected patterns, rejected patterns, number of problems)
FILE_CASES = [
    ("pckbd_kbd_write_command 0x60\npckbd_kbd_write_command 0xfe\n",
     [r"^pckbd_kbd_write_command 0xfe$"], [r"^Triple fault$"], 0),
    ("CPU Reset (CPU 0)\nTriple fault\n", [r"^pckbd_kbd_write_command 0xfe$"], [r"^Triple fault$"], 2),
    ("b\na\n", [r"^a$", r"^b$"], [], 1),
    ("SeaBIOS\nIn resume (status=0)\n", [], [r"^In resume"], 1),
]


def main():
    spec = importlib.util.spec_from_file_location("run_qemu", os.path.join(sys.argv[1], "tools", "run-qemu.py"))
    rq = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(rq)
    failed = 0
    for i, (log, patterns, left) in enumerate(CASES, 1):
        missing = rq.missing_expects(patterns, log)
        ok = missing == left
        failed += not ok
        print("%s %d - untangle case %d%s" % ("ok" if ok else "not ok", i, i,
                                              "" if ok else ": missing %r, want %r\n%r" % (missing, left,
                                                                                          rq.untangle(log))))
    for i, (text, expects, rejects, count) in enumerate(FILE_CASES, len(CASES) + 1):
        problems = rq.file_pattern_problems("file", text, expects, rejects)
        ok = len(problems) == count
        failed += not ok
        print("%s %d - file case %d%s" % ("ok" if ok else "not ok", i, i - len(CASES),
                                          "" if ok else ": %r, want %d problems" % (problems, count)))
    total = len(CASES) + len(FILE_CASES)
    print("%d passed, %d failed" % (total - failed, failed))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            f.write("%d %d\n" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
