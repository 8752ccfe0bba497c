#!/bin/sh
# Checks the weak symbols of the objects linked into the kernel image.  The
# linker resolves a weak reference that nothing defines to 0 without a word,
# and lets a strong definition shadow a weak one just as quietly, so:
# - every weak reference must be defined somewhere in the image;
# - no weak definition may have a strong twin (the weak one would be dead
#   code that only looks like the implementation).
# Usage: check-weak.sh OBJECT...
set -e
[ $# -gt 0 ] || { echo "usage: check-weak.sh OBJECT..." >&2; exit 2; }
report=$(nm -A "$@" | awk '
  # nm -A: "file:value type name", or "file: type name" when undefined.
  { type = $2; name = $3 }
  type == "w" || type == "v" { weakref[name] = $1; next }
  type == "W" || type == "V" { weakdef[name] = $1; defined[name] = 1; next }
  type ~ /^[TDBRGSACiu]$/ { strong[name] = $1; defined[name] = 1 }
  END {
    for (n in weakref)
      if (!(n in defined)) printf "undefined weak reference %s (in %s)\n", n, weakref[n]
    for (n in weakdef)
      if (n in strong) printf "weak definition %s (in %s) has a strong twin (in %s)\n", n, weakdef[n], strong[n]
  }' | sed -e 's/:[0-9a-f ]*)/)/g' -e 's|CMakeFiles/[^/]*\.dir/\./||g' -e 's|CMakeFiles/[^/]*\.dir/||g')
[ -z "$report" ] && exit 0
echo "$report" | c++filt | sort | sed 's/^/check-weak: /' >&2
exit 1
