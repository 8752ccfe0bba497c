#!/usr/bin/env python3
"""Boots a core-dump script, reads the core file it prints in base64
between "CORE-BEGIN" and "CORE-END", and checks with the host's
readelf -n that the notes of an ELF core are there (by default those of a
process's core; --notes OWNER:TYPE,... names others), and with --phnum N
that readelf -l lists N program headers.

Usage: check-core-file.py --results FILE [--notes LIST] [--phnum N] -- RUN-QEMU-ARGUMENTS...
Prints one line per check and the closing "N passed, N failed" line.
"""
import argparse
import base64
import os
import re
import subprocess
import sys
import tempfile

NOTES = ",".join("CORE:" + n for n in ["NT_PRSTATUS", "NT_PRPSINFO", "NT_SIGINFO", "NT_AUXV", "NT_FILE"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results")
    parser.add_argument("--notes", default=NOTES)
    parser.add_argument("--phnum", type=int)
    parser.add_argument("runner_args", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    runner = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"), "--verbose"]
    extra = [a for a in args.runner_args if a != "--"]
    run = subprocess.run(runner + extra, capture_output=True, text=True, errors="replace")
    out = run.stdout
    checks = [("boot", run.returncode == 0)]
    match = re.search(r"^CORE-BEGIN\r?\n(.*?)^CORE-END", out, re.S | re.M)
    notes = ""
    phdrs = ""
    if match:
        # Kernel records the console printed meanwhile (a time stamp in
        # front, up to their newline) are no part of the base64 text, also
        # where one cut a line.
        text = re.sub(r"\[ *\d+\.\d{6}\] [^\n]*\n?", "", match.group(1))
        data = base64.b64decode("".join(text.split()))
        with tempfile.NamedTemporaryFile(suffix=".core", delete=False) as f:
            f.write(data)
            path = f.name
        try:
            header = subprocess.run(["readelf", "-h", path], capture_output=True, text=True).stdout
            notes = subprocess.run(["readelf", "-n", "-W", path], capture_output=True, text=True).stdout
            phdrs = subprocess.run(["readelf", "-l", "-W", path], capture_output=True, text=True).stdout
        finally:
            os.unlink(path)
        checks.append(("core file", re.search(r"Type:\s+CORE", header) is not None))
        checks.append(("80386", re.search(r"Machine:\s+Intel 80386", header) is not None))
    else:
        checks.append(("core file", False))
    for note in args.notes.split(","):
        owner, kind = note.split(":", 1)
        checks.append((note, re.search(r"^\s+" + re.escape(owner) + r"\s+0x[0-9a-f]+\s+" + re.escape(kind), notes, re.M)
                       is not None))
    if args.phnum is not None:
        listed = len(re.findall(r"^\s+(NOTE|LOAD)\s+0x", phdrs, re.M))
        checks.append((f"{args.phnum} program headers", listed == args.phnum and
                       re.search(rf"There are {args.phnum} program headers", phdrs) is not None))
    passed = sum(1 for _, ok in checks if ok)
    failed = len(checks) - passed
    for i, (name, ok) in enumerate(checks, 1):
        print(f"{'ok' if ok else 'not ok'} {i} - {name}")
    if failed:
        sys.stdout.write(out[-4000:] + "\n" + notes)
    print(f"{passed} passed, {failed} failed")
    if args.results:
        with open(args.results, "w") as f:
            f.write(f"{passed} {failed}\n")
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
