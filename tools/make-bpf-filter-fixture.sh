#!/bin/sh
# Socket filters compiled by the host's clang for the BPF target, each
# section cut out with llvm-objcopy as a bare instruction array and written
# as one header for the program tests.
# Usage: make-bpf-filter-fixture.sh SOURCE.c OUTPUT.h
src=$1
out=$2
tmp=$out.d
rm -rf "$tmp" && mkdir -p "$tmp" || exit 1
clang -target bpf -O2 -nostdinc -ffreestanding -c "$src" -o "$tmp/filters.o" || exit 1
{
  echo "// Made by tools/make-bpf-filter-fixture.sh with clang and llvm-objcopy."
  echo "#pragma once"
  for sec in keep_two mix count; do
    llvm-objcopy -O binary -j "socket_$sec" "$tmp/filters.o" "$tmp/$sec.bin" || exit 1
    printf 'alignas(8) static const unsigned char bpf_filter_%s[] = {' "$sec"
    od -An -v -tx1 "$tmp/$sec.bin" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g'
    echo '};'
  done
} > "$out.tmp" || exit 1
mv "$out.tmp" "$out"
rm -rf "$tmp"
