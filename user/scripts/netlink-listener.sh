# Sourced by the scripts that start a netlink listener (/t/netlink-listener.sh).
# listener_joined PROTOCOL: waits (3 minutes at the most, in steps of 0.2 s)
# until a netlink socket of PROTOCOL has joined a group, as /proc/net/netlink
# shows it.
listener_joined() {
  i=0
  while [ $i -lt 900 ]; do
    $B awk -v p="$1" '$2 == p && $4 != "00000000" { found = 1 } END { exit !found }' /proc/net/netlink && break
    $B sleep 0.2
    i=$((i + 1))
  done
}
