#!/usr/bin/env python3
"""Prints, for each test CTest's last run failed, the lines of its output
that say why: the in-kernel suites' failed checks and "not ok" lines, the
runner's verdict and problems, and the rigs' own complaints.  tools/test.sh
prints them after the summary, so the end of a long run's output shows
each failure's reason.

  failure-lines.py BUILD-DIR
"""
import re
import sys

WHY = re.compile(r"^(# .*check failed|#   |# aborted|not ok |\[run-qemu\] (FAIL|  )|[a-z0-9]+: (FAIL|missing|the boot failed)|Traceback|[A-Za-z]*Error: )")
PER_TEST = 12


def main():
    build = sys.argv[1]
    try:
        with open(build + "/Testing/Temporary/LastTestsFailed.log") as f:
            failed = [line.split(":", 1)[1].strip() for line in f if ":" in line]
        with open(build + "/Testing/Temporary/LastTest.log", errors="replace") as f:
            log = f.read()
    except OSError:
        return 0
    for name in failed:
        start = log.find("Test: %s\n" % name)
        if start < 0:
            continue
        end = log.find('"%s" end time' % name, start)
        lines = [x for x in log[start:end if end > 0 else None].splitlines() if WHY.match(x)]
        print("--- %s" % name)
        for x in lines[:PER_TEST]:
            print("  " + x[:300])
        if len(lines) > PER_TEST:
            print("  ... %d more" % (len(lines) - PER_TEST))
    return 0


if __name__ == "__main__":
    sys.exit(main())
