#!/usr/bin/env python3
"""Host test of check-alternatives.py: a table whose replacements fit their
sites passes, one with a replacement longer than its site is refused.

Usage: test-check-alternatives.py SOURCE_DIR WORK_DIR
"""
import os
import subprocess
import sys

GOOD = """
	ALTERNATIVE ".byte 0x0f, 0x1f, 0x40, 0x00", "movl %esp, %ebp; sysenter", X86_FEATURE_SEP
	ALTERNATIVE "nopl (%eax)", "stac", X86_FEATURE_SMAP
	ALTERNATIVE_ASM(.skip 5, , X86_FEATURE_ALWAYS)
"""
BAD = """
	ALTERNATIVE "nopl (%eax)", "movl %esp, %ebp; sysenter", X86_FEATURE_SEP
"""


def image(src, work, name, body):
    s = os.path.join(work, name + ".S")
    o, elf = s[:-2] + ".o", s[:-2] + ".elf"
    with open(s, "w") as f:
        f.write('#include "nolvo/x86/alternative.h"\n#include "nolvo/x86/cpufeatures.h"\n'
                "\t.text\n\t.globl _start\n_start:\n" + body + "\tret\n")
    subprocess.run(["gcc", "-m32", "-c", "-D__ASSEMBLY__", "-I", os.path.join(src, "include"), s, "-o", o],
                   check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-o", elf, o], check=True)
    return elf


def main():
    src, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    check = [sys.executable, os.path.join(src, "tools", "check-alternatives.py")]
    good = subprocess.run(check + [image(src, work, "alt-good", GOOD)], capture_output=True, text=True)
    bad = subprocess.run(check + [image(src, work, "alt-bad", BAD)], capture_output=True, text=True)
    ok = good.returncode == 0 and bad.returncode == 1 and "longer than its 3-byte site" in bad.stderr
    print(good.stderr + bad.stderr, end="")
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
