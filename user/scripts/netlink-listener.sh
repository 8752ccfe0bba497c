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
# listener_waiting PID: the same for a listener whose group /proc/net/netlink
# cannot show (it shows groups 1-32): waits until the process sleeps in a
# receive (socketcall 102, recvfrom 371 or recvmsg 372, as /proc/PID/syscall
# shows it), which it reaches only after joining.
listener_waiting() {
  i=0
  while [ $i -lt 900 ]; do
    $B awk '$1 == 102 || $1 == 371 || $1 == 372 { found = 1 } END { exit !found }' /proc/$1/syscall && break
    $B sleep 0.2
    i=$((i + 1))
  done
}
