# Shell functions shared by the scripts that unpack a Debian i386 package
# with the shared libraries its programs load (sourced, not run): the
# caller sets `dest` (the unpack directory, holding deb/, files/ and
# libs/) and `who` (the name its messages start with).  Packages are
# fetched with apt-get download and unpacked with dpkg-deb, never
# installed.

# closure_start [PROGRAM]: makes dest an absolute path and ends the calling
# script when a complete set is already there (libs.done, the loader and,
# when named, the executable PROGRAM under dest); else empties dest whole
# for a fresh unpack: what an interrupted run left unpacked has no file
# list in files/, so its libraries would be found with no package owning
# them.
closure_start() {
  mkdir -p "$dest"
  dest=$(cd "$dest" && pwd)
  if [ -f "$dest/libs.done" ] && [ -f "$dest/libs/ld-linux.so.2" ] && { [ -z "$1" ] || [ -x "$dest/$1" ]; }; then
    exit 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  closure_clear
  mkdir -p "$dest/deb" "$dest/libs" "$dest/files"
}

# closure_clear: removes everything under dest (never the root directory).
closure_clear() {
  [ -n "$dest" ] && [ "$dest" != / ] || { echo "$who: refusing to empty '$dest'" >&2; exit 1; }
  find "$dest" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
}

# fetch PACKAGE: downloads and unpacks PACKAGE (once); its file list goes
# to files/PACKAGE.
fetch() {
  [ -f "$dest/files/$1" ] && return 0
  (cd "$dest/deb" && rm -f ./*.deb && apt-get download -qq "$1:i386" >/dev/null 2>&1) || {
    echo "$who: cannot fetch $1:i386" >&2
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
      echo "$who: no package among the dependencies of $2 holds $so" >&2
      return 1
    }
    cp -L "$path" "$dest/libs/$so"
    resolve "$dest/libs/$so" "$(owner "$path")"
  done
}

# closure_place PKG WANT PATH...: the first PATH under DIR that is a
# program and no link gets its libraries (resolve with PKG) and is copied to
# WANT when it stands elsewhere, so the program has one place whatever the
# package's layout; placed is its path then, empty when no PATH is one.
closure_place() {
  pkg=$1 want=$2 placed=""
  shift 2
  for p in "$@"; do
    if [ -x "$dest/$p" ] && [ ! -L "$dest/$p" ]; then
      placed="$dest/$p"
      resolve "$placed" "$pkg"
      [ "$p" = "$want" ] || { mkdir -p "$dest/${want%/*}" && cp -L "$placed" "$dest/$want"; }
      return 0
    fi
  done
}

# closure_finish: the loader every program names as its interpreter goes
# to libs/ too, then the set is marked complete (libs.done).
closure_finish() {
  [ -f "$dest/libs/ld-linux.so.2" ] || { path=$(locate ld-linux.so.2) && cp -L "$path" "$dest/libs/ld-linux.so.2"; }
  [ -f "$dest/libs/ld-linux.so.2" ] || { echo "$who: no ld-linux.so.2" >&2; return 1; }
  touch "$dest/libs.done"
}
