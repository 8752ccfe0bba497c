# Sourced by the scripts that start a netlink listener (/t/netlink-listener.sh).
# listener_joined PROTOCOL: waits (10 s at the most) until a netlink socket
# of PROTOCOL has joined a group, as /proc/net/netlink shows it.
listener_joined() {
  for i in 1 2 3 4 5 6 7 8 9 10; do
    $B awk -v p="$1" '$2 == p && $4 != "00000000" { found = 1 } END { exit !found }' /proc/net/netlink && break
    $B sleep 1
  done
}
