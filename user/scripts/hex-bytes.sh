# Sourced by the damaged-image scripts (/t/hex-bytes.sh).
# bytes HEX: writes the bytes HEX spells (two hex digits each) to stdout.
bytes() {
  h=$1
  while [ -n "$h" ]; do
    printf "\\$(printf %o 0x${h%${h#??}})"
    h=${h#??}
  done
}
