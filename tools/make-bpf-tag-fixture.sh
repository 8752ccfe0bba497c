#!/bin/sh
# A BPF program as loaded (map references by descriptor) and the tag the
# host's sha1sum gives for it with the references zeroed, written as one
# header for the program-tag test.
# Usage: make-bpf-tag-fixture.sh OUTPUT.h
out=$1
tmp=$out.tmp
# Each line: the instruction as loaded, then as hashed (16 hex digits each).
PROG='b7010000 2a000000|b7010000 2a000000
18120000 05000000|18120000 00000000
00000000 00000000|00000000 00000000
18230000 07000000|18230000 00000000
00000000 10000000|00000000 00000000
18040000 78563412|18040000 78563412
00000000 01000000|00000000 01000000
95000000 00000000|95000000 00000000'
hex_to_c() { echo "$1" | tr -d ' ' | sed 's/\(..\)/0x\1, /g'; }
# Bytes from hex digits through octal escapes, which every printf knows.
hex_to_bin() {
  for b in $(echo "$1" | tr -d ' ' | sed 's/\(..\)/\1 /g'); do
    # shellcheck disable=SC2059
    printf "\\$(printf '%03o' "0x$b")"
  done
}
{
  echo "// Made by tools/make-bpf-tag-fixture.sh with sha1sum."
  echo "#pragma once"
  printf 'static const unsigned char bpf_tag_fixture_insns[] = {'
  echo "$PROG" | while IFS='|' read -r loaded hashed; do hex_to_c "$loaded"; done | tr -d '\n'
  echo '};'
  digest=$(echo "$PROG" | while IFS='|' read -r loaded hashed; do hex_to_bin "$hashed"; done | sha1sum | cut -c1-16)
  echo "#define BPF_TAG_FIXTURE \"$digest\""
  empty=$(printf '' | sha1sum | cut -c1-16)
  echo "#define BPF_TAG_FIXTURE_EMPTY \"$empty\""
} >"$tmp" && mv "$tmp" "$out"
