#!/bin/sh
# Writes the kernel's physical end (end of its early-allocation area) as a
# linker-script assignment for the boot loader.
set -e
end=$(nm "$1" | awk '$3 == "_end" { print $1 }')
[ -n "$end" ] || { echo "kernel-layout: no _end in $1" >&2; exit 1; }
printf 'kernel_mem_end = 0x%x;\n' $((0x$end - 0xc0000000)) > "$2"
