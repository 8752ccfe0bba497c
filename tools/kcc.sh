#!/bin/sh
# Compile one kernel source with the kernel's flags (syntax and warnings only).
# Usage: tools/kcc.sh FILE...
top=$(cd "$(dirname "$0")/.." && pwd)
inc=$(g++ -print-file-name=include)
for f in "$@"; do
  g++ -m32 -march=i486 -mno-sse -mno-sse2 -mno-mmx -mno-80387 -msoft-float -ffreestanding \
      -nostdinc -nostdinc++ -isystem "$inc" -I"$top/include" -std=gnu++20 -fno-exceptions -fno-rtti \
      -fno-threadsafe-statics -fno-pic -fno-pie -fno-stack-protector -O2 -Wall -Wextra \
      -Wno-unused-parameter -Wno-missing-field-initializers -Wno-volatile -Wno-pointer-arith \
      -fsyntax-only "$f" || exit 1
done
