#!/bin/sh
# Classic packet-filter programs compiled by the host's tcpdump (-dd, for
# Ethernet frames), written as initializer lists into one header for the
# filter tests in the kernel and in user space.
# Usage: make-filter-fixtures.sh OUTPUT.h
out=$1
tmp=$out.tmp
{
  echo "// Made by tools/make-filter-fixtures.sh with tcpdump -dd -y EN10MB."
  echo "#pragma once"
  if ! command -v tcpdump >/dev/null 2>&1; then
    echo "#define FILTER_FIXTURES 0"
  else
    echo "#define FILTER_FIXTURES 1"
    while IFS='|' read -r name opts expr; do
      [ -n "$name" ] || continue
      echo "// $opts $expr"
      printf '#define %s' "$name"
      # shellcheck disable=SC2086
      tcpdump -dd -y EN10MB $opts "$expr" | tr -d '\n' | sed 's/^/ /'
      echo
    done <<'LIST'
FIXTURE_UDP_PORT_53|-s 262144|udp port 53
FIXTURE_IP_TRIM_4|-s 4|ip
FIXTURE_TCP_SYN|-s 262144|tcp[tcpflags] & tcp-syn != 0
FIXTURE_ARP|-s 262144|arp
FIXTURE_ARP_TRIM_40|-s 40|arp
LIST
  fi
} >"$tmp" && mv "$tmp" "$out"
