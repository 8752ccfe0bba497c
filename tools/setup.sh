#!/bin/sh
# Installs what building and testing need on a fresh Debian machine (as
# root), when it is missing.
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v ld >/dev/null 2>&1 || need="$need binutils"
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v qemu-system-i386 >/dev/null 2>&1 || need="$need qemu-system-x86"
[ -z "$need" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "setup: missing:$need (install them, or run as root)" >&2
  exit 1
fi
echo "setup: installing$need"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends $need >/dev/null
