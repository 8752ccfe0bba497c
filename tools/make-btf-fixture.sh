#!/bin/sh
# The type blob clang writes for a small BPF object file (clang -g -target
# bpf, then the .BTF section cut out with llvm-objcopy), as one header for
# the type-description tests.
# Usage: make-btf-fixture.sh OUTPUT.h
set -e
out=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/types.c" <<'SRC'
typedef unsigned int u32;
struct node { struct node *next; const volatile u32 count; int bits : 3; int more : 5; char tag[6]; };
union either { long long wide; unsigned char bytes[8]; };
enum colour { RED = 1, GREEN = -2 };
struct fwd_only;
typedef int (*handler_t)(struct fwd_only *, enum colour);
struct outer { struct node head; union either u; enum colour c; handler_t h; struct node list[3][2]; };
struct bpf_spin_lock { u32 val; };
struct locked { u32 a; struct bpf_spin_lock lock; u32 b; };
int run(struct outer *o, int n) { return o->head.count + n + o->c; }
static int helper(struct node *n) { return n->bits; }
int second(struct node *n, struct locked *l) { return helper(n) + l->b; }
SRC
clang -g -O2 -target bpf -c "$dir/types.c" -o "$dir/types.o"
llvm-objcopy --dump-section .BTF="$dir/types.btf" "$dir/types.o"
{
  echo "// Made by tools/make-btf-fixture.sh with clang and llvm-objcopy."
  echo "#pragma once"
  printf 'static const unsigned char btf_fixture_blob[] = {'
  od -A n -v -t x1 "$dir/types.btf" | sed 's/\([0-9a-f][0-9a-f]\)/0x\1,/g' | tr -d '\n'
  echo '};'
} > "$out.tmp"
mv "$out.tmp" "$out"
