#!/bin/sh
# The type blob pahole writes from the DWARF of a small i386 C object
# (cc -m32 -g, then pahole -J, then the .BTF section cut out with
# llvm-objcopy), as one header for the type-description tests.  pahole
# writes the enum format without 64-bit enums and without the signedness
# flag, the one the kernel reads.
# Usage: make-pahole-btf-fixture.sh OUTPUT.h
set -e
out=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/types.c" <<'SRC'
struct node { struct node *next; unsigned int count; int bits : 3; char tag[6]; };
enum colour { RED = 1, GREEN = -2 };
typedef enum colour colour_t;
union either { long long wide; unsigned char bytes[8]; };
struct outer { struct node head; colour_t c; union either u; const volatile int cv; };
struct outer keep;
SRC
cc -m32 -g -c "$dir/types.c" -o "$dir/types.o"
pahole -J --skip_encoding_btf_enum64 "$dir/types.o"
llvm-objcopy --dump-section .BTF="$dir/types.btf" "$dir/types.o"
{
  echo "// Made by tools/make-pahole-btf-fixture.sh with cc, pahole and llvm-objcopy."
  echo "#pragma once"
  printf 'static const unsigned char pahole_btf_fixture_blob[] = {'
  od -A n -v -t x1 "$dir/types.btf" | sed 's/\([0-9a-f][0-9a-f]\)/0x\1,/g' | tr -d '\n'
  echo '};'
} > "$out.tmp"
mv "$out.tmp" "$out"
