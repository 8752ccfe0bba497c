#!/usr/bin/env python3
"""Host test of the kernel tools/boot.sh boots: it carries no test code.

- tools/boot.sh boots one loader, BUILD/NAME-boot.elf, and the kernel
  packed in it is BUILD/NAME.bin, the flat image of BUILD/NAME.elf;
- that kernel links no object of a tests/ directory (its link map), has no
  suite registered (no .ktest_info section, an empty suite table) and no
  symbol of the test framework or of a suite (only the hooks' stand-ins
  and the table's bounds);
- it loads into at most half the memory of the test image BUILD/nolvo.elf;
- building the target boot_shell (what tools/boot.sh builds) compiles no
  file of a tests/ directory and runs no fixture generator (tools/make-*,
  the suites' discovery).

Usage: check-appliance-image.py SOURCE-DIR BUILD-DIR NINJA [RESULTS-FILE]
(RESULTS-FILE receives the "passed failed" counts, as the runner's --results.)
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elfimage import ElfImage  # noqa: E402

# The stand-ins of the test framework's hooks that the kernel's own code
# calls (and their file), and the suite table's bounds: what an image
# without test code still names.
ALLOWED_KTEST_SYMBOLS = {
    "_Z11ktest_abortPKc", "_Z15ktest_trap_hookP10saved_regsimm", "_Z18ktest_run_selectedPKc",
    "_Z13ktest_runningv", "ktest_none.cpp", "__start_ktest_suites", "__stop_ktest_suites",
}
# Fixture generators and the suites' discovery, as they appear in build commands.
FIXTURE_TOOLS = re.compile(r"tools/(make-[\w.-]+|ktest-discover\.py|insn-lengths\.py|gen-crypto-vectors\.py)")

results = []


def case(name, ok, why=""):
    results.append(ok)
    print("%s %d - %s%s" % ("ok" if ok else "not ok", len(results), name, "" if ok else ": " + why))


def in_tree(path, source, build):
    """The part of a path inside the tree, whatever directories hold the tree."""
    for top in (build, source):
        if path.startswith(top + "/"):
            return path[len(top) + 1:]
    return path


def main():
    source, build, ninja = (os.path.abspath(a) if i < 2 else a for i, a in enumerate(sys.argv[1:4]))
    results_file = sys.argv[4] if len(sys.argv) > 4 else None

    script = open(os.path.join(source, "tools", "boot.sh")).read()
    loaders = set(re.findall(r'-kernel "\$build/([^"]+)"', script))
    case("tools/boot.sh boots one loader", len(loaders) == 1, "boots %s" % sorted(loaders))
    loader = sorted(loaders)[0] if loaders else "nolvo-appliance-boot.elf"
    name = loader[:-len("-boot.elf")] if loader.endswith("-boot.elf") else loader
    kernel = os.path.join(build, name + ".elf")
    print("# tools/boot.sh boots %s, packing %s" % (loader, kernel))

    try:
        boot = ElfImage(os.path.join(build, loader))
        image = ElfImage(kernel)
        flat = open(os.path.join(build, name + ".bin"), "rb").read()
    except (OSError, ValueError) as e:
        case("the loader and its kernel are built", False, str(e))
        return finish(results_file)
    start, end = boot.symbol("kernel_blob_start"), boot.symbol("kernel_blob_end")
    blob = boot.read(start, end - start) if start is not None and end is not None else b""
    case("the loader packs %s.bin" % name, blob == flat, "its blob is not the flat image")

    linked = [in_tree(line.split()[1], source, build) for line in open(os.path.join(build, name + ".map"))
              if line.startswith("LOAD ") and line.split()[1].endswith(".o")]
    tests = [p for p in linked if re.search(r"(^|/)tests/", re.sub(r"^.*/CMakeFiles/[^/]+\.dir/(\./)?", "", p))]
    case("it links no object of a tests/ directory", linked and not tests,
         "%d of them, e.g. %s" % (len(tests), tests[:3]) if linked else "its map lists no object")

    info = image.section(".ktest_info")
    case("it has no suite registration section", info is None or info[2] == 0,
         ".ktest_info holds %d bytes" % (info[2] if info else 0))
    table = (image.symbol("__start_ktest_suites"), image.symbol("__stop_ktest_suites"))
    case("its suite table is empty", table[0] is not None and table[0] == table[1],
         "from %s to %s" % tuple("%#x" % v if v is not None else "?" for v in table))
    named = sorted(s for s in image.symbols if "ktest" in s and s not in ALLOWED_KTEST_SYMBOLS)
    case("it has no symbol of the test framework or a suite", not named,
         "%d of them, e.g. %s" % (len(named), named[:3]))

    try:
        tested = ElfImage(os.path.join(build, "nolvo.elf"))
        size = image.symbol("_end") - image.symbol("_text")
        test_size = tested.symbol("_end") - tested.symbol("_text")
        print("# %s loads into %d KiB, the test image nolvo.elf into %d KiB" % (name, size >> 10, test_size >> 10))
        case("it loads into at most half the test image's memory", 2 * size <= test_size,
             "%d KiB beside %d KiB" % (size >> 10, test_size >> 10))
    except (OSError, ValueError, TypeError) as e:
        case("it loads into at most half the test image's memory", False, str(e))

    run = subprocess.run([ninja, "-C", build, "-t", "commands", "boot_shell"], capture_output=True, text=True)
    commands = run.stdout.splitlines()
    # Long commands stand in scripts of their own ("/bin/sh CMakeFiles/X.sh"): read them too.
    for line in list(commands):
        m = re.match(r"^/bin/sh (CMakeFiles/\S+\.sh)\b", line)
        if m and os.path.exists(os.path.join(build, m.group(1))):
            commands += open(os.path.join(build, m.group(1))).read().splitlines()
    case("boot_shell's build commands are known", run.returncode == 0 and commands, run.stderr.strip())
    text = "\n".join(commands).replace(build + "/", "<build>/").replace(source + "/", "<source>/")
    compiled = sorted(set(re.findall(r"-c (\S+)", text)))
    print("# boot_shell compiles %d files" % len(compiled))
    test_sources = [c for c in compiled if re.search(r"(^|/)tests/", in_tree(c, "<source>", "<build>"))]
    case("boot_shell compiles no file of a tests/ directory", compiled and not test_sources,
         "%d of them, e.g. %s" % (len(test_sources), test_sources[:3]) if compiled else "it compiles nothing")
    fixtures = sorted(set(FIXTURE_TOOLS.findall(text)))
    case("boot_shell runs no fixture generator", not fixtures, "it runs %s" % fixtures)
    return finish(results_file)


def finish(results_file):
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    if results_file:
        with open(results_file, "w") as f:
            f.write("%d %d\n" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
