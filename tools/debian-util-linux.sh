#!/bin/sh
# Unpacks Debian's i386 util-linux (the system utilities: ipcmk, ipcs,
# ipcrm, lsipc, unshare, chrt, taskset, prlimit, flock ...) and the i386
# libraries its programs load into the directory given: DIR/usr/bin/...,
# and DIR/libs/ with one file per shared object under its soname (the
# loader ld-linux.so.2 among them), the set a boot archive carries.
# The libraries are found from the NEEDED entries of the programs and of
# each library found (the host's objdump -p), recursively; a soname is
# looked for in the packages already unpacked, then in the direct
# dependencies of the package that owns the object naming it, fetched one
# by one until one of them holds it.  Packages are fetched with apt-get
# download and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-util-linux.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
programs="ipcmk ipcs ipcrm lsipc unshare chrt taskset prlimit flock"
[ -f "$dest/libs.done" ] && [ -f "$dest/libs/ld-linux.so.2" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
rm -rf "$dest/deb" "$dest/libs" "$dest/files" "$dest/libs.done"
mkdir -p "$dest/deb" "$dest/libs" "$dest/files"

# fetch PACKAGE: downloads and unpacks PACKAGE (once); its file list goes
# to files/PACKAGE.
fetch() {
  [ -f "$dest/files/$1" ] && return 0
  (cd "$dest/deb" && rm -f ./*.deb && apt-get download -qq "$1:i386" >/dev/null 2>&1) || {
    echo "debian-util-linux: cannot fetch $1:i386" >&2
    return 1
  }
  dpkg-deb -x "$dest"/deb/*.deb "$dest"
  dpkg-deb -c "$dest"/deb/*.deb | awk '{ print $6 }' | sed 's|^\./|/|' >"$dest/files/$1"
  rm -f "$dest"/deb/*.deb
}

# depends PACKAGE: the packages PACKAGE depends on directly (i386 ones).
depends() {
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    "$1:i386" 2>/dev/null | sed -n 's/^ *|\{0,1\}\(Pre\)\{0,1\}Depends: \([^ <>]*\):i386$/\2/p'
}

# locate SONAME: the unpacked path of a shared object by that name.
locate() {
  for d in lib/i386-linux-gnu usr/lib/i386-linux-gnu lib usr/lib; do
    if [ -e "$dest/$d/$1" ]; then
      echo "$dest/$d/$1"
      return 0
    fi
  done
  return 1
}

# owner PATH: the package whose file list holds PATH.
owner() {
  rel=${1#"$dest"}
  grep -lx "$rel" "$dest"/files/* | head -n 1 | sed 's|.*/||'
}

# resolve ELF PACKAGE: every soname ELF needs, with what those need in
# turn, copied into libs/ (PACKAGE owns ELF).
resolve() {
  for so in $(objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'); do
    [ -f "$dest/libs/$so" ] && continue
    if ! path=$(locate "$so"); then
      for dep in $(depends "$2"); do
        fetch "$dep"
        path=$(locate "$so") && break
      done
    fi
    path=$(locate "$so") || {
      echo "debian-util-linux: no package among the dependencies of $2 holds $so" >&2
      return 1
    }
    cp -L "$path" "$dest/libs/$so"
    resolve "$dest/libs/$so" "$(owner "$path")"
  done
}

fetch util-linux
for p in $programs; do
  [ -x "$dest/usr/bin/$p" ] || { echo "debian-util-linux: util-linux has no usr/bin/$p" >&2; exit 1; }
  resolve "$dest/usr/bin/$p" util-linux
done
# The loader every program names as its interpreter.
[ -f "$dest/libs/ld-linux.so.2" ] || { path=$(locate ld-linux.so.2) && cp -L "$path" "$dest/libs/ld-linux.so.2"; }
[ -f "$dest/libs/ld-linux.so.2" ]
touch "$dest/libs.done"
